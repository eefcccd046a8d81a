/*
 * Writes one graph record under its scope, inserting it or replacing the row that has its id.
 * graph_row_values first turns the record into column texts without touching the database;
 * write_graph_row then locks and checks any existing row and sends the guarded upsert. The
 * caller's transaction must span both statements, since the row lock lasts no longer than that.
 * Ownership is tested twice because the lookup cannot lock a row that does not exist yet.
 */
#include "store-postgres/graph/upsert.h"

#include <vector>

#include "json/error_text.h"
#include "json/json_writer.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/graph/filter.h"
#include "store-postgres/graph/rows.h"
#include "store-postgres/graph/scope.h"
#include "store-postgres/graph/tables.h"

namespace marnivole {

DatabaseResult<GraphRowValues> graph_row_values(const GraphScope& scope, const GraphRecord& record,
                                                std::uint64_t embedding_dim) {
  // Stamps a copy, so the caller's record keeps its metadata as it was.
  auto stamped = graph_metadata(scope, record.metadata);
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  GraphRowValues values;
  if (record.embedding) {
    if (auto finite = finite_vector(*record.embedding); !finite) {
      return std::unexpected(store_error(std::move(finite.error())));
    }
    // With embedding_dim 3, a vector of two components is refused here; a record without an
    // embedding skips both checks.
    if (record.embedding->size() != embedding_dim) {
      return std::unexpected(store_error(StoreError::VectorDimensionMismatch(embedding_dim, record.embedding->size())));
    }
    values.embedding = vector_literal(*record.embedding);
  }
  push_compact_json(values.metadata_json, JsonValue(std::move(*stamped)));
  return values;
}

DatabaseResult<void> write_graph_row(PgConnection& tx, std::string_view table, const GraphScope& scope,
                                     const GraphRecord& record, const GraphRowValues& values) {
  auto stored = locked_graph_metadata(tx, table, record.id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Tests whether a row was found; the error case has already returned. With no row there is no
  // owner to check and the insert goes ahead.
  if (*stored) {
    if (auto owned = require_graph_scope(scope, **stored); !owned) return owned;
  }
  // The conflict guard: the stored row must belong to the scope.
  PgQuery statement(
      compose_sql("INSERT INTO {} AS target(id, document, metadata, embedding) VALUES ($1, $2, $3::JSONB, $4::vector) "
                  "ON CONFLICT(id) DO UPDATE SET document = EXCLUDED.document, metadata = EXCLUDED.metadata, "
                  "embedding = EXCLUDED.embedding, updated_at = NOW() WHERE ",
                  {table}));
  // The binds follow the placeholders $1 to $4 and must precede the guard, which adds to the same
  // statement.
  statement.bind(record.id);
  statement.bind(record.document);
  statement.bind(values.metadata_json);
  statement.bind(values.embedding);
  // The metadata filter is empty, so the guard tests the scope alone. The column is written
  // target.metadata because a bare metadata would be ambiguous with EXCLUDED in the DO UPDATE
  // condition.
  if (auto guard = append_graph_filter(statement, scope, MetadataFilter(), "target.metadata"); !guard) {
    return std::unexpected(std::move(guard.error()));
  }
  auto written = tx.exec(statement.sql(), statement.params());
  if (!written) {
    return std::unexpected(backend_error("graph projection upsert failed: " + debug_rendering(written.error())));
  }
  // A conflict whose WHERE is not true is skipped by PostgreSQL without an error, so the row count
  // is the one sign of the refusal.
  if (written->affected() == 0) return std::unexpected(backend_error(std::string(kOtherScopeText)));
  return {};
}

DatabaseResult<void> upsert_graph_projection(PgConnection& tx, const Tables& tables,
                                             const GraphProjectionUpsert& upsert) {
  // These checks and the two steps after them need no connection, so bad input fails before a
  // statement is sent.
  if (upsert.scope.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  if (upsert.record.id.empty()) return std::unexpected(store_error(StoreError::EmptyGraphRecordId()));
  auto values = graph_row_values(upsert.scope, upsert.record, upsert.embedding_dim);
  if (!values) return std::unexpected(std::move(values.error()));
  auto table = graph_table(tables, upsert.table);
  if (!table) return std::unexpected(std::move(table.error()));
  return write_graph_row(tx, *table, upsert.scope, upsert.record, *values);
}

// Runs on the unit of work's own transaction and does not commit here.
DatabaseResult<void> PostgresUnitOfWork::run(const store_op::UpsertGraphProjection& op) {
  return upsert_graph_projection(tx_, *tables_, op.upsert);
}

}  // namespace marnivole
