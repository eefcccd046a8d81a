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
//   claimed_result_is_next        the worker-effect rule: the result belongs
//                                 to the first pending token of the state,
//                                 whose node is the handoff's step, whose
//                                 token is the lane payload's string
//                                 "token_id" (else the run id) and whose
//                                 parent is the payload's string
//                                 "parent_token_id" (else none); the join
//                                 mask is not compared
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
#include "runtime/worker_handoff.h"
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

// resumed: the transition as recorded; result: its recording.
NewProjectedLaneMessage resume_step_message(const RecordedRuntimeTransition& resumed,
                                            const RecordedTransitionResult& result, std::int64_t now_seconds);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_RUN_CONTROL_RULES_H_
