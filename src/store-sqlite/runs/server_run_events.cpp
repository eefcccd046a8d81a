#include "store-sqlite/runs/server_run_events.h"

#include <iterator>

#include "store-sqlite/core/query.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/runs/server_runs.h"
#include "store/json_text_check.h"
#include "store/recorded_runtime_rules.h"
#include "store/server_run_event_row.h"

namespace marnivole {
namespace {

DatabaseResult<ServerRunEvent> server_run_event_from_row(const SqliteStatement& row) {
  return read_server_run_event(row);
}

}  // namespace

DatabaseResult<ServerRunEvent> append_server_run_event(SqliteConnection& conn, const StoreClock& clock,
                                                       std::string_view run_id, std::string_view event_type,
                                                       std::string payload_json) {
  if (auto valid = require_json_text(payload_json, DatabaseBackend::kSqlite); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return insert_server_run_event(conn, clock, run_id, event_type, std::move(payload_json));
}

DatabaseResult<ServerRunEvent> insert_server_run_event(SqliteConnection& conn, const StoreClock& clock,
                                                       std::string_view run_id, std::string_view event_type,
                                                       std::string payload_json) {
  auto now = clock.unix_epoch_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  auto seq = conn.query_int64(
      "INSERT INTO server_run_events(run_id, event_type, payload_json, created_at_ms) VALUES (?1, ?2, ?3, ?4) "
      "RETURNING seq",
      run_id, event_type, payload_json, *now);
  if (!seq) return std::unexpected(std::move(seq.error()));
  if (!*seq) return std::unexpected(sqlite_engine_error(std::string(kQueryReturnedNoRows)));
  return ServerRunEvent{**seq, std::string(run_id), std::string(event_type), std::move(payload_json), *now};
}

DatabaseResult<std::int64_t> latest_server_run_event_seq(SqliteConnection& conn, std::string_view run_id) {
  return conn.query_required_int64("SELECT COALESCE(MAX(seq), 0) FROM server_run_events WHERE run_id = ?1", run_id);
}

namespace {

// The run's events after a seq, ascending, at most `limit`, each handed to
// `visit` until it answers false.
template <class Visit>
DatabaseResult<void> visit_server_run_events(SqliteConnection& conn, std::string_view run_id, std::int64_t after_seq,
                                             std::uint64_t limit, Visit&& visit) {
  auto stmt = conn.prepare(
      "SELECT seq, run_id, event_type, payload_json, created_at_ms FROM server_run_events WHERE run_id = ?1 AND seq > "
      "?2 ORDER BY seq ASC LIMIT ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(run_id, after_seq, sqlite_limit(limit)); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto event = server_run_event_from_row(*stmt);
    if (!event) return std::unexpected(std::move(event.error()));
    if (!visit(std::move(*event))) return {};
  }
}

}  // namespace

DatabaseResult<std::vector<ServerRunEvent>> list_server_run_events(SqliteConnection& conn, std::string_view run_id,
                                                                   std::int64_t after_seq, std::uint64_t limit) {
  std::vector<ServerRunEvent> events;
  auto listed = visit_server_run_events(conn, run_id, after_seq, limit, [&](ServerRunEvent event) {
    events.push_back(std::move(event));
    return true;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return events;
}

DatabaseResult<ServerRunEvent> SqliteUnitOfWork::run(const store_op::AppendServerRunEvent& op) {
  return append_server_run_event(conn_, clock_, op.run_id, op.event_type, op.payload_json);
}

DatabaseResult<std::vector<ServerRunEvent>> SqliteUnitOfWork::run(const store_op::ListServerRunEvents& op) {
  return list_server_run_events(conn_, op.run_id, op.after_seq, op.limit);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::VisitServerRunEvents& op) {
  return visit_server_run_events(conn_, op.run_id, op.after_seq, op.limit,
                                 [&](const ServerRunEvent& event) { return op.visit(event); });
}

// The bound is the seq of the run's limit-th event (none: every event). The
// type test comes first, in a CASE, so that no other event's payload is
// read as JSON; the type is written into the statement (see
// runs/run_rows.h).
DatabaseResult<store_op::RecordedStepEventSeqs> SqliteUnitOfWork::run(const store_op::ListRecordedStepEventSeqs& op) {
  static_assert(kRecordedTransitionEventType == "workflow.recorded_transition.v1");
  store_op::RecordedStepEventSeqs found;
  if (op.limit == 0) return found;
  auto stmt = conn_.prepare(
      "SELECT seq FROM server_run_events WHERE run_id = ?1 AND seq > 0 AND seq <= COALESCE((SELECT seq FROM "
      "server_run_events WHERE run_id = ?1 AND seq > 0 ORDER BY seq ASC LIMIT 1 OFFSET ?3), 9223372036854775807) "
      "AND CASE WHEN event_type = 'workflow.recorded_transition.v1' THEN json_extract(payload_json, "
      "'$.reduced.state.last_step_seq') = ?2 ELSE 0 END ORDER BY seq ASC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(op.run_id, op.step_seq, sqlite_limit(op.limit - 1)); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto seq = stmt->int64(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    found.seqs.push_back(*seq);
  }
  if (found.seqs.empty()) return found;
  auto before = conn_.query_required_int64(
      "SELECT count(*) FROM server_run_events WHERE run_id = ?1 AND seq > 0 AND seq < ?2", op.run_id,
      found.seqs.front());
  if (!before) return std::unexpected(std::move(before.error()));
  found.events_before = static_cast<std::uint64_t>(*before);
  return found;
}

// One statement per run: SQLite has no round trip to save, and the cached
// statement seeks the (run_id, seq) index directly. One statement for all
// runs measured slower here: its ORDER BY sorts every row it answers.
DatabaseResult<std::vector<ServerRunEvent>> SqliteUnitOfWork::run(const store_op::ListFirstServerRunEvents& op) {
  std::vector<ServerRunEvent> events;
  for (const std::string& run_id : op.run_ids) {
    auto some = list_server_run_events(conn_, run_id, 0, op.limit);
    if (!some) return some;
    events.insert(events.end(), std::make_move_iterator(some->begin()), std::make_move_iterator(some->end()));
  }
  return events;
}

}  // namespace marnivole
