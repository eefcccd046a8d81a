// The idempotent append of an entity event, the same in every database
// store, over the store's EventLogRows.
//
// recorded_event_in_namespace(rows, namespace, event_id): lock_event_id;
// the event stored under the id in whichever namespace holds it; stored in
// another namespace: EventNamespaceConflict(event id, holder, requested);
// else that event, or none.
//
// append_raw_event(rows, namespace, event): recorded_event_in_namespace;
// stored: that event, inserted false (nothing else is compared, nothing
// written); else allocate_seq, then insert_event, inserted true.
// Idempotency lasts while the row exists: a pruned event id is free again.
// Neither checks the namespace itself. Errors are of rows.backend().
//
// EventLogRows: what a backend offers the append. Every call runs inside
// the caller's transaction. lock_event_id is the backend's way of ordering
// appends of one event id (PostgreSQL: the class-0 advisory lock on the id,
// held until the transaction ends); SQLite, whose store lock already makes
// each writer one step, does nothing.
//
// Thread-safety: the steps use the rows they are given; one EventLogRows
// belongs to the unit of work that made it.
#ifndef MARNIVOLE_STORE_EVENT_APPEND_H_
#define MARNIVOLE_STORE_EVENT_APPEND_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/database_error.h"
#include "store/event_records.h"

namespace marnivole {

// An event to append; the namespace travels beside it. Views: the texts
// must outlive the call.
struct NewRawEntityEvent {
  std::string_view event_id;
  std::string_view entity_kind;
  std::string_view entity_id;
  std::string_view op;
  std::string_view payload_json;  // stored as given, never parsed
};

class EventLogRows {
 public:
  virtual ~EventLogRows() = default;

  virtual DatabaseBackend backend() const noexcept = 0;
  virtual DatabaseResult<void> lock_event_id(std::string_view event_id) = 0;
  // The event stored under event_id, in whichever namespace holds it.
  virtual DatabaseResult<std::optional<RawEntityEvent>> event_by_id(std::string_view event_id) = 0;
  // The namespace's next event sequence.
  virtual DatabaseResult<std::int64_t> allocate_seq(std::string_view namespace_name) = 0;
  // Inserts the event at seq; answers it as stored.
  virtual DatabaseResult<RawEntityEvent> insert_event(std::string_view namespace_name, std::int64_t seq,
                                                      const NewRawEntityEvent& event) = 0;
};

DatabaseResult<std::optional<RawEntityEvent>> recorded_event_in_namespace(EventLogRows& rows,
                                                                          std::string_view namespace_name,
                                                                          std::string_view event_id);

DatabaseResult<AppendedRawEvent> append_raw_event(EventLogRows& rows, std::string_view namespace_name,
                                                  const NewRawEntityEvent& event);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_EVENT_APPEND_H_
