/*
 * Moves a replay cursor forward within the retained events, refusing a target beyond the log or
 * behind the stored position.
 */
#include "store/replay_cursor_advance.h"

#include <utility>

namespace marnivole {

DatabaseResult<ReplayCursor> strict_advance_replay_cursor(ReplayCursorRows& rows, std::string_view namespace_name,
                                                          std::string_view consumer, std::int64_t last_seq) {
  // Locking precedes both reads, so where the backend really locks, no other advance of this
  // cursor can slip in between the comparisons and the write.
  if (auto locked = rows.lock_cursor(namespace_name, consumer); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  auto latest = rows.latest_retained_seq(namespace_name);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (last_seq > *latest) {
    return std::unexpected(
        DatabaseError(rows.backend(), DatabaseError::Store{StoreError::CursorOutOfRange(last_seq, *latest)}));
  }
  auto current = rows.cursor(namespace_name, consumer);
  // The failed result already has the return type, so it is passed on unchanged.
  if (!current) return current;
  if (last_seq < current->last_seq) {
    return std::unexpected(DatabaseError(
        rows.backend(), DatabaseError::Store{StoreError::CursorRegresses(current->last_seq, last_seq)}));
  }
  return rows.set_cursor(namespace_name, consumer, last_seq);
}

}  // namespace marnivole
