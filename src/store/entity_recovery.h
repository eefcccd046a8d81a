// What an entity-projection recovery or rebuild writes and reports, the same
// in both database stores.
//
// recovery_projection_write(P, latest): the checkpoint row of projection P:
// payload P.payload(), last_authoritative_seq = latest (the latest retained
// event sequence the call read), last_materialized_seq = P.last_seq, schema
// version 1, status "ready".
//
// recovery_report(P, processed, prior, latest): processed_count, prior_cursor
// and latest_authoritative_seq as given, new_cursor = P.last_seq, caught_up =
// new_cursor >= latest (signed), and P's canonical payload and digest.
//
// fold_raw_events(P, events, backend): each stored event, in the given
// order, made an envelope (raw_to_entity_event) and folded into P; the first
// failure ends it: a payload that is not JSON as InvalidPayload, a fold
// refusal as Store carrying the fold's StoreError, both of `backend`.
//
// Thread-safety: pure.
#ifndef MARNIVOLE_STORE_ENTITY_RECOVERY_H_
#define MARNIVOLE_STORE_ENTITY_RECOVERY_H_

#include <cstdint>
#include <vector>

#include "store/entity_projection.h"
#include "store/database_error.h"
#include "store/event_records.h"

namespace marnivole {

NamedProjectionWrite recovery_projection_write(const EntityProjection& projection, std::int64_t latest);

EntityRecoveryReport recovery_report(const EntityProjection& projection, std::uint64_t processed_count,
                                     std::int64_t prior_cursor, std::int64_t latest);

DatabaseResult<void> fold_raw_events(EntityProjection& projection, std::vector<RawEntityEvent> events,
                                     DatabaseBackend backend);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_ENTITY_RECOVERY_H_
