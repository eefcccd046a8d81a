// The event sequence of each namespace on the SQLite store: events of a
// namespace are numbered 1, 2, 3, ... by one row of namespace_seq, drawn
// inside the caller's transaction by one upsert. A namespace without a row
// starts at 1; nothing validates it (the empty text is an ordinary
// namespace).
//
// Thread-safety: runs on the caller's connection, inside its transaction.
#ifndef MARNIVOLE_STORE_SQLITE_EVENTS_EVENT_SEQUENCE_H_
#define MARNIVOLE_STORE_SQLITE_EVENTS_EVENT_SEQUENCE_H_

#include <cstdint>
#include <string_view>

#include "store-sqlite/core/connection.h"

namespace marnivole {

// The next event sequence of a namespace (1 for a new one).
DatabaseResult<std::int64_t> alloc_event_seq(SqliteConnection& conn, std::string_view namespace_name);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_EVENTS_EVENT_SEQUENCE_H_
