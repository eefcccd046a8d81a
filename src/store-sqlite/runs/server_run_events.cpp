#include "store-sqlite/runs/server_run_events.h"

#include <algorithm>
#include <iterator>

#include "store-sqlite/core/query.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/runs/server_runs.h"
#include "store/json_text_check.h"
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

DatabaseResult<std::vector<ServerRunEvent>> list_server_run_events(SqliteConnection& conn, std::string_view run_id,
                                                                   std::int64_t after_seq, std::uint64_t limit,
                                                                   std::uint64_t max_bytes) {
  auto stmt = conn.prepare(
      "SELECT seq, run_id, event_type, payload_json, created_at_ms FROM server_run_events WHERE run_id = ?1 AND seq > "
      "?2 ORDER BY seq ASC LIMIT ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(run_id, after_seq, sqlite_limit(limit)); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // The rows are stepped one by one, so the bytes bound stops the read
  // itself: no row after it is read.
  std::vector<ServerRunEvent> events;
  std::uint64_t bytes = 0;
  while (bytes < std::max<std::uint64_t>(max_bytes, 1)) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto event = server_run_event_from_row(*stmt);
    if (!event) return std::unexpected(std::move(event.error()));
    bytes += event->payload_json.size();
    events.push_back(std::move(*event));
  }
  return events;
}

DatabaseResult<ServerRunEvent> SqliteUnitOfWork::run(const store_op::AppendServerRunEvent& op) {
  return append_server_run_event(conn_, clock_, op.run_id, op.event_type, op.payload_json);
}

DatabaseResult<std::vector<ServerRunEvent>> SqliteUnitOfWork::run(const store_op::ListServerRunEvents& op) {
  return list_server_run_events(conn_, op.run_id, op.after_seq, op.limit);
}

DatabaseResult<std::vector<ServerRunEvent>> SqliteUnitOfWork::run(const store_op::ListServerRunEventBatch& op) {
  return list_server_run_events(conn_, op.run_id, op.after_seq, op.limit, op.max_bytes);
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
