/*
 * Reads, upserts and deletes rows of the named projection table, either through free functions on
 * a given connection or through the unit-of-work methods at the end, which hand over their
 * transaction's connection and tables. Reads decode rows with projection_from_row, so a row that
 * cannot be decoded is an error and not a missing one. Writes first settle payload text, time
 * stamp and schema version in projection_row_values, then send one upsert whose text comes from a
 * shared generator for one or many rows. Nothing here begins or ends a transaction; that is left
 * to the caller.
 */
#include "store-postgres/events/named_projections.h"

#include <limits>

#include "json/error_text.h"
#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/events/projection_rows.h"
#include "store/projection_payload.h"

namespace marnivole {

// Sends no statement, so a refused write leaves the database and the caller's transaction
// untouched.
DatabaseResult<ProjectionRowValues> projection_row_values(const NamedProjectionWrite& write) {
  ProjectionRowValues values;
  values.payload_json = projection_payload_json(write.payload);
  // The clock is read before the version is checked, so with both failing it is the clock's error
  // that is returned.
  auto now = unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  values.updated_at_ms = *now;
  // The range is tested on the 64-bit value, before the cast: 2147483648 would otherwise wrap to
  // -2147483648 and be stored without an error. Values below the minimum get the same message.
  if (write.projection_schema_version < std::numeric_limits<std::int32_t>::min() ||
      write.projection_schema_version > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(backend_error("projection schema version exceeds PostgreSQL INTEGER"));
  }
  values.schema_version = static_cast<std::int32_t>(write.projection_schema_version);
  return values;
}

namespace {

// Shared by the plain and the locking read. The statement must select kProjectionColumns, which
// projection_from_row decodes, and take the namespace as $1 and the key as $2.
DatabaseResult<std::optional<NamedProjection>> one_projection(PgConnection& conn, const std::string& sql,
                                                              std::string_view namespace_name, std::string_view key) {
  auto rows = conn.query_opt(sql, {PgParam::text(namespace_name), PgParam::text(key)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No row is a success that holds none, so callers have to look at both layers: first the result,
  // then the optional.
  if (rows->empty()) return std::optional<NamedProjection>();
  auto projection = projection_from_row(rows->row(0));
  if (!projection) return std::unexpected(std::move(projection.error()));
  return std::optional<NamedProjection>(std::move(*projection));
}

}  // namespace

// A plain SELECT takes no row lock: it does not wait for a writer of the row, and the row may
// change right after it.
DatabaseResult<std::optional<NamedProjection>> named_projection(PgConnection& conn, const Tables& tables,
                                                                std::string_view namespace_name, std::string_view key) {
  return one_projection(conn,
                        compose_sql("SELECT {} FROM {} WHERE namespace = $1 AND key = $2",
                                    {kProjectionColumns, tables.named_projections}),
                        namespace_name, key);
}

// The connection must be inside an open transaction. On its own the statement would be a
// transaction by itself, and the lock would be gone as soon as it finished.
DatabaseResult<std::optional<NamedProjection>> named_projection_for_update(PgConnection& tx, const Tables& tables,
                                                                           std::string_view namespace_name,
                                                                           std::string_view key) {
  return one_projection(tx,
                        compose_sql("SELECT {} FROM {} WHERE namespace = $1 AND key = $2 FOR UPDATE",
                                    {kProjectionColumns, tables.named_projections}),
                        namespace_name, key);
}

// A namespace without rows gives an empty list, not an error.
DatabaseResult<std::vector<NamedProjection>> list_named_projections(PgConnection& conn, const Tables& tables,
                                                                    std::string_view namespace_name) {
  auto rows = conn.query(compose_sql("SELECT {} FROM {} WHERE namespace = $1 ORDER BY key ASC",
                                     {kProjectionColumns, tables.named_projections}),
                         {PgParam::text(namespace_name)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, projection_from_row);
}

namespace {

// The eight columns stand in the order in which both replace functions bind their parameters; a
// change here has to be made there too. The braces take the table name.
constexpr std::string_view kProjectionInsertHead =
    "INSERT INTO {}(namespace, key, payload_json, last_authoritative_seq, last_materialized_seq, "
    "projection_schema_version, materialization_status, updated_at_ms) VALUES ";
// What a replace does to a row that is there already: every column but
// namespace and key takes the written value.
constexpr std::string_view kProjectionUpsertTail =
    " ON CONFLICT(namespace,key) DO UPDATE SET payload_json=EXCLUDED.payload_json,"
    "last_authoritative_seq=EXCLUDED.last_authoritative_seq,"
    "last_materialized_seq=EXCLUDED.last_materialized_seq,"
    "projection_schema_version=EXCLUDED.projection_schema_version,"
    "materialization_status=EXCLUDED.materialization_status,updated_at_ms=EXCLUDED.updated_at_ms";

// The upsert of `rows` rows: ($1..$8), ($9..$16), ...
std::string projection_upsert_sql(const Tables& tables, std::size_t rows) {
  // There must be at least one row, since VALUES with nothing after it is not valid SQL. The
  // callers pass 1 or the size of a non-empty list.
  std::string pattern(kProjectionInsertHead);
  for (std::size_t row = 0; row < rows; ++row) {
    if (row > 0) pattern += ',';
    pattern += '(';
    for (std::size_t column = 1; column <= 8; ++column) {
      if (column > 1) pattern += ',';
      pattern += '$';
      // Placeholders are numbered from 1 across all rows, eight to a row: row 2, column 3 gives 2
      // * 8 + 3 = $19.
      pattern += std::to_string(row * 8 + column);
    }
    pattern += ')';
  }
  // PostgreSQL refuses an ON CONFLICT DO UPDATE that would touch one row twice in a statement,
  // which is why the pairs in a list must be distinct.
  pattern += kProjectionUpsertTail;
  return compose_sql(pattern, {tables.named_projections});
}

}  // namespace

DatabaseResult<void> replace_named_projections(PgConnection& tx, const Tables& tables,
                                               std::span<const KeyedProjectionWrite> writes) {
  // An empty list must return here, because the generator cannot build a statement for zero rows.
  if (writes.empty()) return {};
  std::vector<ProjectionRowValues> values;
  values.reserve(writes.size());
  // All values are prepared in a pass of their own, so a bad version in the last item stops the
  // call before the first item is sent.
  for (const KeyedProjectionWrite& item : writes) {
    auto row = projection_row_values(item.write);
    if (!row) return std::unexpected(std::move(row.error()));
    values.push_back(std::move(*row));
  }
  std::vector<PgParam> params;
  params.reserve(writes.size() * 8);
  for (std::size_t row = 0; row < writes.size(); ++row) {
    const KeyedProjectionWrite& item = writes[row];
    // The parameters follow the column order of the insert head. Item 1 fills $9 to $16, which
    // holds only if each item adds exactly eight.
    params.insert(params.end(),
                  {PgParam::text(item.namespace_name), PgParam::text(item.key), PgParam::text(values[row].payload_json),
                   PgParam::int8(item.write.last_authoritative_seq), PgParam::int8(item.write.last_materialized_seq),
                   PgParam::int4(values[row].schema_version), PgParam::text(item.write.materialization_status),
                   PgParam::int8(values[row].updated_at_ms)});
  }
  // As a single statement it writes all rows or none, even without a surrounding transaction.
  auto written = tx.execute(projection_upsert_sql(tables, writes.size()), std::span<const PgParam>(params));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Unlike a compare-and-swap, this does not look at the stored sequences: the last write wins. Its
// parameters are in the same order as in the list form.
DatabaseResult<void> replace_named_projection(PgConnection& tx, const Tables& tables, std::string_view namespace_name,
                                              std::string_view key, const NamedProjectionWrite& write) {
  auto values = projection_row_values(write);
  if (!values) return std::unexpected(std::move(values.error()));
  auto written = tx.execute(
      projection_upsert_sql(tables, 1),
      {PgParam::text(namespace_name), PgParam::text(key), PgParam::text(values->payload_json),
       PgParam::int8(write.last_authoritative_seq), PgParam::int8(write.last_materialized_seq),
       PgParam::int4(values->schema_version), PgParam::text(write.materialization_status),
       PgParam::int8(values->updated_at_ms)});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// ---- unit-of-work forms (no namespace check: an empty one is stored) ----

DatabaseResult<std::optional<NamedProjection>> PostgresUnitOfWork::run(const store_op::GetNamedProjection& op) {
  return named_projection(tx_, *tables_, op.namespace_name, op.key);
}

DatabaseResult<std::optional<NamedProjection>> PostgresUnitOfWork::run(const store_op::LockNamedProjection& op) {
  // The row stays locked until this unit of work ends, so a later replace in it cannot be
  // overtaken by another writer of that row.
  return named_projection_for_update(tx_, *tables_, op.namespace_name, op.key);
}

DatabaseResult<std::vector<NamedProjection>> PostgresUnitOfWork::run(const store_op::ListNamedProjections& op) {
  return list_named_projections(tx_, *tables_, op.namespace_name);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::ReplaceNamedProjection& op) {
  return replace_named_projection(tx_, *tables_, op.namespace_name, op.key, op.write);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::ClearNamedProjection& op) {
  const PgParam params[] = {PgParam::text(op.namespace_name), PgParam::text(op.key)};
  auto deleted = tx_.exec(compose_sql("DELETE FROM {} WHERE namespace = $1 AND key = $2", {tables_->named_projections}),
                          params);
  // This delete wraps the detailed text of the failure in a new backend error; the namespace
  // delete below passes its error on as it came.
  if (!deleted) return std::unexpected(backend_error(debug_rendering(deleted.error())));
  // The number of deleted rows is not looked at, so clearing a missing key succeeds.
  return {};
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::ClearProjectionNamespace& op) {
  // The namespace is compared for equality: clearing ns leaves nsx alone.
  auto deleted = tx_.execute(compose_sql("DELETE FROM {} WHERE namespace = $1", {tables_->named_projections}),
                             {PgParam::text(op.namespace_name)});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace marnivole
