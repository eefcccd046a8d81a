#include "store-sqlite/events/named_projections.h"

#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/events/projection_rows.h"
#include "store/projection_payload.h"

namespace marnivole {

#define MARNIVOLE_PROJECTION_STATEMENTS(TABLE)                                                                    \
  ProjectionTable {                                                                                               \
    "SELECT " MARNIVOLE_PROJECTION_COLUMNS " FROM " TABLE " WHERE namespace = ?1 AND key = ?2",                   \
        "SELECT " MARNIVOLE_PROJECTION_COLUMNS " FROM " TABLE " WHERE namespace = ?1 ORDER BY key ASC",           \
        "INSERT INTO " TABLE "(" MARNIVOLE_PROJECTION_COLUMNS                                                     \
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(namespace, key) DO UPDATE SET payload_json = "     \
        "excluded.payload_json, last_authoritative_seq = excluded.last_authoritative_seq, last_materialized_seq " \
        "= excluded.last_materialized_seq, projection_schema_version = excluded.projection_schema_version, "     \
        "materialization_status = excluded.materialization_status, updated_at_ms = excluded.updated_at_ms",      \
        "DELETE FROM " TABLE " WHERE namespace = ?1 AND key = ?2"                                                 \
  }

// The stage-1 statements are the named-projection statements with the fixed
// table name in place: no caller supplies a table name.
const ProjectionTable kNamedProjections = MARNIVOLE_PROJECTION_STATEMENTS("named_projections");
const ProjectionTable kStage1NodeProjections = MARNIVOLE_PROJECTION_STATEMENTS("stage1_node_projections");

DatabaseResult<std::optional<NamedProjection>> get_projection(SqliteConnection& conn, const ProjectionTable& table,
                                                              std::string_view namespace_name, std::string_view key) {
  auto stmt = conn.prepare(table.get);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(namespace_name, key); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*stmt, projection_from_row);
}

DatabaseResult<std::vector<NamedProjection>> list_projections(SqliteConnection& conn, const ProjectionTable& table,
                                                              std::string_view namespace_name) {
  auto stmt = conn.prepare(table.list);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(namespace_name); !bound) return std::unexpected(std::move(bound.error()));
  return collect_rows(*stmt, projection_from_row);
}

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
  auto done = conn_.execute(kNamedProjections.clear, op.namespace_name, op.key);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ClearProjectionNamespace& op) {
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

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ReplaceStage1NodeProjection& op) {
  return replace_projection(conn_, clock_, kStage1NodeProjections, op.namespace_name, op.key, op.write);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ClearStage1NodeProjection& op) {
  auto done = conn_.execute(kStage1NodeProjections.clear, op.namespace_name, op.key);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace marnivole
