// Claiming lane messages on the SQLite store: a worker takes up to `limit`
// messages of one inbox, in claim order, under a lease of its own.
//
// Claims select in SQL with the same filters and the same total order the
// lane rules describe in memory (seq, created_at, message_id); a claim walks
// the open messages of its inbox in that order (idx_lane_messages_open) and
// stops at its limit, so its cost grows neither with the settled history nor
// with the open messages behind the ones it takes. Claimable at now:
// "pending" with available_at <= now, or "claimed" with a lease and
// lease_until < now.
//
// A byte budget (run_records.h) stops the walk at the message that reaches
// it; the rows after it are not read.
//
// now is whole Unix seconds from the store clock, read once per claim (not
// at all for a limit of 0); now + lease_seconds saturates at the i64 bounds
// (a non-positive lease is kept).
//
// Thread-safety: runs on the caller's connection inside its write
// transaction.
#ifndef MARNIVOLE_STORE_SQLITE_LANES_CLAIMS_H_
#define MARNIVOLE_STORE_SQLITE_LANES_CLAIMS_H_

#include <cstdint>
#include <vector>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/query.h"
#include "store-sqlite/core/store_clock.h"
#include "store/run_records.h"

namespace marnivole {

DatabaseResult<std::vector<ProjectedLaneMessage>> claim_projected_lane_messages_filtered(
    SqliteConnection& conn, const StoreClock& clock, const LaneMessageClaimFilter& filter);
// The SELECT of a claim with this filter's optional conditions at time now
// (Unix seconds), its parameters bound on prepare.
SqliteQuery lane_claim_query(const LaneMessageClaimFilter& filter, std::int64_t now);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_LANES_CLAIMS_H_
