/*
 * Holds the rules for worker results, cancels and resumes of recorded workflow runs, apart from
 * any reading or writing of the store. Callers hand in the state, lane message and stored
 * transition they have, and get back a verdict, a transition or a new lane message. A worker's
 * result is checked against its handoff, its lane message and the pending frontier, while a
 * message already completed is answered from the stored transition. For a resume,
 * resume_transition builds the transition, and resume_step_message turns it and its reduced result
 * into the next worker request. Refusals carry the backend they were given.
 */
#include "store/run_control_rules.h"

#include <limits>
#include <utility>

#include "contracts/stable_id.h"
#include "json/error_text.h"
#include "json/string_member.h"
#include "runtime/built_transition_ids.h"
#include "runtime/reducer.h"
#include "runtime/step_payload.h"
#include "runtime/worker_protocol.h"
#include "store/recorded_runtime_rules.h"

namespace marnivole {
namespace {

// Fills what the start, cancel and resume builders have in common. Step, node, token and frontier
// are left for the builder to set.
RecordedRuntimeTransition blank_transition(std::string transition_id, RecordedTransitionKind kind,
                                           std::int64_t expected_event_seq, std::string_view run_id,
                                           std::string_view workflow_id, std::string_view conversation_id) {
  RecordedRuntimeTransition t;
  t.contract_version = 1;
  t.transition_id = std::move(transition_id);
  t.kind = kind;
  t.expected_event_seq = expected_event_seq;
  t.run_id = run_id;
  t.workflow_id = workflow_id;
  t.conversation_id = conversation_id;
  return t;
}

// Stays at the largest value instead of adding to it, since signed overflow is undefined
// behaviour: 4 gives 5, the maximum gives itself.
std::int64_t next_step(std::int64_t seq) noexcept {
  return seq == std::numeric_limits<std::int64_t>::max() ? seq : seq + 1;
}

// The view points into text, so the optional string must stay alive and unchanged for as long as
// the result is used.
std::optional<std::string_view> view(const std::optional<std::string>& text) noexcept {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// The message id is the first argument and the claimant the second, so the patterns in these
// rules, with one placeholder each, are worded around the message id.
DatabaseError worker_message_conflict(DatabaseBackend backend, std::string_view pattern,
                                      const RecordedWorkerHandoff& handoff) {
  return recorded_runtime_conflict(backend,
                                   error_text(pattern, {Quoted{handoff.message_id}, Quoted{handoff.claimed_by}}));
}

// The order of the table decides which field is reported: with message_id and step_id both empty,
// the error names message_id. The table holds pointers into handoff, so no string is copied.
DatabaseResult<void> validate_worker_handoff(DatabaseBackend backend, const RecordedWorkerHandoff& handoff) {
  const std::pair<const std::string*, const char*> fields[] = {{&handoff.message_id, "message_id"},
                                                               {&handoff.claimed_by, "claimed_by"},
                                                               {&handoff.run_id, "run_id"},
                                                               {&handoff.step_id, "step_id"},
                                                               {&handoff.correlation_id, "correlation_id"}};
  for (const auto& [value, name] : fields) {
    if (value->empty()) {
      return std::unexpected(
          recorded_runtime_conflict(backend, error_text("worker handoff {} must not be empty", {name})));
    }
  }
  return {};
}

// Ties three records together through the handoff: the transition must match it here, and the
// message must match it in validate_worker_message_identity. The correlation id is compared only
// in that second step. Both steps refuse with the same text, so the error does not tell which
// record differs.
DatabaseResult<void> validate_worker_lane_identity(DatabaseBackend backend, const ProjectedLaneMessage& message,
                                                   const RecordedWorkerHandoff& handoff,
                                                   const RecordedRuntimeTransition& transition) {
  // A transition without a node id compares unequal to the step id and is refused as well.
  if (transition.run_id != handoff.run_id || transition.node_id != handoff.step_id) {
    return std::unexpected(
        worker_message_conflict(backend, "worker lane message {} run/step/correlation identity differs", handoff));
  }
  return validate_worker_message_identity(backend, message, handoff);
}

DatabaseResult<void> validate_worker_message_identity(DatabaseBackend backend, const ProjectedLaneMessage& message,
                                                     const RecordedWorkerHandoff& handoff) {
  if (message.run_id == handoff.run_id && message.step_id == handoff.step_id &&
      message.correlation_id == handoff.correlation_id) {
    return {};
  }
  return std::unexpected(
      worker_message_conflict(backend, "worker lane message {} run/step/correlation identity differs", handoff));
}

// A wrong version and an empty effect id share one message, so the error does not say which of
// them failed.
DatabaseResult<void> validate_worker_effect(DatabaseBackend backend, const RecordedWorkerSuccessEffect& effect) {
  if (effect.contract_version == 1 && !effect.effect_id.empty()) return {};
  return std::unexpected(recorded_runtime_conflict(backend, "worker effect contract_version/effect_id is invalid"));
}

// Answers a repeated effect for a message that is already completed, without reducing anything
// again. No stored transition, or one from another message, means there is no matching effect. The
// right message with another digest or any other handoff difference, such as a new claimant, is a
// conflicting retry. Only a full match gets the stored result back.
DatabaseResult<RecordedTransitionResult> retry_completed_effect_answer(
    DatabaseBackend backend, const std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>& stored,
    std::string_view effect_digest, const RecordedWorkerHandoff& handoff) {
  // The order of the tests matters: each one makes the next dereference valid.
  if (!stored || !stored->first.worker_handoff || stored->first.worker_handoff->message_id != handoff.message_id) {
    return std::unexpected(
        worker_message_conflict(backend, "completed worker lane message {} has no matching recorded effect", handoff));
  }
  const auto& [persisted, seq] = *stored;
  if (persisted.worker_handoff == handoff && persisted.worker_effect_digest == effect_digest) {
    return persisted.result(seq, true);
  }
  return std::unexpected(worker_message_conflict(backend, "worker handoff {} retried with different effect", handoff));
}

// Takes run and node from the handoff and the rest from the lane payload. A missing workflow or
// conversation id becomes an empty string rather than an error, and a missing parent token stays
// absent.
WorkerEffectContext worker_effect_lane_context(const RecordedWorkerHandoff& handoff, const JsonValue& lane_payload) {
  WorkerEffectContext context;
  context.run_id = handoff.run_id;
  context.workflow_id = string_member_copy(lane_payload, "workflow_id").value_or("");
  context.conversation_id = string_member_copy(lane_payload, "conversation_id").value_or("");
  context.node_id = handoff.step_id;
  // Without a token id in the payload the run id stands in, the same id cancel_bootstrap_start
  // gives its start token.
  context.token_id = string_member_copy(lane_payload, "token_id").value_or(handoff.run_id);
  context.parent_token_id = string_member_copy(lane_payload, "parent_token_id");
  return context;
}

// Builds the transition for a claimed worker's effect. The frontier check comes first, so a result
// that is out of turn is refused as a message conflict and never reaches worker_effect_transition.
// An error from that call is wrapped as a RecordedRuntime error instead, which keeps the two
// causes apart.
DatabaseResult<RecordedRuntimeTransition> claimed_effect_transition(DatabaseBackend backend,
                                                                    const RecordedRuntimeState& prior,
                                                                    const RecordedWorkerHandoff& handoff,
                                                                    const RecordedWorkerSuccessEffect& effect,
                                                                    const WorkerEffectContext& context) {
  if (!is_next_pending_token(prior.frontier, context.node_id, context.token_id, view(context.parent_token_id))) {
    return std::unexpected(worker_message_conflict(
        backend, "worker lane message {} result is not next in canonical frontier order", handoff));
  }
  auto transition = worker_effect_transition(prior, effect, context);
  if (!transition) return std::unexpected(DatabaseError(backend, DatabaseError::RecordedRuntime{transition.error()}));
  return std::move(*transition);
}

// The counterpart of retry_completed_effect_answer for results known by their request digest. Here
// the message id has no test of its own, so a stored transition from another message is reported
// as a different result, not as a missing one.
DatabaseResult<RecordedTransitionResult> retry_completed_answer(
    DatabaseBackend backend, const std::optional<std::pair<PersistedRecordedTransition, std::int64_t>>& stored,
    std::string_view request_digest, const RecordedWorkerHandoff& handoff) {
  if (!stored) {
    return std::unexpected(
        worker_message_conflict(backend, "completed worker lane message {} has no matching recorded result", handoff));
  }
  const auto& [persisted, seq] = *stored;
  if (persisted.request_digest == request_digest && persisted.worker_handoff == handoff) {
    return persisted.result(seq, true);
  }
  return std::unexpected(worker_message_conflict(backend, "worker handoff {} retried with different result", handoff));
}

// Asks the same frontier question as claimed_effect_transition, but answers a plain bool and
// builds nothing. The context is a named local because the parent view points into it during the
// call.
bool claimed_result_is_next(const RecordedRuntimeState& state, const RecordedWorkerHandoff& handoff,
                            const JsonValue& lane_payload) {
  const WorkerEffectContext context = worker_effect_lane_context(handoff, lane_payload);
  return is_next_pending_token(state.frontier, context.node_id, context.token_id, view(context.parent_token_id));
}

// Builds a start transition from the run and its execute payload, placed at step 0 on node
// "start".
RecordedRuntimeTransition cancel_bootstrap_start(const ServerRun& run, const JsonValue& execute_payload,
                                                 std::int64_t latest_event_seq) {
  RecordedRuntimeTransition start = blank_transition(start_transition_id(run.run_id), RecordedTransitionKind::kStart,
                                                     latest_event_seq, run.run_id, run.workflow_id,
                                                     run.conversation_id);
  start.user_id = string_member_copy(execute_payload, "user_id");
  // The run's own value wins, and the payload's turn_node_id is read only when the run has none.
  start.user_turn_node_id = run.user_turn_node_id ? run.user_turn_node_id : string_member_copy(execute_payload, "turn_node_id");
  start.step_seq = 0;
  start.node_id = "start";
  start.token_id = run.run_id;
  const JsonValue* initial = execute_payload.find("initial_state");
  // A missing initial_state and one that is not an object, such as a list, both become an empty
  // object.
  start.initial_state = initial != nullptr && initial->is_object() ? initial->as_object() : JsonObject();
  // The single pending token has to agree with the node and token set above: node "start", the run
  // id as token, join mask 0 and no parent.
  start.frontier = RuntimeFrontier{};
  start.frontier->pending.push_back(RuntimeFrontierToken{"start", 0, run.run_id, std::nullopt});
  return start;
}

// A cancel stays where the run last stood: it repeats the last node, token and parent and does not
// move to a new step, unlike a resume. No frontier is set here.
RecordedRuntimeTransition cancel_transition(const ServerRun& run, const RecordedRuntimeState& state,
                                            std::int64_t latest_event_seq) {
  RecordedRuntimeTransition cancel =
      blank_transition(cancel_transition_id(run.run_id, latest_event_seq), RecordedTransitionKind::kCancel,
                       latest_event_seq, run.run_id, run.workflow_id, run.conversation_id);
  // A negative last step is raised to 0, so -1 gives 0 while 6 stays 6.
  cancel.step_seq = state.last_step_seq < 0 ? 0 : state.last_step_seq;
  cancel.node_id = state.last_node_id;
  cancel.token_id = state.last_token_id;
  cancel.parent_token_id = state.last_parent_token_id;
  return cancel;
}

// Running and suspended are the only statuses that pass, so a status added later is not
// cancellable until it is listed here.
bool cancellable(const RecordedRuntimeState& state) noexcept {
  return state.status == RecordedRunStatus::kRunning || state.status == RecordedRunStatus::kSuspended;
}

// Builds the transition that brings a suspended token back with its payload. The prior state is
// only read; the changed frontier is a new value carried by the transition.
DatabaseResult<RecordedRuntimeTransition> resume_transition(DatabaseBackend backend,
                                                            const RecordedRuntimeState& prior,
                                                            std::string_view run_id, std::string_view workflow_id,
                                                            std::string_view conversation_id,
                                                            std::string_view node_id, std::string_view token_id,
                                                            std::optional<JsonValue> resume_payload,
                                                            std::int64_t latest_event_seq) {
  // The caller names just node and token, so the parent is looked up among the suspended tokens.
  // If none matches, parent stays empty and the verdict is left to frontier_after_worker_resume.
  std::optional<std::string> parent;
  for (const RuntimeFrontierToken& token : prior.frontier.suspended) {
    if (token.node_id == node_id && token.token_id == token_id) {
      parent = token.parent_token_id;
      break;
    }
  }
  auto frontier = frontier_after_worker_resume(prior.frontier, node_id, token_id, view(parent));
  if (!frontier) return std::unexpected(DatabaseError(backend, DatabaseError::RecordedRuntime{frontier.error()}));
  RecordedRuntimeTransition resume =
      blank_transition(resume_transition_id(run_id, token_id, latest_event_seq),
                       RecordedTransitionKind::kResumeResult, latest_event_seq, run_id, workflow_id, conversation_id);
  // A resume takes a step of its own: after last step 4 it is step 5.
  resume.step_seq = next_step(prior.last_step_seq);
  resume.node_id = node_id;
  resume.token_id = token_id;
  // The parent can be moved only now, because the frontier call above read it through a view.
  resume.parent_token_id = std::move(parent);
  resume.frontier = std::move(*frontier);
  resume.resume_payload = std::move(resume_payload);
  return resume;
}

// Suits a single message. To build several from one state, make the writer once and call the other
// overload. The temporary writer lives until the return expression ends, so the reference the
// other overload takes from it stays valid.
NewProjectedLaneMessage runtime_step_message(const RecordedRuntimeState& state, const RuntimeFrontierToken& token,
                                             std::optional<JsonValue> resume_effect, std::int64_t step_seq,
                                             std::int64_t expected_event_seq, std::int64_t now_seconds) {
  return runtime_step_message(RuntimeStepPayloadWriter(state), token, std::move(resume_effect), step_seq,
                              expected_event_seq, now_seconds);
}

NewProjectedLaneMessage runtime_step_message(const RuntimeStepPayloadWriter& payloads,
                                             const RuntimeFrontierToken& token,
                                             std::optional<JsonValue> resume_effect, std::int64_t step_seq,
                                             std::int64_t expected_event_seq, std::int64_t now_seconds) {
  // Reading the state from the writer keeps the message fields and the payload text on the same
  // run.
  const RecordedRuntimeState& state = payloads.state();
  NewProjectedLaneMessage message;
  message.message_id = runtime_step_message_id(state.run_id, token.token_id, token.node_id, step_seq);
  message.namespace_name = "workflow";
  message.purpose = "system";
  message.inbox_id = "workflow-runtime";
  message.conversation_id = state.conversation_id;
  message.recipient_id = "python-worker";
  message.sender_id = "native-scheduler";
  message.msg_type = "workflow.step.execute";
  message.status = "pending";
  // Both times are the same, so the message asks for no delay.
  message.created_at = now_seconds;
  message.available_at = now_seconds;
  message.run_id = state.run_id;
  // These ids are what validate_worker_message_identity compares later. For run r1 and node a, the
  // handoff must bring run id r1, step id a and, since the run id doubles as correlation id, r1
  // again.
  message.step_id = token.node_id;
  message.correlation_id = state.run_id;
  message.payload_json = payloads.text(token, std::move(resume_effect), step_seq, expected_event_seq);
  return message;
}

// The id is made from run, token, node and step. Neither the time nor the expected event sequence
// goes into it, and the order of the parts must not change, or the same step would get another id.
std::string runtime_step_message_id(std::string_view run_id, std::string_view token_id, std::string_view node_id,
                                    std::int64_t step_seq) {
  // The number needs a named string, because parts holds only views and a temporary would be gone
  // before stable_id reads it.
  const std::string step_text = std::to_string(step_seq);
  const std::string_view parts[] = {run_id, token_id, node_id, step_text};
  return "lane|" + uuid_hyphenated(stable_id("runtime.worker.request", parts));
}

// Builds the worker request that follows a resume. Node and token id are dereferenced unchecked,
// so resumed must have both, as the transitions from resume_transition do.
NewProjectedLaneMessage resume_step_message(const RecordedRuntimeTransition& resumed,
                                            const RecordedTransitionResult& result, std::int64_t now_seconds) {
  const RecordedRuntimeState& state = result.reduced.state;
  // The transition carries no join mask, so it starts at 0 and is copied from the pending token
  // with the same token id. Without such a token it stays 0.
  RuntimeFrontierToken token{*resumed.node_id, 0, *resumed.token_id, resumed.parent_token_id};
  for (const RuntimeFrontierToken& pending : state.frontier.pending) {
    if (pending.token_id == token.token_id) {
      token.join_mask = pending.join_mask;
      break;
    }
  }
  // The request is for the step after the reduced state's last one: if that state stands at step
  // 5, the message is for step 6. It expects the event sequence of the result just passed in.
  return runtime_step_message(state, token, state.resume_payload, next_step(state.last_step_seq), result.event_seq,
                              now_seconds);
}

}  // namespace marnivole
