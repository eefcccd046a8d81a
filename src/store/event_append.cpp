/*
 * An append here is a lookup followed, only when nothing is found, by a sequence allocation and an
 * insert, all through the caller's EventLogRows. The first step that fails ends the call and its
 * error is handed back unchanged.
 */
#include "store/event_append.h"

#include <string>
#include <utility>

namespace marnivole {

DatabaseResult<std::optional<RawEntityEvent>> recorded_event_in_namespace(EventLogRows& rows,
                                                                          std::string_view namespace_name,
                                                                          std::string_view event_id) {
  // Reading before locking would let two appends of one id both find nothing and both go on to
  // insert.
  if (auto locked = rows.lock_event_id(event_id); !locked) return std::unexpected(std::move(locked.error()));
  auto stored = rows.event_by_id(event_id);
  if (!stored) return stored;
  if (*stored && (*stored)->namespace_name != namespace_name) {
    return std::unexpected(DatabaseError(
        rows.backend(), DatabaseError::EventNamespaceConflict{std::string(event_id), std::move((*stored)->namespace_name),
                                                              std::string(namespace_name)}));
  }
  return stored;
}

DatabaseResult<AppendedRawEvent> append_raw_event(EventLogRows& rows, std::string_view namespace_name,
                                                  const NewRawEntityEvent& event) {
  auto stored = recorded_event_in_namespace(rows, namespace_name, event.event_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // One star reaches the optional, two the event. Returning here means a repeated id uses up no
  // sequence number.
  if (*stored) return AppendedRawEvent{std::move(**stored), false};
  auto seq = rows.allocate_seq(namespace_name);
  if (!seq) return std::unexpected(std::move(seq.error()));
  auto inserted = rows.insert_event(namespace_name, *seq, event);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return AppendedRawEvent{std::move(*inserted), true};
}

}  // namespace marnivole
