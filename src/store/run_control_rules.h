// The rules of the three ways a run moves besides a plain transition, which
// every database store follows, written once: a worker's result for a
// claimed lane message, a cancel, and the resume of a suspended token. The
// stores lock, read and write; these functions decide and build.
//
// Claimed results (every conflict names the message id quoted):
//   validate_worker_handoff       the five handoff texts in the order
//                                 message_id, claimed_by, run_id, step_id,
//                                 correlation_id: the first empty one is
//                                 "worker handoff {field} must not be empty"
//                                 (a text of blanks is not empty)
//   validate_worker_lane_identity the transition's run_id is the handoff's,
//                                 its node_id is present and the handoff's
//                                 step_id, and the message's run_id, step_id
//                                 and correlation_id are present and the
//                                 handoff's: else "worker lane message {}
//                                 run/step/correlation identity differs"
//   retry_completed_answer        a completed message reported again: the
//                                 stored transition of that id must exist
//                                 ("completed worker lane message {} has no
//                                 matching recorded result") with the same
//                                 request digest and an equal stored handoff
//                                 ("worker handoff {} retried with different
//                                 result"); then its result, idempotent
//   validate_worker_message_identity
//                                 the message half of the identity rule
//                                 alone (the worker-effect path, which has
//                                 no transition yet)
//
// Claimed worker effects (the stores lock and read; these decide and build):
//   validate_worker_effect        contract_version 1 and a non-empty
//                                 effect_id, else "worker effect
//                                 contract_version/effect_id is invalid"
//   retry_completed_effect_answer a completed message reported again with an
//                                 effect: the stored transition of the
//                                 effect_id must carry a handoff of this
//                                 message_id ("completed worker lane message
//                                 {} has no matching recorded effect"); it is
//                                 answered (idempotent) only when the whole
//                                 stored handoff and the stored effect digest
//                                 equal this report's, else "worker handoff
//                                 {} retried with different effect"
//   worker_effect_lane_context    the transition's context from the handoff
//                                 and the lane payload: workflow and
//                                 conversation ids the payload's strings
//                                 (else ""), node the handoff's step_id,
//                                 token the payload's string "token_id"
//                                 (else the run id), parent its string
//                                 "parent_token_id" (else none)
//   claimed_effect_transition     the order rule (the context's token must
//                                 be the first pending entry of the state:
//                                 "worker lane message {} result is not next
//                                 in canonical frontier order"), then the
//                                 transition of worker_effect_transition
//                                 (runtime/worker_protocol.h) at the run's
//                                 latest event seq; a refused successor or
//                                 frontier is the runtime error
//   claimed_result_is_next        the order rule over a lane payload; the
//                                 join mask is not compared
//
// Cancel:
//   cancel_bootstrap_start  the start transition "start-{run}" rebuilt from
//                           the run's first "workflow.run.execute" payload
//                           (user_id and turn_node_id when strings, the run
//                           row's user turn first; initial_state when an
//                           object, else {}; node "start", token = the run
//                           id, one pending token)
//   cancel_transition       "cancel-{run}-{seq}" at the latest event seq,
//                           step_seq the state's (0 when negative), its last
//                           node, token and parent
//
// Resume:
//   resume_transition       "resume-{run}-{token}-{seq}": the suspended
//                           token's parent (first suspended entry of that
//                           node and token), the frontier after the resume
//                           (runtime error 17 when there is no such entry),
//                           step_seq the prior's plus one (saturating)
//   resume_step_message     the one "workflow.step.execute" message of the
//                           resumed node: id "lane|" + stable_id(
//                           "runtime.worker.request", [run, token, node,
//                           step]); the op of "_rt_node_ops" ("noop" when
//                           missing; a stored null kept); the join mask of
//                           the first pending entry of that token (else 0);
//                           created_at = available_at = the given second
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_RUN_CONTROL_RULES_H_
#define MARNIVOLE_STORE_RUN_CONTROL_RULES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "runtime/run_state.h"
#include "runtime/step_payload.h"
#include "runtime/worker_handoff.h"
#include "runtime/worker_protocol.h"
#include "runtime/worker_result.h"
#include "store/database_error.h"
#include "store/run_records.h"

namespace marnivole {

inline constexpr std::string_view kWorkerHandoffAbortReason = "requested after recorded runtime worker handoff writes";
inline constexpr std::string_view kRunExecuteMessageType = "workflow.run.execute";

// A conflict whose text is pattern filled with the handoff's message id and
// claimed_by, both quoted.
DatabaseError worker_message_conflict(DatabaseBackend backend, std::string_view pattern,
                                      const RecordedWorkerHandoff& handoff);

DatabaseResult<void> validate_worker_handoff(DatabaseBackend backend, const RecordedWorkerHandoff& handoff);

DatabaseResult<void> validate_worker_lane_identity(DatabaseBackend backend, const ProjectedLaneMessage& message,
                                                   const RecordedWorkerHandoff& handoff,
                                                   const RecordedRuntimeTransition& transition);

// stored: the lookup of the transition's id, with its event seq.
DatabaseResult<RecordedTransitionResult> retry_completed_answer(
    DatabaseBackend backend, const std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>& stored,
    std::string_view request_digest, const RecordedWorkerHandoff& handoff);

DatabaseResult<void> validate_worker_message_identity(DatabaseBackend backend, const ProjectedLaneMessage& message,
                                                     const RecordedWorkerHandoff& handoff);

DatabaseResult<void> validate_worker_effect(DatabaseBackend backend, const RecordedWorkerSuccessEffect& effect);

// stored: the lookup of the effect_id, with its event seq; effect_digest:
// worker_effect_digest of the reported effect.
DatabaseResult<RecordedTransitionResult> retry_completed_effect_answer(
    DatabaseBackend backend, const std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>& stored,
    std::string_view effect_digest, const RecordedWorkerHandoff& handoff);

// lane_payload: the message's payload_json read as JSON ({} when NULL).
WorkerEffectContext worker_effect_lane_context(const RecordedWorkerHandoff& handoff, const JsonValue& lane_payload);

// context: worker_effect_lane_context with expected_event_seq set to the
// run's latest event seq.
DatabaseResult<RecordedRuntimeTransition> claimed_effect_transition(DatabaseBackend backend,
                                                                    const RecordedRuntimeState& prior,
                                                                    const RecordedWorkerHandoff& handoff,
                                                                    const RecordedWorkerSuccessEffect& effect,
                                                                    const WorkerEffectContext& context);

// lane_payload: the message's payload_json read as JSON ({} when NULL).
bool claimed_result_is_next(const RecordedRuntimeState& state, const RecordedWorkerHandoff& handoff,
                            const JsonValue& lane_payload);

RecordedRuntimeTransition cancel_bootstrap_start(const ServerRun& run, const JsonValue& execute_payload,
                                                 std::int64_t latest_event_seq);

RecordedRuntimeTransition cancel_transition(const ServerRun& run, const RecordedRuntimeState& state,
                                            std::int64_t latest_event_seq);

// True for running and suspended: a cancel transition can be recorded.
bool cancellable(const RecordedRuntimeState& state) noexcept;

DatabaseResult<RecordedRuntimeTransition> resume_transition(DatabaseBackend backend,
                                                            const RecordedRuntimeState& prior,
                                                            std::string_view run_id, std::string_view workflow_id,
                                                            std::string_view conversation_id,
                                                            std::string_view node_id, std::string_view token_id,
                                                            std::optional<JsonValue> resume_payload,
                                                            std::int64_t latest_event_seq);

// The pending "workflow.step.execute" message of one token of `state`
// (namespace "workflow", purpose "system", inbox "workflow-runtime",
// recipient "python-worker", sender "native-scheduler", the state's
// conversation, run id as run and correlation, the token's node as step;
// created_at = available_at = now_seconds): its payload is the step payload
// (runtime/step_payload.h) with the node's op, and its id
// runtime_step_message_id of (run, token, node, step_seq).
NewProjectedLaneMessage runtime_step_message(const RecordedRuntimeState& state, const RuntimeFrontierToken& token,
                                             std::optional<JsonValue> resume_effect, std::int64_t step_seq,
                                             std::int64_t expected_event_seq, std::int64_t now_seconds);
// The same for a caller that projects several tokens of one state: the
// state of `payloads`, which writes the payload.
NewProjectedLaneMessage runtime_step_message(const RuntimeStepPayloadWriter& payloads,
                                             const RuntimeFrontierToken& token,
                                             std::optional<JsonValue> resume_effect, std::int64_t step_seq,
                                             std::int64_t expected_event_seq, std::int64_t now_seconds);

// "lane|" + the hyphenated stable_id("runtime.worker.request", [run, token,
// node, step_seq in decimal]).
std::string runtime_step_message_id(std::string_view run_id, std::string_view token_id, std::string_view node_id,
                                    std::int64_t step_seq);

// resumed: the transition as recorded; result: its recording.
NewProjectedLaneMessage resume_step_message(const RecordedRuntimeTransition& resumed,
                                            const RecordedTransitionResult& result, std::int64_t now_seconds);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_RUN_CONTROL_RULES_H_
