#include "store/run_control_rules.h"

#include <limits>
#include <utility>

#include "contracts/stable_id.h"
#include "json/error_text.h"
#include "runtime/step_payload.h"
#include "runtime/worker_protocol.h"
#include "store/recorded_runtime_rules.h"

namespace marnivole {
namespace {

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

const JsonValue* member(const JsonValue& value, std::string_view key) {
  const JsonObject* object = value.if_object();
  return object != nullptr ? object->find(key) : nullptr;
}

std::optional<std::string> string_member(const JsonValue& value, std::string_view key) {
  const JsonValue* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->as_string();
}

std::int64_t next_step(std::int64_t seq) noexcept {
  return seq == std::numeric_limits<std::int64_t>::max() ? seq : seq + 1;
}

std::optional<std::string_view> view(const std::optional<std::string>& text) noexcept {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

DatabaseError worker_message_conflict(DatabaseBackend backend, std::string_view pattern,
                                      const RecordedWorkerHandoff& handoff) {
  return recorded_runtime_conflict(backend,
                                   error_text(pattern, {Quoted{handoff.message_id}, Quoted{handoff.claimed_by}}));
}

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

DatabaseResult<void> validate_worker_lane_identity(DatabaseBackend backend, const ProjectedLaneMessage& message,
                                                   const RecordedWorkerHandoff& handoff,
                                                   const RecordedRuntimeTransition& transition) {
  if (transition.run_id == handoff.run_id && transition.node_id == handoff.step_id &&
      message.run_id == handoff.run_id && message.step_id == handoff.step_id &&
      message.correlation_id == handoff.correlation_id) {
    return {};
  }
  return std::unexpected(
      worker_message_conflict(backend, "worker lane message {} run/step/correlation identity differs", handoff));
}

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

bool claimed_result_is_next(const RecordedRuntimeState& state, const RecordedWorkerHandoff& handoff,
                            const JsonValue& lane_payload) {
  const std::optional<std::string> token = string_member(lane_payload, "token_id");
  const std::optional<std::string> parent = string_member(lane_payload, "parent_token_id");
  return is_next_pending_token(state.frontier, handoff.step_id, token ? *token : handoff.run_id, view(parent));
}

RecordedRuntimeTransition cancel_bootstrap_start(const ServerRun& run, const JsonValue& execute_payload,
                                                 std::int64_t latest_event_seq) {
  RecordedRuntimeTransition start = blank_transition("start-" + run.run_id, RecordedTransitionKind::kStart,
                                                     latest_event_seq, run.run_id, run.workflow_id,
                                                     run.conversation_id);
  start.user_id = string_member(execute_payload, "user_id");
  start.user_turn_node_id = run.user_turn_node_id ? run.user_turn_node_id : string_member(execute_payload, "turn_node_id");
  start.step_seq = 0;
  start.node_id = "start";
  start.token_id = run.run_id;
  const JsonValue* initial = member(execute_payload, "initial_state");
  start.initial_state = initial != nullptr && initial->is_object() ? initial->as_object() : JsonObject();
  start.frontier = RuntimeFrontier{};
  start.frontier->pending.push_back(RuntimeFrontierToken{"start", 0, run.run_id, std::nullopt});
  return start;
}

RecordedRuntimeTransition cancel_transition(const ServerRun& run, const RecordedRuntimeState& state,
                                            std::int64_t latest_event_seq) {
  RecordedRuntimeTransition cancel =
      blank_transition(error_text("cancel-{}-{}", {run.run_id, latest_event_seq}), RecordedTransitionKind::kCancel,
                       latest_event_seq, run.run_id, run.workflow_id, run.conversation_id);
  cancel.step_seq = state.last_step_seq < 0 ? 0 : state.last_step_seq;
  cancel.node_id = state.last_node_id;
  cancel.token_id = state.last_token_id;
  cancel.parent_token_id = state.last_parent_token_id;
  return cancel;
}

bool cancellable(const RecordedRuntimeState& state) noexcept {
  return state.status == RecordedRunStatus::kRunning || state.status == RecordedRunStatus::kSuspended;
}

DatabaseResult<RecordedRuntimeTransition> resume_transition(DatabaseBackend backend,
                                                            const RecordedRuntimeState& prior,
                                                            std::string_view run_id, std::string_view workflow_id,
                                                            std::string_view conversation_id,
                                                            std::string_view node_id, std::string_view token_id,
                                                            std::optional<JsonValue> resume_payload,
                                                            std::int64_t latest_event_seq) {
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
      blank_transition(error_text("resume-{}-{}-{}", {run_id, token_id, latest_event_seq}),
                       RecordedTransitionKind::kResumeResult, latest_event_seq, run_id, workflow_id, conversation_id);
  resume.step_seq = next_step(prior.last_step_seq);
  resume.node_id = node_id;
  resume.token_id = token_id;
  resume.parent_token_id = std::move(parent);
  resume.frontier = std::move(*frontier);
  resume.resume_payload = std::move(resume_payload);
  return resume;
}

NewProjectedLaneMessage resume_step_message(const RecordedRuntimeTransition& resumed,
                                            const RecordedTransitionResult& result, std::int64_t now_seconds) {
  const RecordedRuntimeState& state = result.reduced.state;
  const std::string& node_id = *resumed.node_id;
  const std::string& token_id = *resumed.token_id;
  const std::int64_t step = next_step(state.last_step_seq);
  JsonValue op("noop");
  if (const JsonValue* ops = state.state.find("_rt_node_ops"); ops != nullptr && ops->is_object()) {
    if (const JsonValue* node_op = ops->as_object().find(node_id); node_op != nullptr) op = *node_op;
  }
  std::int64_t join_mask = 0;
  for (const RuntimeFrontierToken& token : state.frontier.pending) {
    if (token.token_id == token_id) {
      join_mask = token.join_mask;
      break;
    }
  }
  const RuntimeStepExecutePayload payload = RuntimeStepExecutePayload::from_recorded_state(
      state, node_id, token_id, resumed.parent_token_id, std::move(op), state.resume_payload, join_mask, step,
      result.event_seq);
  const std::string step_text = std::to_string(step);
  const std::string_view parts[] = {resumed.run_id, token_id, node_id, step_text};
  NewProjectedLaneMessage message;
  message.message_id = "lane|" + uuid_hyphenated(stable_id("runtime.worker.request", parts));
  message.namespace_name = "workflow";
  message.purpose = "system";
  message.inbox_id = "workflow-runtime";
  message.conversation_id = resumed.conversation_id;
  message.recipient_id = "python-worker";
  message.sender_id = "native-scheduler";
  message.msg_type = "workflow.step.execute";
  message.status = "pending";
  message.created_at = now_seconds;
  message.available_at = now_seconds;
  message.run_id = resumed.run_id;
  message.step_id = node_id;
  message.correlation_id = resumed.run_id;
  message.payload_json = step_payload_text(payload);
  return message;
}

}  // namespace marnivole
