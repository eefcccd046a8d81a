// The strict advance of a replay cursor, the same in every database store,
// over the store's ReplayCursorRows.
//
// strict_advance_replay_cursor(rows, namespace, consumer, target), in this
// order: lock_cursor; latest := the latest retained event seq of the
// namespace; target > latest: Store CursorOutOfRange(target, latest), before
// the cursor is read; current := the stored cursor (0 without a row); target
// < current: Store CursorRegresses(current, target); else the cursor is
// set (set_cursor's answer), also when target equals current. A refusal writes nothing and sends no failing statement, so the
// caller's transaction stays usable. Errors are of rows.backend().
//
// ReplayCursorRows: what a backend offers the advance. Every call runs inside
// the caller's transaction. lock_cursor is the backend's way of ordering
// advances of one cursor (PostgreSQL: the advisory lock on the cursor key,
// held until the transaction ends); SQLite, whose store lock already makes
// each writer one step, does nothing.
//
// Thread-safety: the step uses the rows it is given; one ReplayCursorRows
// belongs to the unit of work that made it.
#ifndef MARNIVOLE_STORE_REPLAY_CURSOR_ADVANCE_H_
#define MARNIVOLE_STORE_REPLAY_CURSOR_ADVANCE_H_

#include <cstdint>
#include <string_view>

#include "store/database_error.h"
#include "store/event_records.h"

namespace marnivole {

class ReplayCursorRows {
 public:
  virtual ~ReplayCursorRows() = default;

  virtual DatabaseBackend backend() const noexcept = 0;
  virtual DatabaseResult<void> lock_cursor(std::string_view namespace_name, std::string_view consumer) = 0;
  virtual DatabaseResult<std::int64_t> latest_retained_seq(std::string_view namespace_name) = 0;
  // The stored cursor (last_seq 0 when there is no row).
  virtual DatabaseResult<ReplayCursor> cursor(std::string_view namespace_name, std::string_view consumer) = 0;
  // The cursor is set to last_seq unchecked; answers it.
  virtual DatabaseResult<ReplayCursor> set_cursor(std::string_view namespace_name, std::string_view consumer,
                                                  std::int64_t last_seq) = 0;
};

DatabaseResult<ReplayCursor> strict_advance_replay_cursor(ReplayCursorRows& rows, std::string_view namespace_name,
                                                          std::string_view consumer, std::int64_t last_seq);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_REPLAY_CURSOR_ADVANCE_H_
