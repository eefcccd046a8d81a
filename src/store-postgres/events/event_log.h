// The entity event log on PostgreSQL: row reading, lookup by event id, the
// idempotent append, replay, the latest retained sequence and pruning.
//
// Free functions over a connection (an open transaction, or a pooled
// connection for the reads) and the store's Tables; they make no check of
// their own on the namespace. The unit-of-work operations (RawAppend,
// ExclusiveRawReplay, LatestRetainedEventSeq, PruneEntityEventsAfter) refuse
// an empty namespace without a statement and then call these; the store
// forms refuse it before taking a connection (PostgresStore::run).
//
// The append, on the caller's transaction, is the store's
// (store/event_append.h): its lock the class-0 advisory lock on the event id
// alone (core/advisory_lock.h), its sequence allocate_event_seq
// (events/event_sequence.h), its insert one INSERT ... RETURNING; created_at
// is the column default NOW(), the transaction's start time, so the events
// of one transaction share it.
//
// Rows are read by position from the select list
//   namespace, seq, event_id, entity_kind, entity_id, op, payload_json, created_at::TEXT
// (created_at is the server's text, passed through: StoreTime::text). The
// first column that cannot be read fails the row (and the whole replay
// page) with Backend.
//
// Thread-safety: the functions use the connection they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_EVENTS_EVENT_LOG_H_
#define MARNIVOLE_STORE_POSTGRES_EVENTS_EVENT_LOG_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store/event_append.h"
#include "store/raw_event_envelope.h"
#include "store/event_records.h"

namespace marnivole {

// One row of the event select list (store/raw_event_row.h).
DatabaseResult<RawEntityEvent> raw_event_from_row(const PgRow& row);

// The event stored under event_id, in whichever namespace holds it.
DatabaseResult<std::optional<RawEntityEvent>> event_by_id(PgConnection& tx, const Tables& tables,
                                                          std::string_view event_id);

// recorded_event_in_namespace (store/event_append.h) on the transaction: the
// class-0 lock on event_id, then the event when this namespace holds it,
// none when no namespace does, and EventNamespaceConflict when another one
// does.
DatabaseResult<std::optional<RawEntityEvent>> lock_recorded_event(PgConnection& tx, const Tables& tables,
                                                                  std::string_view namespace_name,
                                                                  std::string_view event_id);

DatabaseResult<AppendedRawEvent> append_raw_entity_event(PgConnection& tx, const Tables& tables,
                                                         std::string_view namespace_name,
                                                         const NewRawEntityEvent& event);

// Events of the namespace with seq > after_seq, ascending, at most limit (a
// limit above the i64 range binds as the i64 maximum).
DatabaseResult<std::vector<RawEntityEvent>> replay_raw_events(PgConnection& conn, const Tables& tables,
                                                              std::string_view namespace_name,
                                                              std::int64_t after_seq, std::uint64_t limit);

// The greatest seq still stored in the namespace, 0 for none.
DatabaseResult<std::int64_t> latest_retained_event_seq(PgConnection& conn, const Tables& tables,
                                                       std::string_view namespace_name);

// Deletes the namespace's events with seq > to_seq; the deleted count. The
// namespace's sequence counter is left alone.
DatabaseResult<std::uint64_t> prune_entity_events_after(PgConnection& tx, const Tables& tables,
                                                        std::string_view namespace_name, std::int64_t to_seq);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_EVENTS_EVENT_LOG_H_
