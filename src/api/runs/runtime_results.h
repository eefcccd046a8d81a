// POST /internal/runtime/results: a worker reports one step of the lane
// message it claimed, as a whole transition or as a worker effect, and the
// run is carried forward in the same transaction.
//
// apply_runtime_result_in(uow, handoff, transition, effect, now_seconds), on
// the caller's write transaction (exactly one of transition and effect is
// given; the endpoint checks that):
//   1. the step recorded against the claimed message, which the store
//      completes: a transition through ApplyClaimedRecordedRuntimeTransition,
//      an effect through ApplyClaimedRecordedWorkerEffect; the answer R;
//   2. the step context: id = the transition_id or the effect_id; result =
//      the report's; run, workflow, conversation, node, token, parent and
//      step sequence from R's state;
//   3. R's frontier with unfinished work (runtime/frontier.h): the step
//      messages of workflow/runs/runtime_successor_steps.h, at most
//      kRuntimeSuccessorStepBytes (64 MiB) of payloads, else the report is
//      refused (StepMessagesTooLarge) before any is written; none and the
//      state running or suspended: the completion transition
//      "complete-{id}" recorded, whose answer R2 replaces R; none and a
//      terminal state: nothing;
//   4. unless R was answered from an earlier record (idempotent): one
//      "workflow.usage.v1" run event when the effect has a usage value, then
//      one "workflow.trace.v1" event per trace entry, in order, with its
//      0-based "trace_index"; payloads compact, keys run_id, step_id
//      (node or null), token_id (or null), effect_id (the context id), then
//      usage, or trace_index and trace. Where 3 writes step messages, these
//      events are written before them (the same events in the same order
//      after the step's: step messages are no run events), so that the
//      runtime inbox's lock, which the first step message takes and the
//      transaction keeps, is not held while they are written;
//   5. R2 when recorded, else R.
// A retried report thus adds nothing twice: missing step messages and a
// missing completion are still written (both found by id), events are not.
//
// Lock order on PostgreSQL (the store's, store-postgres/run_control.h), one
// for every path on a run: the lane row (FOR UPDATE), then class 41 on the
// transition or effect id, then class 42 on the run, and only then the
// reads of the run, its state and latest event; the step messages take the
// lane classes 31 and 32; the completion takes 41 on its own id with 42
// already held.
//
// runtime_result_effect(store, request), the endpoint, in this order: the
// worker role (403); the body as a
// RuntimeWorkerResultRequest (422, the reader's message); exactly one of
// transition or effect (422 "exactly one of transition or effect is
// required"); an effect_id or a transition's transition_id in a form the
// store builds itself, "start-{run}", "cancel-{run}-{seq}",
// "resume-{run}-{token}-{seq}" or "complete-{id}" (422 naming the field,
// worker_result_refusal in workflow/runs/runtime_requests.h: the id would
// take another run's start, cancel or resume, or the completion of another
// report, and stop that run or every claim of the lane); the handoff's
// claimed_by must name the authenticated worker
// (403); a text the store cannot hold (storable_run_text.h; PostgreSQL
// only: U+0000 anywhere in the body, or a transition_id or effect_id over
// 1024 bytes): 422 MARNIVOLE_INVALID_REQUEST naming the field; the body in
// one store transaction; 200 with the answer as JSON, or 409
// MARNIVOLE_RUNTIME_RESULT_CONFLICT (nothing of the report remains): when
// the step's id (or the completion's "complete-{id}" built from it) is
// recorded already for another step, of this run or any other
// (transition_id_reused), kTakenEffectIdMessage or
// kTakenTransitionIdMessage (workflow/runs/runtime_requests.h), alike on
// both stores; else worker_conflict_effect (route_errors.h): the store
// error's display text, but kResultDatabaseFailureMessage in place of the
// database's own text.
//
// Thread-safety: as the store; one report is one transaction.
#ifndef MARNIVOLE_API_RUNS_RUNTIME_RESULTS_H_
#define MARNIVOLE_API_RUNS_RUNTIME_RESULTS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "api/routes/api_effect.h"
#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "runtime/worker_handoff.h"
#include "runtime/worker_result.h"
#include "store/store_operations.h"

namespace marnivole {

// The answer to a failure of the database itself, whose own text is not
// sent.
inline constexpr std::string_view kResultDatabaseFailureMessage =
    "the database failed while recording the result; nothing of it was written";

DatabaseResult<RecordedTransitionResult> apply_runtime_result_in(
    UnitOfWork& uow, const RecordedWorkerHandoff& handoff, const std::optional<RecordedRuntimeTransition>& transition,
    const std::optional<RecordedWorkerSuccessEffect>& effect, const std::function<std::int64_t()>& now_seconds);

ApiEffectResponse runtime_result_effect(DatabaseStore& store, const ApiEffectRequest& request);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUNTIME_RESULTS_H_
