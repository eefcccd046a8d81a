// POST /internal/runtime/claim: workers lease the messages of the runtime
// lane (namespace "workflow", inbox "workflow-runtime"); the first claim of
// a run's "workflow.run.execute" message records the run's start.
//
// claim_runtime_work_in(uow, claimed_by, limit, lease_seconds, run_id,
// answer_bytes), on the caller's write transaction (the endpoint's one
// transaction: the first error rolls the whole claim back, leases included):
//   1. lease up to `limit` claimable messages with the shared lane claim
//      (pending and due, or claimed with a lease that ran out; lease order
//      seq, created_at, message_id), only the run's when run_id is given (""
//      is a run id too), and no more than fit in answer_bytes: each message
//      counts its payload and ids (lane_claim_bytes, store/run_records.h),
//      its claimant and kClaimItemOverheadBytes, and the lease stops after
//      the message whose count takes the work handed out to answer_bytes or
//      beyond (the first is leased however large); the messages after it
//      are not touched, so the next claim takes them at once;
//   2. for each leased message, in lease order:
//      a. the payload read as JSON ("{}" when absent);
//      b. the run id, "" when the message has none; c. the run row;
//      d. a run with a cancel request: the message becomes "cancelled"
//         (claim cleared), no item; it counts against `limit`;
//      e. "workflow.run.execute" whose "runtime_started" is not true: the
//         start transition (runtime_start.h) is recorded and the item's
//         expected_event_seq is its event seq;
//      f. any other message: the payload's "expected_event_seq", an i64
//         JSON integer (negative passes);
//      g. the payload stamped: "expected_event_seq" set, and for an execute
//         message "runtime_started": true (a key present is replaced in its
//         place, a new one appended), then written back compact (exactly one
//         row);
//      h. the item (runtime_claimed_work.h).
//   Poison messages: a payload that is not JSON (a), an execute payload
//   whose start the reducer refuses on the payload's own values (e, read by
//   reduced_runtime_start: the reader with which run submission refuses
//   such bodies) or whose start the store refuses to record for what it
//   holds or names (e, refuses_transition in store/recorded_runtime_rules.h:
//   its id "start-{run}" recorded already with another payload, a stored
//   record under that id that does not read, a run row of another workflow
//   or conversation, an expected_event_seq the run has moved past, no user
//   turn for a run without a row, or the database's refusal of a text, an
//   escape or an index row it cannot hold; the recording runs under a
//   savepoint that undoes it), or a message without a usable
//   expected_event_seq (f) can never be handed out, and would fail every
//   later claim of the shared inbox. Such a message is dead-lettered in this
//   transaction (status "dead-letter", claim cleared, error_json {"reason":
//   the display text of the store error: the conflict, the unreadable
//   payload, the refused start as an invalid recorded runtime transition, or
//   the database's refusal})
//   and the claim leases one more message in its place; the answer lists
//   only the work handed out. The operator views list the dead letter and
//   their replay brings it back (to be set aside again by the next claim).
//   Any other failure (the database's own: a lost connection, a
//   serialization conflict) fails the claim.
//
// runtime_claim_effect(store, request, max_lease_seconds): the endpoint, in
// this order: the worker role (worker_check.h, 403); the body as a
// RuntimeClaimRequest (422 with the reader's message); claimed_by blank
// after trimming, limit 0 or a lease_seconds given <= 0: 422 "claimed_by,
// positive limit, and positive lease_seconds are required"; a lease_seconds
// given above max_lease_seconds (the service's, runtime_max_lease.h): 422
// "lease_seconds must be at most {max} (the longest lease this server
// grants)"; the claimant must be the authenticated worker (403); the body in
// one store transaction with answer_bytes kClaimAnswerBytes and the lease
// claim_lease_seconds gives (one left out: the smaller of 60 s and
// max_lease_seconds, never refused); 200 {"work": [...]}, or
// 409 MARNIVOLE_RUNTIME_CLAIM_CONFLICT (worker_conflict_effect,
// route_errors.h: the store error's display text, but never the database's
// own text).
//
// Thread-safety: as the store; one claim is one transaction.
#ifndef MARNIVOLE_API_RUNS_RUNTIME_CLAIM_H_
#define MARNIVOLE_API_RUNS_RUNTIME_CLAIM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/api_effect.h"
#include "store/store_operations.h"
#include "workflow/runs/runtime_admission.h"
#include "workflow/runs/runtime_claimed_work.h"

namespace marnivole {

// The endpoint's bound on the work one claim hands out: 16 MiB.
inline constexpr std::uint64_t kClaimAnswerBytes = std::uint64_t{16} << 20;
// What an answer item takes beyond its message's payload and ids and its
// claimant: its keys, quotes and numbers (the lease as PostgreSQL's text),
// and the keys the stamp adds to the payload.
inline constexpr std::uint64_t kClaimItemOverheadBytes = 256;

// The claim's answer to a failure of the database itself (a lost
// connection, a serialization conflict, a full disk), whose own text is not
// sent: the claim is rolled back whole, so the worker may claim again.
inline constexpr std::string_view kClaimDatabaseFailureMessage =
    "the database failed while leasing work; nothing was leased, claim again";

DatabaseResult<std::vector<RuntimeClaimedWork>> claim_runtime_work_in(UnitOfWork& uow, std::string_view claimed_by,
                                                                     std::uint64_t limit, std::int64_t lease_seconds,
                                                                     const std::optional<std::string>& run_id,
                                                                     std::uint64_t answer_bytes);

ApiEffectResponse runtime_claim_effect(DatabaseStore& store, const ApiEffectRequest& request,
                                       std::int64_t max_lease_seconds);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUNTIME_CLAIM_H_
