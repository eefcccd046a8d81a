/*
 * Creates, updates and reads server run rows with SQL on the connection the caller passes in. The
 * SqliteUnitOfWork overloads at the end take store operations and mostly forward to the free
 * functions, adding the unit's own connection and clock; the single status read holds its own SQL.
 * Writes take the time from the clock before touching the table, so a clock failure changes
 * nothing. Each step's error is moved to the caller at once, and no function here opens a
 * transaction.
 */
#include "store-sqlite/runs/server_runs.h"

#include <limits>

#include "json/json_reader.h"
#include "store-sqlite/core/query.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store/json_text_check.h"
#include "store/narrow_record_rows.h"
#include "store/server_run_row.h"

namespace marnivole {
namespace {

// A macro so that the list joins neighbouring string literals at compile time. The INSERT in
// create_server_run fills these columns by position, so adding or moving one means changing its
// VALUES as well.
#define MARNIVOLE_RUN_COLUMNS                                                                                    \
  "run_id, conversation_id, workflow_id, user_id, user_turn_node_id, assistant_turn_node_id, status, "            \
  "cancel_requested, result_json, error_json, created_at_ms, updated_at_ms, started_at_ms, finished_at_ms"

constexpr const char* kSelectRun = "SELECT " MARNIVOLE_RUN_COLUMNS " FROM server_runs WHERE run_id = ?1";

DatabaseResult<ServerRun> server_run_from_row(const SqliteStatement& row) { return read_server_run(row); }

}  // namespace

std::int64_t sqlite_limit(std::uint64_t limit) {
  // A plain cast would turn large values negative, and SQLite reads a negative LIMIT as no limit:
  // 2^64-1 would become -1. Zero stays 0 and selects no rows.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(limit > kMax ? kMax : limit);
}

DatabaseResult<std::optional<ServerRun>> server_run(SqliteConnection& conn, std::string_view run_id) {
  auto stmt = conn.prepare(kSelectRun);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(run_id); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*stmt, server_run_from_row);
}

DatabaseResult<void> create_server_run(SqliteConnection& conn, const StoreClock& clock, const ServerRunCreate& run) {
  auto now = clock.unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  // The seven bound values fill fourteen columns, the rest being literals. ?7 is used twice, which
  // makes both timestamps equal to the same clock reading.
  auto done = conn.execute("INSERT INTO server_runs(" MARNIVOLE_RUN_COLUMNS
                           ") VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 0, NULL, NULL, ?7, ?7, NULL, NULL)",
                           run.run_id, run.conversation_id, run.workflow_id, run.user_id, run.user_turn_node_id,
                           run.status, *now);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<std::int64_t> update_server_run(SqliteConnection& conn, const StoreClock& clock,
                                               std::string_view run_id, const ServerRunUpdate& update) {
  // Absent texts skip the check. The result is checked first, so its error is the one returned
  // when both texts are bad.
  for (const auto* text : {&update.result_json, &update.error_json}) {
    if (*text) {
      if (auto valid = require_json_text(**text, DatabaseBackend::kSqlite); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
  }
  auto now = clock.unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  // Three states: absent binds NULL, which makes COALESCE keep the stored flag, while true binds 1
  // and false binds 0, so an explicit false clears an earlier request.
  std::optional<std::int64_t> flag;
  if (update.cancel_requested) flag = *update.cancel_requested ? 1 : 0;
  // The other columns have no COALESCE, so a caller that wants to keep a start time or an earlier
  // result must pass it again.
  auto done = conn.execute(
      "UPDATE server_runs SET status=?1, assistant_turn_node_id=?2, result_json=?3, error_json=?4, started_at_ms=?5, "
      "finished_at_ms=?6, cancel_requested=COALESCE(?7,cancel_requested), updated_at_ms=?8 WHERE run_id=?9",
      update.status, update.assistant_turn_node_id, update.result_json, update.error_json, update.started_at_ms,
      update.finished_at_ms, flag, *now, run_id);
  if (!done) return std::unexpected(std::move(done.error()));
  // Returned even when no row matched, so a value here doesn't prove that the run exists.
  return *now;
}

DatabaseResult<std::vector<ServerRun>> list_server_runs(SqliteConnection& conn,
                                                        const std::optional<std::string>& status,
                                                        const std::optional<std::string>& workflow_id,
                                                        const std::optional<std::string>& conversation_id,
                                                        std::uint64_t limit) {
  SqliteQuery query("SELECT " MARNIVOLE_RUN_COLUMNS " FROM server_runs");
  const std::pair<const std::optional<std::string>*, const char*> filters[] = {
      {&status, "status = "}, {&workflow_id, "workflow_id = "}, {&conversation_id, "conversation_id = "}};
  // The test is for presence, not content: an empty string that is given still filters. With no
  // filter given, the query has no condition and covers all runs.
  for (const auto& [value, condition] : filters) {
    if (*value) query.where(condition, **value);
  }
  // Runs created in the same millisecond tie on created_at_ms; the unique run_id settles their
  // order, so the limit cuts at the same place for the same rows.
  query.append(" ORDER BY created_at_ms DESC, run_id DESC LIMIT ");
  query.param(sqlite_limit(limit));
  auto stmt = query.prepare(conn);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_rows(*stmt, server_run_from_row);
}

// Must keep the same ordering as list_server_runs, or the two listings would cut at different runs
// under one limit.
DatabaseResult<std::vector<ServerRunStatus>> list_server_run_statuses(SqliteConnection& conn, std::uint64_t limit) {
  auto stmt = conn.prepare(
      "SELECT run_id, status FROM server_runs ORDER BY created_at_ms DESC, run_id DESC LIMIT ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(sqlite_limit(limit)); !bound) return std::unexpected(std::move(bound.error()));
  return collect_rows(*stmt, [](const SqliteStatement& row) { return read_server_run_status(row); });
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::CreateServerRun& op) {
  return create_server_run(conn_, clock_, op.run);
}

DatabaseResult<std::optional<ServerRun>> SqliteUnitOfWork::run(const store_op::GetServerRun& op) {
  return server_run(conn_, op.run_id);
}

DatabaseResult<std::vector<ServerRun>> SqliteUnitOfWork::run(const store_op::ListServerRuns& op) {
  return list_server_runs(conn_, op.status, op.workflow_id, op.conversation_id, op.limit);
}

// Selects two columns only, so a status poll doesn't fetch the result and error texts.
DatabaseResult<std::optional<ServerRunStatus>> SqliteUnitOfWork::run(const store_op::GetServerRunStatus& op) {
  auto stmt = conn_.prepare("SELECT run_id, status FROM server_runs WHERE run_id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(op.run_id); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*stmt, [](const SqliteStatement& row) { return read_server_run_status(row); });
}

DatabaseResult<std::vector<ServerRunStatus>> SqliteUnitOfWork::run(const store_op::ListServerRunStatuses& op) {
  return list_server_run_statuses(conn_, op.limit);
}

// Drops the written timestamp; callers that need it use update_server_run directly.
DatabaseResult<void> SqliteUnitOfWork::run(const store_op::UpdateServerRun& op) {
  auto updated = update_server_run(conn_, clock_, op.run_id, op.update);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace marnivole
