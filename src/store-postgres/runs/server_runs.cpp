/*
 * Inserts, updates, reads and lists rows of the server_runs table on PostgreSQL. The free
 * functions put table and column names into a statement, bind the caller's values as parameters,
 * and turn returned rows into records or pass an error on. The PostgresUnitOfWork overloads at the
 * end unpack a store operation and call those functions on the unit's own transaction; only the
 * read of a single status has its own statement. Nothing here begins or commits a transaction, so
 * writes take effect when the caller's transaction does.
 */
#include "store-postgres/runs/server_runs.h"

#include "json/json_reader.h"
#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/lanes/messages.h"
#include "store/json_text_check.h"
#include "store/narrow_record_rows.h"
#include "store/server_run_row.h"

namespace marnivole {
namespace {

// $7 is bound once and fills both created_at_ms and updated_at_ms, so the two are equal in a new
// row. The {} takes the table name, which PostgreSQL does not accept as a bind parameter.
constexpr std::string_view kCreateSql =
    "INSERT INTO {}(run_id,conversation_id,workflow_id,user_id,user_turn_node_id,assistant_turn_node_id,status,"
    "cancel_requested,result_json,error_json,created_at_ms,updated_at_ms,started_at_ms,finished_at_ms) "
    "VALUES ($1,$2,$3,$4,$5,NULL,$6,0,NULL,NULL,$7,$7,NULL,NULL)";

// Apart from cancel_requested, a column set here takes exactly what is bound: an update that
// carries only a status writes NULL over a stored started_at_ms, so a caller must pass again what
// it wants kept. COALESCE makes a NULL in $7 mean no change: with 1 stored, NULL leaves 1 and 0
// clears it.
constexpr std::string_view kUpdateSql =
    "UPDATE {} SET status=$1,assistant_turn_node_id=$2,result_json=$3,error_json=$4,started_at_ms=$5,"
    "finished_at_ms=$6,cancel_requested=COALESCE($7,cancel_requested),updated_at_ms=$8 WHERE run_id=$9";

// A NULL filter makes its condition true for every row, so one statement serves any combination of
// the three filters. The casts to TEXT give PostgreSQL a type for a parameter that is otherwise
// only tested for NULL. run_id settles the order of runs created in the same millisecond, so LIMIT
// cuts the list at a definite place.
constexpr std::string_view kListRunsSql =
    "SELECT {} FROM {} WHERE ($1::TEXT IS NULL OR status=$1) AND ($2::TEXT IS NULL OR workflow_id=$2) AND "
    "($3::TEXT IS NULL OR conversation_id=$3) ORDER BY created_at_ms DESC,run_id DESC LIMIT $4";

constexpr std::string_view kListRunStatusesSql =
    "SELECT run_id,status FROM {} ORDER BY created_at_ms DESC,run_id DESC LIMIT $1";

}  // namespace

DatabaseResult<ServerRun> server_run_from_row(const PgRow& row) { return read_server_run(row); }

DatabaseResult<std::optional<ServerRun>> server_run(PgConnection& client, const Tables& tables,
                                                    std::string_view run_id) {
  // The placeholders are filled in order, the column list first and then the table. A missing row
  // is a success that holds nullopt; a failed query or an unreadable row is an error.
  auto rows = client.query_opt(compose_sql("SELECT {} FROM {} WHERE run_id=$1", {kServerRunColumns, tables.server_runs}),
                               {PgParam::text(run_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<ServerRun>();
  auto run = server_run_from_row(rows->row(0));
  if (!run) return std::unexpected(std::move(run.error()));
  return std::optional<ServerRun>(std::move(*run));
}

DatabaseResult<void> create_server_run(PgConnection& tx, const Tables& tables, const ServerRunCreate& run,
                                       PgSend send) {
  auto now = unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::string sql = compose_sql(kCreateSql, {tables.server_runs});
  // The order follows $1 to $7 of kCreateSql, not its column list: assistant_turn_node_id is a
  // literal NULL there, so status is $6 although it is the seventh column.
  const std::initializer_list<PgParam> params = {
      PgParam::text(run.run_id),           PgParam::text(run.conversation_id), PgParam::text(run.workflow_id),
      PgParam::optional_text(run.user_id), PgParam::text(run.user_turn_node_id), PgParam::text(run.status),
      PgParam::int8(*now)};
  // A deferred INSERT travels with the next operation, so success here does not yet mean that the
  // row was accepted.
  if (send == PgSend::kWithNext) return tx.deferred(sql, params);
  return ignore_count(tx.execute(sql, params));
}

DatabaseResult<std::int64_t> update_server_run(PgConnection& tx, const Tables& tables, std::string_view run_id,
                                               const ServerRunUpdate& update) {
  // An absent text is skipped and later written as NULL, while a present but empty one is checked
  // like any other. Checking before the UPDATE matters inside a transaction: PostgreSQL aborts the
  // whole transaction when a statement fails, whereas a refusal here sends nothing.
  for (const std::optional<std::string>* text : {&update.result_json, &update.error_json}) {
    if (*text) {
      if (auto valid = require_json_text(**text, DatabaseBackend::kPostgres); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
  }
  auto now = unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  // Three states go into one nullable integer: true binds 1, false binds 0, and an absent flag
  // binds a typed NULL that COALESCE in kUpdateSql turns into the stored value.
  const PgParam cancel_requested = update.cancel_requested ? PgParam::int4(*update.cancel_requested ? 1 : 0)
                                                           : PgParam::null(pg_type::kInt4);
  auto updated = tx.execute(compose_sql(kUpdateSql, {tables.server_runs}),
                            {PgParam::text(update.status), PgParam::optional_text(update.assistant_turn_node_id),
                             PgParam::optional_text(update.result_json), PgParam::optional_text(update.error_json),
                             PgParam::optional_int8(update.started_at_ms), PgParam::optional_int8(update.finished_at_ms),
                             cancel_requested, PgParam::int8(*now), PgParam::text(run_id)});
  if (!updated) return std::unexpected(std::move(updated.error()));
  // The number of changed rows is not looked at, so the time is returned whether or not run_id
  // matched a row.
  return *now;
}

DatabaseResult<std::vector<ServerRun>> server_runs(PgConnection& client, const Tables& tables,
                                                   const std::optional<std::string>& status,
                                                   const std::optional<std::string>& workflow_id,
                                                   const std::optional<std::string>& conversation_id,
                                                   std::uint64_t limit) {
  // The unsigned limit passes through bigint_limit() because LIMIT takes a signed BIGINT. The
  // parameters stand in the order status, workflow, conversation, limit.
  auto rows = client.query(compose_sql(kListRunsSql, {kServerRunColumns, tables.server_runs}),
                           {PgParam::optional_text(status), PgParam::optional_text(workflow_id),
                            PgParam::optional_text(conversation_id), PgParam::int8(bigint_limit(limit))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, server_run_from_row);
}

DatabaseResult<std::vector<ServerRunStatus>> server_run_statuses(PgConnection& client, const Tables& tables,
                                                                 std::uint64_t limit) {
  auto rows = client.query(compose_sql(kListRunStatusesSql, {tables.server_runs}),
                           {PgParam::int8(bigint_limit(limit))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, [](const PgRow& row) { return read_server_run_status(row); });
}

// ---- PostgresUnitOfWork ----

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::CreateServerRun& op) {
  return create_server_run(tx_, *tables_, op.run, op.with_next ? PgSend::kWithNext : PgSend::kNow);
}

DatabaseResult<std::optional<ServerRun>> PostgresUnitOfWork::run(const store_op::GetServerRun& op) {
  return server_run(tx_, *tables_, op.run_id);
}

DatabaseResult<std::vector<ServerRun>> PostgresUnitOfWork::run(const store_op::ListServerRuns& op) {
  return server_runs(tx_, *tables_, op.status, op.workflow_id, op.conversation_id, op.limit);
}

DatabaseResult<std::optional<ServerRunStatus>> PostgresUnitOfWork::run(const store_op::GetServerRunStatus& op) {
  // Selects just the two columns the status record needs, so a large result_json is not fetched
  // only to learn a run's state.
  auto rows = tx_.query_opt(compose_sql("SELECT run_id,status FROM {} WHERE run_id=$1", {tables_->server_runs}),
                            {PgParam::text(op.run_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<ServerRunStatus>();
  auto run = read_server_run_status(rows->row(0));
  if (!run) return std::unexpected(std::move(run.error()));
  return std::optional<ServerRunStatus>(std::move(*run));
}

DatabaseResult<std::vector<ServerRunStatus>> PostgresUnitOfWork::run(const store_op::ListServerRunStatuses& op) {
  return server_run_statuses(tx_, *tables_, op.limit);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::UpdateServerRun& op) {
  // The operation answers only success or failure; the written time that update_server_run()
  // returns is dropped.
  auto updated = update_server_run(tx_, *tables_, op.run_id, op.update);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace marnivole
