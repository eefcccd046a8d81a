// Workflow design snapshots and deltas of the SQLite store: numbered
// versions kept as given (nothing is interpreted or validated). A put
// replaces the version's row with created_at_ms = now; the snapshot read
// answers the highest version <= max_version of exactly that schema
// version; the delta read answers one exact (version, schema version).
#include "store-sqlite/core/unit_of_work.h"
#include "store/design_version_rows.h"

namespace marnivole {
namespace {

// Turns the changed-row count of execute() into plain success or its error. The count is dropped
// on purpose: a clear that matches no row succeeds just like one that deletes some.
DatabaseResult<void> done(DatabaseResult<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::PutWorkflowDesignSnapshot& op) {
  // The clock is read before the statement, so a clock error returns with nothing written.
  auto now = clock_.unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  // The conflict key is (workflow_id, version) without the schema version. Putting version 5 under
  // schema 2 therefore replaces a version 5 stored under schema 1, and a read for schema 1 then
  // falls back to a lower version.
  return done(conn_.execute(
      "INSERT INTO workflow_design_snapshots(workflow_id, version, seq, payload_json, schema_version, created_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(workflow_id, version) DO UPDATE SET seq = excluded.seq, "
      "payload_json = excluded.payload_json, schema_version = excluded.schema_version, created_at_ms = "
      "excluded.created_at_ms",
      op.workflow_id, op.version, op.seq, op.payload_json, op.schema_version, *now));
}

DatabaseResult<std::optional<WorkflowDesignSnapshot>> SqliteUnitOfWork::run(
    const store_op::GetWorkflowDesignSnapshot& op) {
  // The schema filter applies before the ordering. With versions 1, 2 and 5 at schema 1 and
  // version 6 at schema 2, a read with max_version 9 and schema 1 answers 5, and max_version 4
  // answers 2.
  auto stmt = conn_.prepare(
      "SELECT workflow_id, version, seq, payload_json, schema_version, created_at_ms FROM workflow_design_snapshots "
      "WHERE workflow_id = ?1 AND version <= ?2 AND schema_version = ?3 ORDER BY version DESC LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(op.workflow_id, op.max_version, op.schema_version); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // Without a matching row the result is an empty optional, not an error.
  return first_row(*stmt, read_design_snapshot<SqliteStatement>);
}

// Removes the workflow's snapshots of every schema version; its deltas are in a table of their own
// and stay.
DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ClearWorkflowDesignSnapshots& op) {
  return done(conn_.execute("DELETE FROM workflow_design_snapshots WHERE workflow_id = ?1", op.workflow_id));
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::PutWorkflowDesignDelta& op) {
  auto now = clock_.unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  const WorkflowDesignDeltaWrite& d = op.delta;
  // As with snapshots, the schema version is a replaced column and not part of the key, so a
  // workflow holds one delta per version.
  return done(conn_.execute(
      "INSERT INTO workflow_design_version_deltas(workflow_id, version, prev_version, target_seq, forward_json, "
      "inverse_json, schema_version, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(workflow_id, "
      "version) DO UPDATE SET prev_version = excluded.prev_version, target_seq = excluded.target_seq, forward_json = "
      "excluded.forward_json, inverse_json = excluded.inverse_json, schema_version = excluded.schema_version, "
      "created_at_ms = excluded.created_at_ms",
      op.workflow_id, d.version, d.prev_version, d.target_seq, d.forward_json, d.inverse_json, d.schema_version,
      *now));
}

// Unlike the snapshot read there is no fallback to a lower version: a delta stored under another
// schema version gives an empty optional.
DatabaseResult<std::optional<WorkflowDesignDelta>> SqliteUnitOfWork::run(const store_op::GetWorkflowDesignDelta& op) {
  auto stmt = conn_.prepare(
      "SELECT workflow_id, version, prev_version, target_seq, forward_json, inverse_json, schema_version, "
      "created_at_ms FROM workflow_design_version_deltas WHERE workflow_id = ?1 AND version = ?2 AND schema_version "
      "= ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(op.workflow_id, op.version, op.schema_version); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return first_row(*stmt, read_design_delta<SqliteStatement>);
}

// Leaves the workflow's snapshots in place; a full clear needs both operations.
DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ClearWorkflowDesignDeltas& op) {
  return done(conn_.execute("DELETE FROM workflow_design_version_deltas WHERE workflow_id = ?1", op.workflow_id));
}

}  // namespace marnivole
