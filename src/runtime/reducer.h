// The recorded transition reducer: the single authority over how a workflow
// run moves from one recorded state to the next.
//
// reduce_recorded_transition(prior, transition) validates one submitted
// transition against the run's prior recorded state (nullptr before the
// run's first transition) and returns the new state with its checkpoint,
// run-status record, server status word, digests and canonical state text,
// or the first RecordedRuntimeError met. Pure: no I/O, no clock, no shared
// state; both inputs are only read (the reducer works on copies), the same
// inputs give the same output byte for byte, and an error leaves nothing
// behind.
//
// Checks and steps, in exactly this order (the first failure decides):
//   1  contract_version == 1                  else UnsupportedContractVersion(v, 1)
//   2  transition_id non-empty                else EmptyField("transition_id")
//   3  run_id, workflow_id, conversation_id   else EmptyField(that key)
//   4  expected_event_seq >= 0, step_seq >= 0 else NegativeStepSequence
//   5  not (state_update non-empty and update present) else ConflictingStateUpdates
//   6  transition digest
//   7  no prior: only start (else MissingPriorState(kind));
//      prior: no start (else StartWithPriorState)
//   8  start: working state = initial_state or {}, "_rt_routes" swap-removed
//      and read as the route table (failure: EncodeJson(reader's message));
//      otherwise copies of the prior state object, frontier and routes
//   9  prior: run_id, workflow_id, conversation_id equal the prior's
//      else IdentityMismatch(key, prior value, transition value)
//  10  prior terminal                         TerminalStateImmutable(status)
//  11  prior and initial_state present        IllegalTransition(kind, prior status)
//  12  lifecycle table (below)                else IllegalTransition(kind, prior status)
//  13  prior: step_seq < last_step_seq        StepSequenceRegresses(current, requested)
//      step kinds: step_seq == last_step_seq  StepSequenceMustAdvance(current, requested)
//  14  require_transition_identity            MissingTransitionField(kind, key)
//  15  apply_state_updates (state_object.h)
//  16  new frontier: the transition's, normalized; else for step kinds the
//      prior one, normalized; else empty
//  17  terminal kinds: new frontier without unfinished work
//      else TerminalWithUnfinishedWork
//  18  token placement (contains_pending, join mask ignored):
//        recorded_step_success: in prior pending
//        suspend: in prior pending and in new suspended
//        resume_result: in prior suspended and not in new suspended
//      else TokenNotInFrontier
//  19  wait_reason / resume_payload: start none/none; suspend the
//      transition's/the transition's; resume_result none/the transition's;
//      other kinds the prior's/the prior's
//  20  checkpoint_state (state_object.h) with the new frontier and the wait
//      reason of 19 ("_deps", "dream_deps" swap-removed, "_rt_join" set)
//  21  new state: contract_version 1, the transition's ids, user_turn_node_id
//      the start's (later the prior's), status of 12, last_step_seq the
//      step_seq (-1 after a start), last_node/token/parent ids the
//      transition's
//  22  checkpoint id, terminal id, checkpoint and run-status records
//  23  state digest;  24  state_json, server_status, result, errors.
//
// Lifecycle (row kind, column prior status -> new status):
//                         none     running    suspended  terminal
//   start                 running  StartWith  StartWith  StartWith
//   recorded_step_success Missing  running    Illegal    Immutable
//   suspend               Missing  suspended  Illegal    Immutable
//   resume_result         Missing  Illegal    running    Immutable
//   cancel                Missing  cancelled  cancelled  Immutable
//   complete              Missing  completed  Illegal    Immutable
//   fail                  Missing  failed     failed     Immutable
//
// CONTRACT FOR A STORE. Call the reducer inside the transaction that records
// the transition, after (in this order) taking the run's lock, answering a
// repeated transition_id from its stored record (persisted_transition.h) and
// comparing expected_event_seq with the run's current event sequence. Pass
// the run's current recorded state (nullptr when the run has none). On
// success persist exactly what came back: the new state (current-state
// projection), one "workflow.recorded_transition.v1" run event whose payload
// is the PersistedRecordedTransition text built from this output, the
// checkpoint and run-status records as they are, server_status as the run
// row's status, result (when present) and errors (when non-empty) on the row;
// then answer with PersistedRecordedTransition::result. On an error record
// nothing and surface display() unchanged. Transitions of one run must be
// serialised by the caller; reductions of different runs may run
// concurrently.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_RUNTIME_REDUCER_H_
#define MARNIVOLE_RUNTIME_REDUCER_H_

#include <expected>
#include <string>

#include "runtime/recorded_runtime_error.h"
#include "runtime/recorded_transition.h"
#include "runtime/reduced_transition.h"
#include "runtime/run_state.h"

namespace marnivole {

inline constexpr std::uint32_t kRecordedRuntimeContractVersion = 1;
inline constexpr std::uint32_t kCheckpointSchemaVersion = 1;

std::expected<ReducedRecordedTransition, RecordedRuntimeError> reduce_recorded_transition(
    const RecordedRuntimeState* prior, const RecordedRuntimeTransition& transition);

// The same, for a caller that has already computed the transition's digest
// (transition_digest, runtime/runtime_digest.h, answered `digest` for this
// very transition): step 6 takes it instead of computing it again. Every
// answer is the one above.
std::expected<ReducedRecordedTransition, RecordedRuntimeError> reduce_recorded_transition(
    const RecordedRuntimeState* prior, const RecordedRuntimeTransition& transition, std::string digest);

// Whether the start transition `start` can be recorded: the reducer's
// answer to it as the run's first transition (no prior state). That answer
// depends on the transition's own values alone, so a refusal is final: no
// state a store reaches later lets this start be recorded.
std::expected<void, RecordedRuntimeError> check_start_transition(const RecordedRuntimeTransition& start);

// Step 14 on its own: for the step kinds node_id and then token_id must be
// present and non-empty; for every kind node_id, token_id and parent_token_id
// must not be empty when present. The first violation, in the order node_id,
// token_id, parent_token_id, is MissingTransitionField(kind, key).
std::expected<void, RecordedRuntimeError> require_transition_identity(const RecordedRuntimeTransition& transition);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_REDUCER_H_
