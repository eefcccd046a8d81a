// StoreClock: the wall clock that stamps the SQLite store's rows, replaceable
// for tests (lease boundaries, time columns).
//
// unix_epoch_millis: whole seconds since 1970-01-01T00:00:00Z times 1000
// plus the sub-second nanoseconds divided by 1,000,000 (truncated);
// unix_epoch_seconds: the whole seconds. A reading before 1970 is the
// operation's `Sqlite` error "system clock precedes Unix epoch"
// (milliseconds) or "system clock is before Unix epoch" (seconds); the
// operation then rolls back like after any other error.
//
// Thread-safety: a StoreClock is called from any thread that runs a store
// operation; the function it holds must allow that.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_STORE_CLOCK_H_
#define MARNIVOLE_STORE_SQLITE_CORE_STORE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "store/database_error.h"

namespace marnivole {

class StoreClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The system clock.
  StoreClock() = default;
  explicit StoreClock(std::function<TimePoint()> now) : now_(std::move(now)) {}

  TimePoint now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

  DatabaseResult<std::int64_t> unix_epoch_millis() const;
  DatabaseResult<std::int64_t> unix_epoch_seconds() const;

 private:
  std::function<TimePoint()> now_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_CORE_STORE_CLOCK_H_
