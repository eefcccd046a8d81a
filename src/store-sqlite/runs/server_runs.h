// Server runs (table server_runs) of the SQLite store, over one connection;
// their append-only event log sits beside it (server_run_events.h).
//
// create: a plain INSERT (a taken run_id is the primary-key `Sqlite` error)
// with no assistant turn, flag 0, no result or error, created = updated =
// now (Unix ms). update: status, assistant turn, result, error, start and
// finish replaced as a whole (absent writes NULL); cancel_requested only
// when given; updated_at_ms = now; an unknown run changes nothing. A result
// or error text that is not one JSON value is refused with InvalidPayload
// before any statement.
//
// Listing: filters in the order status, workflow_id, conversation_id, then
// " ORDER BY created_at_ms DESC, run_id DESC LIMIT ?"; the statuses are the
// unfiltered listing's run_id and status alone. Limits above the i64 range
// bind the i64 maximum.
//
// Thread-safety: runs on the caller's connection.
#ifndef MARNIVOLE_STORE_SQLITE_RUNS_SERVER_RUNS_H_
#define MARNIVOLE_STORE_SQLITE_RUNS_SERVER_RUNS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store_clock.h"
#include "store/recorded_runtime_rules.h"
#include "store/narrow_records.h"
#include "store/run_records.h"

namespace marnivole {


DatabaseResult<std::optional<ServerRun>> server_run(SqliteConnection& conn, std::string_view run_id);
DatabaseResult<void> create_server_run(SqliteConnection& conn, const StoreClock& clock, const ServerRunCreate& run);
// The answer: the updated_at_ms written.
DatabaseResult<std::int64_t> update_server_run(SqliteConnection& conn, const StoreClock& clock,
                                               std::string_view run_id, const ServerRunUpdate& update);
DatabaseResult<std::vector<ServerRun>> list_server_runs(SqliteConnection& conn,
                                                        const std::optional<std::string>& status,
                                                        const std::optional<std::string>& workflow_id,
                                                        const std::optional<std::string>& conversation_id,
                                                        std::uint64_t limit);
DatabaseResult<std::vector<ServerRunStatus>> list_server_run_statuses(SqliteConnection& conn, std::uint64_t limit);

// A limit as SQLite binds it: values above the i64 range become its maximum.
std::int64_t sqlite_limit(std::uint64_t limit);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_RUNS_SERVER_RUNS_H_
