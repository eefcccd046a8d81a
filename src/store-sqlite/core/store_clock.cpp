/*
 * Turns a clock reading into whole milliseconds or seconds since 1970, or an error for earlier
 * readings.
 */
#include "store-sqlite/core/store_clock.h"

#include "store-sqlite/core/error.h"

namespace marnivole {

DatabaseResult<std::int64_t> StoreClock::unix_epoch_millis() const {
  const auto since = now().time_since_epoch();
  if (since < TimePoint::duration::zero()) return std::unexpected(sqlite_engine_error("system clock precedes Unix epoch"));
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

DatabaseResult<std::int64_t> StoreClock::unix_epoch_seconds() const {
  const auto since = now().time_since_epoch();
  // Tested before the cast, which truncates toward zero: a reading of -1 ms would otherwise come
  // out as 0 seconds.
  if (since < TimePoint::duration::zero()) return std::unexpected(sqlite_engine_error("system clock is before Unix epoch"));
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace marnivole
