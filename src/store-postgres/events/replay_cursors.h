// Replay cursors on PostgreSQL: the position of one consumer in one
// namespace's event log, one row of replay_cursors per (namespace,
// consumer); a consumer without a row is at 0.
//
// Free functions over a connection and the store's Tables (no check of the
// namespace; values always travel as parameters):
//   replay_cursor             the stored position (0 without a row)
//   set_replay_cursor_legacy  upsert of any value, no check, no lock; the
//                             written row is not read back
//
// The strict advance (StrictCursorAdvance on the unit of work) is the
// store's (store/replay_cursor_advance.h) over the transaction's checkpoint
// rows (events/checkpoint_rows.h), whose cursor lock is held until the
// transaction ends: committed strict advances of one cursor never move it
// backwards.
//
// Thread-safety: the functions use the connection they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_EVENTS_REPLAY_CURSORS_H_
#define MARNIVOLE_STORE_POSTGRES_EVENTS_REPLAY_CURSORS_H_

#include <cstdint>
#include <string_view>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store/event_records.h"

namespace marnivole {

DatabaseResult<ReplayCursor> replay_cursor(PgConnection& conn, const Tables& tables, std::string_view namespace_name,
                                           std::string_view consumer);

DatabaseResult<ReplayCursor> set_replay_cursor_legacy(PgConnection& tx, const Tables& tables,
                                                      std::string_view namespace_name, std::string_view consumer,
                                                      std::int64_t last_seq);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_EVENTS_REPLAY_CURSORS_H_
