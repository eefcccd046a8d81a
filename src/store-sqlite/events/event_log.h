// The entity event log of the SQLite store (table entity_events), over one
// connection: lookup by id, replay, latest retained sequence, and the row
// reader (the envelope conversion is store/raw_event_envelope.h). The append,
// restore and prune operations are SqliteUnitOfWork::run overloads
// (events/event_log.cpp).
//
// Append: the store's (store/event_append.h) without a lock: an event id
// stored in the same namespace answers the stored event (inserted false)
// whatever the new fields; one stored in another namespace is
// EventNamespaceConflict (id, holder, requested); otherwise the next
// namespace sequence, created_at = now in Unix seconds, the payload text
// stored unchecked.
// Restore: empty namespace -> EmptyNamespace; seq < 1 -> NegativeSequence;
// payload not one JSON value -> InvalidPayload; a stored id in the same
// namespace answers inserted false when every field is equal, else
// TransactionAborted "restored event_id {:?} conflicts with stored event";
// in another namespace the conflict error; seq must be the latest retained
// + 1 ("restored event sequence for {:?} must be {}, got {}"); the row is
// inserted and next_seq set to seq + 1 (lowering it after a prune).
// Prune deletes the events above to_seq and answers how many; the counter
// stays.
//
// Thread-safety: runs on the caller's connection.
#ifndef MARNIVOLE_STORE_SQLITE_EVENTS_EVENT_LOG_H_
#define MARNIVOLE_STORE_SQLITE_EVENTS_EVENT_LOG_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store-sqlite/core/connection.h"
#include "store/raw_event_envelope.h"
#include "store/event_records.h"

namespace marnivole {

// Columns namespace, seq, event_id, entity_kind, entity_id, op,
// payload_json, created_at, by position (store/raw_event_row.h).
DatabaseResult<RawEntityEvent> raw_event_from_row(const SqliteStatement& row);
DatabaseResult<std::optional<RawEntityEvent>> event_by_id(SqliteConnection& conn, std::string_view event_id);
// A limit above the i64 range binds the i64 maximum.
DatabaseResult<std::vector<RawEntityEvent>> replay_raw_events(SqliteConnection& conn, std::string_view namespace_name,
                                                              std::int64_t after_seq, std::uint64_t limit);
DatabaseResult<std::int64_t> latest_retained_event_seq(SqliteConnection& conn, std::string_view namespace_name);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_EVENTS_EVENT_LOG_H_
