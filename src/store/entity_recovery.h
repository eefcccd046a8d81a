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
// Thread-safety: pure.
#ifndef MARNIVOLE_STORE_ENTITY_RECOVERY_H_
#define MARNIVOLE_STORE_ENTITY_RECOVERY_H_

#include <cstdint>

#include "store/entity_projection.h"
#include "store/event_records.h"

namespace marnivole {

NamedProjectionWrite recovery_projection_write(const EntityProjection& projection, std::int64_t latest);

EntityRecoveryReport recovery_report(const EntityProjection& projection, std::uint64_t processed_count,
                                     std::int64_t prior_cursor, std::int64_t latest);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_ENTITY_RECOVERY_H_
