// Workflow design versions on the PostgreSQL store: full snapshots
// (workflow_design_snapshots) and forward/inverse deltas
// (workflow_design_version_deltas), each one row per (workflow_id, version).
//
// The store gives the texts and numbers no meaning: version bounds and
// orders the snapshot lookup, schema_version filters both reads. The record
// carries schema_version as 64 bits, the column is INTEGER: every operation
// refuses a value outside the 32-bit range with Backend "workflow design
// schema version exceeds PostgreSQL INTEGER" before any statement (so a
// caller's transaction stays usable). A put stamps created_at_ms from the
// process clock (unix_epoch_millis) and replaces the row of its key,
// whatever schema version that row had. The snapshot read answers the
// highest version <= max_version of exactly that schema version; the delta
// read the exact version and schema version; both absent when none. A clear
// removes every row of the workflow from its own table only.
//
// The design lock (class 23) orders the changes of one design: its key names
// the schema's event table, so that designs of two schemas in one database
// never share a lock.
#include <limits>

#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/unit_of_work.h"
#include "store/design_version_rows.h"

namespace marnivole {
namespace {

DatabaseResult<std::int32_t> pg_schema_version(std::int64_t schema_version) {
  if (schema_version < std::numeric_limits<std::int32_t>::min() ||
      schema_version > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(backend_error("workflow design schema version exceeds PostgreSQL INTEGER"));
  }
  return static_cast<std::int32_t>(schema_version);
}

template <class Record>
DatabaseResult<std::optional<Record>> optional_record(DatabaseResult<PgRows> rows,
                                                      DatabaseResult<Record> (*from_row)(const PgRow&)) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Record>();
  auto record = from_row(rows->row(0));
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<Record>(std::move(*record));
}

}  // namespace

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::PutWorkflowDesignSnapshot& op) {
  auto schema_version = pg_schema_version(op.schema_version);
  if (!schema_version) return std::unexpected(std::move(schema_version.error()));
  auto now = unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  return ignore_count(tx_.execute(
      compose_sql("INSERT INTO {}(workflow_id, version, seq, payload_json, schema_version, created_at_ms) VALUES "
                  "($1,$2,$3,$4,$5,$6) ON CONFLICT(workflow_id,version) DO UPDATE SET seq=EXCLUDED.seq,"
                  "payload_json=EXCLUDED.payload_json, schema_version=EXCLUDED.schema_version,"
                  "created_at_ms=EXCLUDED.created_at_ms",
                  {tables_->workflow_design_snapshots}),
      {PgParam::text(op.workflow_id), PgParam::int8(op.version), PgParam::int8(op.seq), PgParam::text(op.payload_json),
       PgParam::int4(*schema_version), PgParam::int8(*now)}));
}

DatabaseResult<std::optional<WorkflowDesignSnapshot>> PostgresUnitOfWork::run(
    const store_op::GetWorkflowDesignSnapshot& op) {
  auto schema_version = pg_schema_version(op.schema_version);
  if (!schema_version) return std::unexpected(std::move(schema_version.error()));
  return optional_record(
      tx_.query_opt(compose_sql("SELECT workflow_id,version,seq,payload_json,schema_version,created_at_ms FROM {} "
                                "WHERE workflow_id=$1 AND version <= $2 AND schema_version=$3 ORDER BY version DESC "
                                "LIMIT 1",
                                {tables_->workflow_design_snapshots}),
                    {PgParam::text(op.workflow_id), PgParam::int8(op.max_version), PgParam::int4(*schema_version)}),
      read_design_snapshot<PgRow>);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::ClearWorkflowDesignSnapshots& op) {
  return ignore_count(
      tx_.execute(compose_sql("DELETE FROM {} WHERE workflow_id = $1", {tables_->workflow_design_snapshots}),
                  {PgParam::text(op.workflow_id)}));
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::PutWorkflowDesignDelta& op) {
  const WorkflowDesignDeltaWrite& delta = op.delta;
  auto schema_version = pg_schema_version(delta.schema_version);
  if (!schema_version) return std::unexpected(std::move(schema_version.error()));
  auto now = unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  return ignore_count(tx_.execute(
      compose_sql("INSERT INTO {}(workflow_id,version,prev_version,target_seq,forward_json,inverse_json,"
                  "schema_version,created_at_ms) VALUES ($1,$2,$3,$4,$5,$6,$7,$8) ON CONFLICT(workflow_id,version) "
                  "DO UPDATE SET prev_version=EXCLUDED.prev_version,target_seq=EXCLUDED.target_seq, "
                  "forward_json=EXCLUDED.forward_json,inverse_json=EXCLUDED.inverse_json, "
                  "schema_version=EXCLUDED.schema_version,created_at_ms=EXCLUDED.created_at_ms",
                  {tables_->workflow_design_version_deltas}),
      {PgParam::text(op.workflow_id), PgParam::int8(delta.version), PgParam::int8(delta.prev_version),
       PgParam::int8(delta.target_seq), PgParam::text(delta.forward_json), PgParam::text(delta.inverse_json),
       PgParam::int4(*schema_version), PgParam::int8(*now)}));
}

DatabaseResult<std::optional<WorkflowDesignDelta>> PostgresUnitOfWork::run(const store_op::GetWorkflowDesignDelta& op) {
  auto schema_version = pg_schema_version(op.schema_version);
  if (!schema_version) return std::unexpected(std::move(schema_version.error()));
  return optional_record(
      tx_.query_opt(compose_sql("SELECT workflow_id,version,prev_version,target_seq,forward_json,inverse_json,"
                                "schema_version,created_at_ms FROM {} WHERE workflow_id=$1 AND version=$2 AND "
                                "schema_version=$3",
                                {tables_->workflow_design_version_deltas}),
                    {PgParam::text(op.workflow_id), PgParam::int8(op.version), PgParam::int4(*schema_version)}),
      read_design_delta<PgRow>);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::ClearWorkflowDesignDeltas& op) {
  return ignore_count(tx_.execute(
      compose_sql("DELETE FROM {} WHERE workflow_id = $1", {tables_->workflow_design_version_deltas}),
      {PgParam::text(op.workflow_id)}));
}

}  // namespace marnivole
