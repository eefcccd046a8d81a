// Writing a graph record under its scope, without an entity event
// (UpsertGraphProjection), and the row write that the graph mutation makes
// after its event.
//
// graph_row_values(scope, record, embedding_dim), in this order: the scope
// stamped into the record's metadata (graph/scope.h; a conflicting scope key
// refuses it), then, only when the record has an embedding, NonFiniteVector
// and VectorDimensionMismatch(embedding_dim, length). The result holds the
// stamped metadata's compact JSON text (integers apart from floats, so 1.0
// stays 1.0 in JSONB) and the embedding's vector_literal.
//
// write_graph_row(tx, table, scope, record, values) on the caller's
// transaction:
//   1. locked_graph_metadata (graph/rows.h): the existing row, locked; one
//      that the scope does not own is refused ("graph record id belongs to
//      a different scope");
//   2. INSERT INTO {table} AS target(id, document, metadata, embedding)
//      VALUES ($1, $2, $3::JSONB, $4::vector) ON CONFLICT(id) DO UPDATE SET
//      document, metadata, embedding from EXCLUDED, updated_at = NOW()
//      WHERE {the scope's conditions on target.metadata}
//      Every value is a parameter (document and embedding NULL when absent).
//      The conflict guard repeats step 1's test on the row the INSERT meets:
//      when two transactions write one new id under two scopes, step 1 sees
//      no row in either, and the later one would otherwise take over the
//      row the earlier one committed. No affected row is that refusal.
//      A failed statement is Backend "graph projection upsert failed: "
//      and the detailed rendering (core/error.h).
// The write replaces document, metadata and embedding whole.
//
// upsert_graph_projection: EmptyNamespace, then EmptyGraphRecordId, then
// graph_row_values, then graph_table (graph/tables.h), then
// write_graph_row. The store form runs it in a transaction of its own,
// after taking the connection (no check comes first).
//
// Thread-safety: the functions use the transaction they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_GRAPH_UPSERT_H_
#define MARNIVOLE_STORE_POSTGRES_GRAPH_UPSERT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store/graph_records.h"

namespace marnivole {

struct GraphRowValues {
  std::string metadata_json;
  std::optional<std::string> embedding;  // vector_literal; none without an embedding
};

DatabaseResult<GraphRowValues> graph_row_values(const GraphScope& scope, const GraphRecord& record,
                                                std::uint64_t embedding_dim);

DatabaseResult<void> write_graph_row(PgConnection& tx, std::string_view table, const GraphScope& scope,
                                     const GraphRecord& record, const GraphRowValues& values);

DatabaseResult<void> upsert_graph_projection(PgConnection& tx, const Tables& tables,
                                             const GraphProjectionUpsert& upsert);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_GRAPH_UPSERT_H_
