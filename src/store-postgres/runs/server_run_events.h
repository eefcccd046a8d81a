// Server run events on PostgreSQL: the append-only log of server_run_events
// and the stored transitions in it.
//
//   append            INSERT ... RETURNING seq (the table's BIGSERIAL: one
//                     sequence over all runs, with gaps; concurrent
//                     appenders may commit out of seq order); created_at_ms
//                     is the process clock read before the statement. A
//                     payload that is not one JSON value is refused with
//                     InvalidPayload before any statement. The unique index
//                     on the "transition_id" of recorded-transition payloads
//                     refuses a second event with a stored transition id
//                     (Backend), whatever its run.
//   server_run_events the run's events with seq > after_seq, ascending, at
//                     most `limit` (above the BIGINT range: no bound)
//   server_run_event_batch
//                     the same, and none after the event whose payload
//                     brings the batch's payload bytes to `max_bytes` (a
//                     running sum in the statement), none above
//                     `up_to_seq`, none from the first payload larger than
//                     `max_event_bytes` (a running maximum)
//   measure_server_run_events
//                     the count, last seq and payload sizes of what a batch
//                     read (or a field batch read, with its event type)
//                     would read, from octet_length (no payload read); the
//                     whole ones, of a field read, those it fetches whole
//                     as below for `server_version`
//   server_run_event_field_batch
//                     the same events with the fields of the payloads of
//                     one type (none of another): a payload of at most
//                     max_bytes bytes (any, with `whole`) is fetched whole
//                     and read here, the fields of a larger one are taken
//                     out in SQL (payload_field_sql.h, in the form for
//                     `server_version`), so that no large payload leaves
//                     the server (at some five times the cost of fetching
//                     it whole); the bytes counted, and the payloads
//                     bounded by `max_event_bytes`, are those of that type
//   first_server_run_events
//                     for each id in turn, its events with seq > 0,
//                     ascending, at most `limit`: server_run_events(id, 0,
//                     limit) of every id concatenated, in one statement;
//                     with `last`, only the last `last` of them, chosen on
//                     the (run_id, seq) index before any row is read
//   count_first_server_run_events
//                     how many of those have one of the event types
//   first_server_run_event_fields
//                     the last `last` of those of one event type, with
//                     payload fields taken out in SQL (payload_field_sql.h)
//                     in the form for `server_version` (the unit of work
//                     passes its connection's)
//   latest_server_run_event_seq
//                     the run's greatest seq over events of every type, 0
//                     when it has none
//   recorded_transition_by_id
//                     the recorded-transition event whose payload names the
//                     transition id (over all runs; the condition spells the
//                     unique index's expression so that the index serves
//                     it), read strictly: a payload that is not one
//                     PersistedRecordedTransition is InvalidPayload; the
//                     contract version plays no part
//
// The reads of whole payloads (server_run_events, server_run_event_batch,
// first_server_run_events, recorded_transition_by_id) read a payload larger
// than `slicing`'s bound apart, in slices (payload_slices.h); the tests pass
// small bounds.
//
// Statements run on the connection given and are never committed here.
//
// Thread-safety: the functions use the connection they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_RUNS_SERVER_RUN_EVENTS_H_
#define MARNIVOLE_STORE_POSTGRES_RUNS_SERVER_RUN_EVENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/persisted_transition.h"
#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store-postgres/runs/payload_slices.h"
#include "store/narrow_records.h"
#include "store/run_records.h"
#include "store/store_operations.h"

namespace marnivole {

inline constexpr std::string_view kServerRunEventColumns = "seq,run_id,event_type,payload_json,created_at_ms";

DatabaseResult<ServerRunEvent> append_server_run_event(PgConnection& tx, const Tables& tables, std::string_view run_id,
                                                       std::string_view event_type, std::string payload_json);

// The append without the JSON check, for payloads the store has just
// written itself.
DatabaseResult<ServerRunEvent> insert_server_run_event(PgConnection& tx, const Tables& tables, std::string_view run_id,
                                                       std::string_view event_type, std::string payload_json);

DatabaseResult<std::vector<ServerRunEvent>> server_run_events(PgConnection& client, const Tables& tables,
                                                              std::string_view run_id, std::int64_t after_seq,
                                                              std::uint64_t limit, const PayloadSlicing& slicing = {});

DatabaseResult<std::vector<ServerRunEvent>> server_run_event_batch(PgConnection& client, const Tables& tables,
                                                                   const store_op::ListServerRunEventBatch& op,
                                                                   const PayloadSlicing& slicing = {});
DatabaseResult<ServerRunEventMeasure> measure_server_run_events(PgConnection& client, const Tables& tables,
                                                               const store_op::MeasureServerRunEvents& op,
                                                               int server_version);

DatabaseResult<std::vector<RunEventFields>> server_run_event_field_batch(
    PgConnection& client, const Tables& tables, const store_op::ListServerRunEventFieldBatch& op, int server_version);

DatabaseResult<std::vector<ServerRunEvent>> first_server_run_events(PgConnection& client, const Tables& tables,
                                                                    const std::vector<std::string>& run_ids,
                                                                    std::uint64_t limit,
                                                                    std::optional<std::uint64_t> last = std::nullopt,
                                                                    const PayloadSlicing& slicing = {});

DatabaseResult<std::uint64_t> count_first_server_run_events(PgConnection& client, const Tables& tables,
                                                            const std::vector<std::string>& run_ids,
                                                            std::uint64_t limit,
                                                            const std::vector<std::string>& event_types);

DatabaseResult<std::vector<RunEventFields>> first_server_run_event_fields(
    PgConnection& client, const Tables& tables, const store_op::ListFirstServerRunEventFields& op,
    int server_version);

DatabaseResult<std::int64_t> latest_server_run_event_seq(PgConnection& client, const Tables& tables,
                                                         std::string_view run_id);

// The stored transition and the seq of its event.
using StoredTransition = std::pair<PersistedRecordedTransition, std::int64_t>;
DatabaseResult<std::optional<StoredTransition>> recorded_transition_by_id(PgConnection& client, const Tables& tables,
                                                                          std::string_view transition_id,
                                                                          const PayloadSlicing& slicing = {});

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_RUNS_SERVER_RUN_EVENTS_H_
