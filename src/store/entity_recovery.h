// Entity-projection recovery and rebuild, the same in every database store
// (over its CheckpointRows, store/checkpoint_rows.h): the checkpoint is a
// named projection (projection namespace, key) holding an entity
// projection's payload, paired with the replay cursor (namespace, consumer)
// at the payload's last_seq. Both rows change together or not at all.
//
// recover_entity_projection: validate (Store); lock_checkpoint; C := the
// cursor; P := the stored payload (none: the empty projection); P.last_seq
// != C -> Store InvalidEntityEventPayload "recovery projection cursor does
// not match durable replay cursor"; at most batch_limit events after C; L :=
// the latest retained seq; fold; write the checkpoint when events were
// folded or no row existed; abort when asked, even without a write
// ("requested after entity recovery projection write"); strict-advance the
// cursor to P.last_seq unless nothing was written and it already stands
// there; report.
// rebuild_entity_projection: validate; lock_checkpoint; C; every retained
// event; L; fold into the empty projection; always write; abort when asked
// ("requested after entity rebuild projection write"); set the cursor to
// P.last_seq unchecked; report.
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
// Thread-safety: the helpers are pure; the steps use the rows they are given.
#ifndef MARNIVOLE_STORE_ENTITY_RECOVERY_H_
#define MARNIVOLE_STORE_ENTITY_RECOVERY_H_

#include <cstdint>
#include <vector>

#include "store/checkpoint_rows.h"
#include "store/database_error.h"
#include "store/entity_projection.h"
#include "store/event_records.h"

namespace marnivole {

NamedProjectionWrite recovery_projection_write(const EntityProjection& projection, std::int64_t latest);

EntityRecoveryReport recovery_report(const EntityProjection& projection, std::uint64_t processed_count,
                                     std::int64_t prior_cursor, std::int64_t latest);

DatabaseResult<void> fold_raw_events(EntityProjection& projection, std::vector<RawEntityEvent> events,
                                     DatabaseBackend backend);

DatabaseResult<EntityRecoveryReport> recover_entity_projection(CheckpointRows& rows,
                                                               const EntityRecoveryRequest& request);

DatabaseResult<EntityRecoveryReport> rebuild_entity_projection(CheckpointRows& rows,
                                                               const EntityRebuildRequest& request);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_ENTITY_RECOVERY_H_
