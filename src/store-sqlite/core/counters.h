// Sequence statements of the SQLite store over one connection (the bodies of
// the global, user and scoped sequence operations; the event sequence of a
// namespace is events/event_sequence.h). A key without a row reads as 0 and
// starts at 1; nothing here validates keys (the empty text is an ordinary
// key).
//
// Thread-safety: runs on the caller's connection, inside its transaction.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_COUNTERS_H_
#define MARNIVOLE_STORE_SQLITE_CORE_COUNTERS_H_

#include <cstdint>
#include <limits>
#include <string_view>

#include "store-sqlite/core/connection.h"

namespace marnivole {

DatabaseResult<std::int64_t> current_global_seq(SqliteConnection& conn);
// A missing global_seq row is `Sqlite` "Query returned no rows".
DatabaseResult<std::int64_t> next_global_seq(SqliteConnection& conn);
DatabaseResult<std::int64_t> current_user_seq(SqliteConnection& conn, std::string_view user_id);
DatabaseResult<std::int64_t> next_user_seq(SqliteConnection& conn, std::string_view user_id);
// A negative value is NegativeSequence; 0 and values below the current one
// are accepted.
DatabaseResult<void> set_user_seq(SqliteConnection& conn, std::string_view user_id, std::int64_t value);
// The largest value a counter holds: its next allocation fails.
inline constexpr std::int64_t kCounterLimit = std::numeric_limits<std::int64_t>::max();
// The failure of an allocation past kCounterLimit: `Sqlite` "integer
// overflow".
DatabaseError counter_overflow_error();

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_CORE_COUNTERS_H_
