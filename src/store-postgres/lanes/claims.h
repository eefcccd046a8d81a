// Claiming lane messages on PostgreSQL: a worker takes up to `limit`
// messages of one inbox, in lane order, under a lease of its own.
//
// A message is claimable at the moment of the claim when
//   - its status is "pending" and available_at <= the Unix second of NOW()
//     (EXTRACT(EPOCH FROM NOW())::BIGINT, rounded), or
//   - its status is "claimed", lease_until is set and lease_until < NOW()
//     (a lease that ran out is taken over; one ending exactly at NOW() is
//     not, and a claimed row without a lease never is: the orphaned-claim
//     repair gives that one back).
// NOW() is the start of the enclosing transaction.
//
// One statement does the whole claim: a sub-select picks the claimable rows
// of the inbox that pass the optional run_id, msg_type, recipient_id and
// message_ids conditions, in lane order (seq, created_at, message_id
// compared byte by byte), takes the first `limit` of them with FOR UPDATE
// SKIP LOCKED, and the UPDATE around it marks them "claimed" by claimed_by
// with lease_until = NOW() + lease_seconds. Only rows claimable now count
// towards the limit, so a head message that is not yet available or still
// leased never hides the claimable ones behind it. The sub-select walks the
// inbox's open messages (idx_lane_messages_open), or a named run's alone
// (idx_lane_messages_open_run), from the front in lane order and stops at the
// limit, so the cost grows neither with the inbox's settled history nor with
// the number of open messages behind the ones taken, nor with other runs'. A
// byte budget (run_records.h) is a running sum over the rows picked: the
// rows it leaves out stay locked, untouched, until the transaction ends.
// Rows that another transaction holds locked are passed over, not waited
// for, so concurrent claimers take disjoint messages. retry_count, the error,
// the payload and the links are kept, also on a take-over. A claimer cannot
// extend its own running lease this way.
//
// The answer is the claimed rows as the UPDATE left them, sorted into lane
// order; it may be shorter than `limit`, and empty. `limit` 0 sends nothing.
// Nothing is validated: an empty namespace, inbox or claimer is bound like
// any other text; lease_seconds is not clamped (a value outside PostgreSQL's
// interval or timestamp range fails with Backend, a negative one sets a lease
// that has already run out). The claimed rows stay locked until the
// transaction ends.
//
// Thread-safety: the function uses the transaction it is given.
#ifndef MARNIVOLE_STORE_POSTGRES_LANES_CLAIMS_H_
#define MARNIVOLE_STORE_POSTGRES_LANES_CLAIMS_H_

#include <string>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/query.h"
#include "store-postgres/core/tables.h"
#include "store/run_records.h"

namespace marnivole {

// Claims on the open transaction tx (never committed here).
DatabaseResult<std::vector<ProjectedLaneMessage>> claim_projected_lane_messages_filtered(
    PgConnection& tx, const Tables& tables, const LaneMessageClaimFilter& filter);
// The one statement of that claim (limit above 0).
PgQuery lane_claim_statement(const Tables& tables, const LaneMessageClaimFilter& filter);

// The lane order: seq, then created_at, then message_id byte by byte.
bool lane_order_less(const ProjectedLaneMessage& a, const ProjectedLaneMessage& b) noexcept;

// The texts as one PostgreSQL array literal ({"a","b\"c"}), each element
// quoted, with backslash and double quote escaped.
std::string text_array_literal(const std::vector<std::string>& texts);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_LANES_CLAIMS_H_
