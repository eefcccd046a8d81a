// The append-only event log of server runs (table server_run_events) of the
// SQLite store, over one connection.
//
// append: seq is the AUTOINCREMENT row id, unique over all runs;
// created_at_ms is now (Unix ms). A payload that is not one JSON value is
// refused with InvalidPayload before any statement (the recorded-transition
// index would otherwise fail on it, and other event types would store it
// unread). Listing: the events of a run after a seq, ascending, at most
// `limit` (above the i64 range: the i64 maximum) and, for a batch, none
// after the event whose payload brings the bytes read to `max_bytes`; the
// batch of payload fields reads the payloads of its type in place and
// builds only their fields (the bytes counted are theirs). The
// latest seq of a run is 0 when it has no events. The first events of many
// runs and their narrow forms (the last of them, their count by type,
// payload fields in SQL: payload_field_sql.h) are SqliteUnitOfWork
// operations, one statement per run.
//
// Thread-safety: runs on the caller's connection.
#ifndef MARNIVOLE_STORE_SQLITE_RUNS_SERVER_RUN_EVENTS_H_
#define MARNIVOLE_STORE_SQLITE_RUNS_SERVER_RUN_EVENTS_H_

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store_clock.h"
#include "store/run_records.h"

namespace marnivole {

DatabaseResult<ServerRunEvent> append_server_run_event(SqliteConnection& conn, const StoreClock& clock,
                                                       std::string_view run_id, std::string_view event_type,
                                                       std::string payload_json);
// The append without the JSON check, for payloads the store has just
// written itself.
DatabaseResult<ServerRunEvent> insert_server_run_event(SqliteConnection& conn, const StoreClock& clock,
                                                       std::string_view run_id, std::string_view event_type,
                                                       std::string payload_json);
DatabaseResult<std::int64_t> latest_server_run_event_seq(SqliteConnection& conn, std::string_view run_id);
DatabaseResult<std::vector<ServerRunEvent>> list_server_run_events(
    SqliteConnection& conn, std::string_view run_id, std::int64_t after_seq, std::uint64_t limit,
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_RUNS_SERVER_RUN_EVENTS_H_
