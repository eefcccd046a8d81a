/*
 * Reads, lists, replaces and clears projections in two tables of the same shape, named_projections
 * and stage1_node_projections. The shared functions take a ProjectionTable, the set of statements
 * for one table, and the SqliteUnitOfWork overloads at the end choose which set to pass. A replace
 * is an upsert that compares no stored sequence, unlike the compare-and-swap operations. It turns
 * the payload into text and reads the clock before touching the database, so a clock failure
 * writes nothing. The multi-row replace builds its own statement and serves named_projections
 * only.
 */
#include "store-sqlite/events/named_projections.h"

#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/events/projection_rows.h"
#include "store/projection_payload.h"

namespace marnivole {

// What a replace does to a row that is there already: every column but
// namespace and key takes the written value.
#define MARNIVOLE_PROJECTION_UPSERT                                                                               \
  " ON CONFLICT(namespace, key) DO UPDATE SET payload_json = "                                                    \
  "excluded.payload_json, last_authoritative_seq = excluded.last_authoritative_seq, last_materialized_seq "       \
  "= excluded.last_materialized_seq, projection_schema_version = excluded.projection_schema_version, "           \
  "materialization_status = excluded.materialization_status, updated_at_ms = excluded.updated_at_ms"

// Fills ProjectionTable by position with the get, list, replace and clear statements, so the order
// here must follow the order of its fields. TABLE must be a string literal, because the text is
// joined from adjacent literals. The insert's ?1 to ?8 follow the order of
// MARNIVOLE_PROJECTION_COLUMNS, which starts with namespace and key.
#define MARNIVOLE_PROJECTION_STATEMENTS(TABLE)                                                                    \
  ProjectionTable {                                                                                               \
    "SELECT " MARNIVOLE_PROJECTION_COLUMNS " FROM " TABLE " WHERE namespace = ?1 AND key = ?2",                   \
        "SELECT " MARNIVOLE_PROJECTION_COLUMNS " FROM " TABLE " WHERE namespace = ?1 ORDER BY key ASC",           \
        "INSERT INTO " TABLE "(" MARNIVOLE_PROJECTION_COLUMNS                                                     \
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)" MARNIVOLE_PROJECTION_UPSERT,                                  \
        "DELETE FROM " TABLE " WHERE namespace = ?1 AND key = ?2"                                                 \
  }

// The stage-1 statements are the named-projection statements with the fixed
// table name in place: no caller supplies a table name.
const ProjectionTable kNamedProjections = MARNIVOLE_PROJECTION_STATEMENTS("named_projections");
// The tables are separate: the same namespace and key can have a row in each, and changing one
// leaves the other alone.
const ProjectionTable kStage1NodeProjections = MARNIVOLE_PROJECTION_STATEMENTS("stage1_node_projections");

DatabaseResult<std::optional<NamedProjection>> get_projection(SqliteConnection& conn, const ProjectionTable& table,
                                                              std::string_view namespace_name, std::string_view key) {
  auto stmt = conn.prepare(table.get);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(namespace_name, key); !bound) return std::unexpected(std::move(bound.error()));
  // The upsert's conflict target requires namespace and key to be unique together, so there is at
  // most one row to take.
  return first_row(*stmt, projection_from_row);
}

DatabaseResult<std::vector<NamedProjection>> list_projections(SqliteConnection& conn, const ProjectionTable& table,
                                                              std::string_view namespace_name) {
  auto stmt = conn.prepare(table.list);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(namespace_name); !bound) return std::unexpected(std::move(bound.error()));
  // The rows come in ascending key order, set by the statement's ORDER BY.
  return collect_rows(*stmt, projection_from_row);
}

// Overwrites whatever is stored, even when the new sequences are lower than the old ones. A caller
// that must not lose a newer projection needs the compare-and-swap operation.
DatabaseResult<void> replace_projection(SqliteConnection& conn, const StoreClock& clock, const ProjectionTable& table,
                                        std::string_view namespace_name, std::string_view key,
                                        const NamedProjectionWrite& write) {
  const std::string payload = projection_payload_json(write.payload);
  auto now = clock.unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  auto done = conn.execute(table.replace, namespace_name, key, payload, write.last_authoritative_seq,
                           write.last_materialized_seq, write.projection_schema_version,
                           write.materialization_status, *now);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> replace_named_projections(SqliteConnection& conn, const StoreClock& clock,
                                               std::span<const KeyedProjectionWrite> writes) {
  // Without a row the statement would end after VALUES, which is not valid SQL. An empty list
  // therefore succeeds without reading the clock.
  if (writes.empty()) return {};
  // Declared at function level so that the texts outlive the run of the statement, whether or not
  // binding copies them.
  std::vector<std::string> payloads;
  payloads.reserve(writes.size());
  for (const KeyedProjectionWrite& item : writes) payloads.push_back(projection_payload_json(item.write.payload));
  // Read once, so every row of the call gets the same updated_at_ms.
  auto now = clock.unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  // Must equal both the number of columns in the insert list and the number of bind calls per row
  // below.
  constexpr int kColumns = 8;
  std::string sql = "INSERT INTO named_projections(" MARNIVOLE_PROJECTION_COLUMNS ") VALUES ";
  for (std::size_t row = 0; row < writes.size(); ++row) {
    if (row > 0) sql += ", ";
    sql += '(';
    for (int column = 1; column <= kColumns; ++column) {
      if (column > 1) sql += ", ";
      sql += '?';
      // Numbers run on across rows: row 0 uses ?1 to ?8, and column 3 of row 1 is 1 * 8 + 3 = ?11.
      // SQLite caps the highest parameter number, so a list that is too long fails in prepare,
      // before anything is written.
      sql += std::to_string(static_cast<int>(row) * kColumns + column);
    }
    sql += ')';
  }
  // SQLite applies the rows in turn, so when a pair occurs twice in the list the later entry wins.
  sql += MARNIVOLE_PROJECTION_UPSERT;
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int index = 0;
  DatabaseResult<void> bound;
  // Keeps the first error: once a bind has failed, later calls do nothing. The index is raised
  // before use, so it starts at 1 like the parameter numbers.
  const auto bind = [&](const auto& value) {
    if (bound) bound = stmt->bind_at(++index, value);
  };
  // The calls must keep the column order. Row 0 leaves index at 8, so the namespace of row 1 lands
  // on ?9, as numbered above.
  for (std::size_t row = 0; row < writes.size(); ++row) {
    const KeyedProjectionWrite& item = writes[row];
    bind(item.namespace_name);
    bind(item.key);
    bind(payloads[row]);
    bind(item.write.last_authoritative_seq);
    bind(item.write.last_materialized_seq);
    bind(item.write.projection_schema_version);
    bind(item.write.materialization_status);
    bind(*now);
  }
  // One check is enough for all the binds, and it keeps a partly bound statement from running.
  if (!bound) return std::unexpected(std::move(bound.error()));
  return stmt->run();
}

DatabaseResult<std::optional<NamedProjection>> SqliteUnitOfWork::run(const store_op::GetNamedProjection& op) {
  return get_projection(conn_, kNamedProjections, op.namespace_name, op.key);
}

// The write transaction already excludes every other writer: a plain read.
DatabaseResult<std::optional<NamedProjection>> SqliteUnitOfWork::run(const store_op::LockNamedProjection& op) {
  return get_projection(conn_, kNamedProjections, op.namespace_name, op.key);
}

DatabaseResult<std::vector<NamedProjection>> SqliteUnitOfWork::run(const store_op::ListNamedProjections& op) {
  return list_projections(conn_, kNamedProjections, op.namespace_name);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ReplaceNamedProjection& op) {
  return replace_projection(conn_, clock_, kNamedProjections, op.namespace_name, op.key, op.write);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ClearNamedProjection& op) {
  // The number of rows deleted is not looked at, so clearing a projection that does not exist
  // succeeds.
  auto done = conn_.execute(kNamedProjections.clear, op.namespace_name, op.key);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ClearProjectionNamespace& op) {
  // Removes every key of the namespace at once; rows of the same namespace in
  // stage1_node_projections stay.
  auto done = conn_.execute("DELETE FROM named_projections WHERE namespace = ?1", op.namespace_name);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<std::optional<NamedProjection>> SqliteUnitOfWork::run(const store_op::GetStage1NodeProjection& op) {
  return get_projection(conn_, kStage1NodeProjections, op.namespace_name, op.key);
}

DatabaseResult<std::vector<NamedProjection>> SqliteUnitOfWork::run(const store_op::ListStage1NodeProjections& op) {
  return list_projections(conn_, kStage1NodeProjections, op.namespace_name);
}

// Goes through the same upsert as named projections, so it too creates a missing row or overwrites
// an existing one without comparing sequences.
DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ReplaceStage1NodeProjection& op) {
  return replace_projection(conn_, clock_, kStage1NodeProjections, op.namespace_name, op.key, op.write);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ClearStage1NodeProjection& op) {
  // Deletes one pair from the stage-1 table only, and a missing row again counts as success.
  auto done = conn_.execute(kStage1NodeProjections.clear, op.namespace_name, op.key);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace marnivole
