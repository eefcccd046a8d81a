// Reading graph rows back.
//
// graph_metadata_object(text): a stored metadata text (metadata::TEXT, the
// server's JSONB text) as a JSON object in the text's member order; text
// that is not a JSON object is InvalidPayload with the reader's message.
//
// graph_record_from_row(row) reads the columns
//   0 id, 1 document, 2 metadata::TEXT, 3 embedding::TEXT
// (further columns ignored): the metadata as above, then the embedding (NULL:
// none; else pgvector's text, read as a JSON array of numbers, each the
// nearest float, InvalidPayload when it is not), then id and document. A
// column that cannot be read as its type is Backend.
//
// locked_graph_metadata(tx, table, id) runs
//   SELECT metadata::TEXT FROM {table} WHERE id = $1 FOR UPDATE
// on the caller's transaction: the row, locked until the transaction ends,
// or none. require_graph_scope() refuses stored metadata that the scope does
// not own (graph_scope_matches_or_legacy_default) with Backend "graph
// record id belongs to a different scope".
//
// Thread-safety: the functions use the connection they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_GRAPH_ROWS_H_
#define MARNIVOLE_STORE_POSTGRES_GRAPH_ROWS_H_

#include <optional>
#include <string_view>

#include "store-postgres/core/connection.h"
#include "store/graph_records.h"

namespace marnivole {

// The text of the refusal of a row that belongs to another scope.
inline constexpr std::string_view kOtherScopeText = "graph record id belongs to a different scope";

DatabaseResult<JsonObject> graph_metadata_object(std::string_view text);

DatabaseResult<GraphRecord> graph_record_from_row(const PgRow& row);

DatabaseResult<std::optional<JsonObject>> locked_graph_metadata(PgConnection& tx, std::string_view table,
                                                                std::string_view id);

DatabaseResult<void> require_graph_scope(const GraphScope& scope, const JsonObject& stored);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_GRAPH_ROWS_H_
