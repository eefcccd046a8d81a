/*
 * Turns rows of the graph tables back into records and tests whether a scope may take over a
 * stored row. Metadata text goes through graph_metadata_object both for a full row and for the
 * locking lookup, so bad JSON is reported alike in both. A writer calls locked_graph_metadata
 * first and hands the object it yields to require_graph_scope; the row lock keeps that answer true
 * until the transaction ends.
 */
#include "store-postgres/graph/rows.h"

#include <vector>

#include "json/json_record.h"
#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/tables.h"
#include "store-postgres/graph/scope.h"

namespace marnivole {
namespace {

DatabaseError invalid_payload(const JsonError& error) {
  return postgres_error(DatabaseError::InvalidPayload{error.to_string()});
}

}  // namespace

DatabaseResult<JsonObject> graph_metadata_object(std::string_view text) {
  auto object = record_from_text<JsonObject>(text);
  if (!object) return std::unexpected(invalid_payload(object.error()));
  return std::move(*object);
}

DatabaseResult<GraphRecord> graph_record_from_row(const PgRow& row) {
  GraphRecord record;
  // The decoded columns first: their failures are reported before those of
  // id and document.
  std::string_view metadata_text;
  std::optional<std::string_view> embedding_text;
  // Starts at column 2, so metadata and then embedding are read here; the second reader below
  // starts at column 0 for id and document.
  RowReader decoded(row, 2);
  decoded.text(metadata_text);
  // Checked before parsing, because metadata_text holds nothing usable after a failed read.
  if (decoded.failed()) return std::unexpected(decoded.take_error());
  auto metadata = graph_metadata_object(metadata_text);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  record.metadata = std::move(*metadata);
  decoded.optional_text(embedding_text);
  if (decoded.failed()) return std::unexpected(decoded.take_error());
  if (embedding_text) {
    auto embedding = record_from_text<std::vector<float>>(*embedding_text);
    if (!embedding) return std::unexpected(invalid_payload(embedding.error()));
    record.embedding = std::move(*embedding);
  }
  RowReader read(row);
  read.text(record.id);
  read.optional_text(record.document);
  // One check covers both reads above.
  if (read.failed()) return std::unexpected(read.take_error());
  return record;
}

DatabaseResult<std::optional<JsonObject>> locked_graph_metadata(PgConnection& tx, std::string_view table,
                                                                std::string_view id) {
  // The table name becomes part of the SQL text, so it must arrive already qualified and quoted;
  // the id is bound as a parameter.
  auto rows = tx.query_opt(compose_sql("SELECT metadata::TEXT FROM {} WHERE id = $1 FOR UPDATE", {table}),
                           {PgParam::text(id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A missing row is a success holding an empty optional. FOR UPDATE has then locked nothing, so
  // another transaction can still insert this id.
  if (rows->empty()) return std::optional<JsonObject>();
  auto text = rows->row(0).text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  auto metadata = graph_metadata_object(*text);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return std::optional<JsonObject>(std::move(*metadata));
}

DatabaseResult<void> require_graph_scope(const GraphScope& scope, const JsonObject& stored) {
  auto owned = graph_scope_matches_or_legacy_default(scope, stored);
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (!*owned) return std::unexpected(backend_error(std::string(kOtherScopeText)));
  return {};
}

}  // namespace marnivole
