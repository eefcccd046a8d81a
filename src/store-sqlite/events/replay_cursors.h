// Replay cursors of the SQLite store (table replay_cursors) over one
// connection. A cursor without a row reads as last_seq 0; reading never
// creates a row. The legacy set writes any value (updated_at = now in Unix
// seconds, read before any SQL). The strict advance (StrictCursorAdvance on
// the unit of work) is the store's (store/replay_cursor_advance.h) over the
// connection's checkpoint rows (events/checkpoint_rows.h): the checks, then
// the legacy set.
//
// Thread-safety: runs on the caller's connection.
#ifndef MARNIVOLE_STORE_SQLITE_EVENTS_REPLAY_CURSORS_H_
#define MARNIVOLE_STORE_SQLITE_EVENTS_REPLAY_CURSORS_H_

#include <cstdint>
#include <string_view>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store_clock.h"
#include "store/event_records.h"

namespace marnivole {

DatabaseResult<ReplayCursor> replay_cursor(SqliteConnection& conn, std::string_view namespace_name,
                                           std::string_view consumer);
DatabaseResult<ReplayCursor> set_replay_cursor_legacy(SqliteConnection& conn, const StoreClock& clock,
                                                      std::string_view namespace_name, std::string_view consumer,
                                                      std::int64_t last_seq);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_EVENTS_REPLAY_CURSORS_H_
