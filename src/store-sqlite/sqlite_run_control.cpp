// Run cancellation and token resume on the SQLite store: both advance a run
// only through recorded transitions (sqlite_recorded_runtime.h).
//
// Cancel: no run row -> nothing. No recorded state -> the start transition
// "start-{run}" is rebuilt from the run's first "workflow.run.execute"
// message and recorded first. A running or suspended state gets
// "cancel-{run}-{seq}" (seq = the latest event seq, read just before;
// step_seq 0 when the state's is negative). Otherwise (no state after all,
// or a final one) the row is flagged and turns "cancelling" unless it is
// 'cancelled', 'failed' or 'succeeded'. Every open lane message of the run
// is then cancelled and loses its claim.
//
// Resume: "run {:?} has no recorded runtime state" without a state; the
// suspended token moves back to pending ("resume-{run}-{token}-{seq}"), and
// one pending "workflow.step.execute" message is projected for it, with id
// "lane|" + the hyphenated stable id of ("runtime.worker.request", [run,
// token, node, step in decimal]) - the same resumed step always gets the
// same message.
#include <limits>

#include "contracts/stable_id.h"
#include "json/error_text.h"
#include "json/json_reader.h"
#include "runtime/step_payload.h"
#include "runtime/worker_protocol.h"
#include "store-sqlite/sqlite_lane_messages.h"
#include "store-sqlite/sqlite_recorded_runtime.h"
#include "store-sqlite/sqlite_server_runs.h"
#include "store-sqlite/sqlite_store.h"
#include "store-sqlite/sqlite_unit_of_work.h"

namespace marnivole {
namespace {

DatabaseError runtime_error(RecordedRuntimeError error) {
  return sqlite_store_error_value(DatabaseError::RecordedRuntime{std::move(error)});
}

RecordedRuntimeTransition blank_transition(std::string transition_id, RecordedTransitionKind kind,
                                           std::int64_t expected_event_seq, std::string run_id,
                                           std::string workflow_id, std::string conversation_id) {
  RecordedRuntimeTransition t;
  t.contract_version = 1;
  t.transition_id = std::move(transition_id);
  t.kind = kind;
  t.expected_event_seq = expected_event_seq;
  t.run_id = std::move(run_id);
  t.workflow_id = std::move(workflow_id);
  t.conversation_id = std::move(conversation_id);
  return t;
}

std::optional<std::string> string_member(const JsonValue& payload, std::string_view key) {
  const JsonObject* object = payload.if_object();
  const JsonValue* value = object != nullptr ? object->find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::int64_t next_step(std::int64_t seq) {
  return seq == std::numeric_limits<std::int64_t>::max() ? seq : seq + 1;
}

DatabaseResult<RecordedTransitionResult> record(SqliteConnection& conn, const StoreClock& clock,
                                                const RecordedRuntimeTransition& transition) {
  return apply_recorded_transition(conn, clock, transition, RecordedTransitionWrite{});
}

// Records the start transition from the run's first run-execute message;
// false when there is none to build it from.
DatabaseResult<bool> bootstrap_start(SqliteConnection& conn, const StoreClock& clock, const ServerRun& run) {
  std::optional<std::string> payload_text;
  {
    auto stmt = conn.prepare(
        "SELECT payload_json FROM projected_lane_messages WHERE run_id=?1 AND msg_type='workflow.run.execute' ORDER "
        "BY created_at LIMIT 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(run.run_id); !bound) return std::unexpected(std::move(bound.error()));
    auto row = first_row(*stmt, [](const SqliteStatement& r) { return r.optional_text(0); });
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) payload_text = std::move(**row);
  }
  if (!payload_text) return false;
  auto payload = parse_json(*payload_text);
  if (!payload) {
    return std::unexpected(sqlite_store_error_value(DatabaseError::InvalidPayload{payload.error().to_string()}));
  }
  auto latest = latest_server_run_event_seq(conn, run.run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  RecordedRuntimeTransition start = blank_transition("start-" + run.run_id, RecordedTransitionKind::kStart, *latest,
                                                     run.run_id, run.workflow_id, run.conversation_id);
  start.user_id = string_member(*payload, "user_id");
  start.user_turn_node_id = run.user_turn_node_id ? run.user_turn_node_id : string_member(*payload, "turn_node_id");
  start.step_seq = 0;
  start.node_id = "start";
  start.token_id = run.run_id;
  const JsonObject* object = payload->if_object();
  const JsonValue* initial = object != nullptr ? object->find("initial_state") : nullptr;
  start.initial_state = initial != nullptr && initial->is_object() ? initial->as_object() : JsonObject();
  start.frontier = RuntimeFrontier{};
  start.frontier->pending.push_back(RuntimeFrontierToken{"start", 0, run.run_id, std::nullopt});
  auto recorded = record(conn, clock, start);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return true;
}

DatabaseResult<void> cancel_run(SqliteConnection& conn, const StoreClock& clock, std::string_view run_id) {
  auto run = server_run(conn, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return {};
  const ServerRun& row = **run;
  auto state = read_recorded_runtime_state(conn, run_id, row.workflow_id, row.conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) {
    auto started = bootstrap_start(conn, clock, row);
    if (!started) return std::unexpected(std::move(started.error()));
    if (*started) {
      state = read_recorded_runtime_state(conn, run_id, row.workflow_id, row.conversation_id);
      if (!state) return std::unexpected(std::move(state.error()));
    }
  }
  const bool live = *state && ((*state)->status == RecordedRunStatus::kRunning ||
                               (*state)->status == RecordedRunStatus::kSuspended);
  if (live) {
    const RecordedRuntimeState& s = **state;
    auto latest = latest_server_run_event_seq(conn, run_id);
    if (!latest) return std::unexpected(std::move(latest.error()));
    RecordedRuntimeTransition cancel =
        blank_transition(error_text("cancel-{}-{}", {run_id, *latest}), RecordedTransitionKind::kCancel, *latest,
                         std::string(run_id), row.workflow_id, row.conversation_id);
    cancel.step_seq = s.last_step_seq < 0 ? 0 : s.last_step_seq;
    cancel.node_id = s.last_node_id;
    cancel.token_id = s.last_token_id;
    cancel.parent_token_id = s.last_parent_token_id;
    auto recorded = record(conn, clock, cancel);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  } else {
    auto now = clock.unix_epoch_millis();
    if (!now) return std::unexpected(std::move(now.error()));
    auto flagged = conn.execute(
        "UPDATE server_runs SET cancel_requested=1, status=CASE WHEN status IN ('cancelled','failed','succeeded') "
        "THEN status ELSE 'cancelling' END, updated_at_ms=?1 WHERE run_id=?2",
        *now, run_id);
    if (!flagged) return std::unexpected(std::move(flagged.error()));
  }
  auto lanes = conn.execute(
      "UPDATE projected_lane_messages SET status='cancelled',claimed_by=NULL,lease_until=NULL WHERE run_id=?1 AND "
      "status NOT IN ('completed','failed','cancelled','dead-letter')",
      run_id);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  return {};
}

}  // namespace

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::RequestServerRunCancel& op) {
  return cancel_run(conn_, clock_, op.run_id);
}

DatabaseResult<RecordedTransitionResult> SqliteUnitOfWork::resume_recorded_runtime_token(
    const std::string& run_id, const std::string& workflow_id, const std::string& conversation_id,
    const std::string& node_id, const std::string& token_id, const std::optional<JsonValue>& resume_payload) {
  auto state = read_recorded_runtime_state(conn_, run_id, workflow_id, conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) {
    return std::unexpected(recorded_conflict(error_text("run {} has no recorded runtime state", {Quoted{run_id}})));
  }
  const RecordedRuntimeState& prior = **state;
  std::optional<std::string> parent;
  for (const RuntimeFrontierToken& token : prior.frontier.suspended) {
    if (token.node_id == node_id && token.token_id == token_id) {
      parent = token.parent_token_id;
      break;
    }
  }
  auto frontier = frontier_after_worker_resume(prior.frontier, node_id, token_id,
                                               parent ? std::optional<std::string_view>(*parent) : std::nullopt);
  if (!frontier) return std::unexpected(runtime_error(std::move(frontier.error())));
  auto latest = latest_server_run_event_seq(conn_, run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  RecordedRuntimeTransition resume =
      blank_transition(error_text("resume-{}-{}-{}", {run_id, token_id, *latest}), RecordedTransitionKind::kResumeResult,
                       *latest, run_id, workflow_id, conversation_id);
  resume.step_seq = next_step(prior.last_step_seq);
  resume.node_id = node_id;
  resume.token_id = token_id;
  resume.parent_token_id = parent;
  resume.frontier = std::move(*frontier);
  resume.resume_payload = resume_payload;
  auto result = record(conn_, clock_, resume);
  if (!result) return result;

  const RecordedRuntimeState& state_now = result->reduced.state;
  const std::int64_t step = next_step(state_now.last_step_seq);
  JsonValue op("noop");
  if (const JsonValue* ops = state_now.state.find("_rt_node_ops"); ops != nullptr && ops->is_object()) {
    if (const JsonValue* node_op = ops->as_object().find(node_id); node_op != nullptr) op = *node_op;
  }
  std::int64_t join_mask = 0;
  for (const RuntimeFrontierToken& token : state_now.frontier.pending) {
    if (token.token_id == token_id) {
      join_mask = token.join_mask;
      break;
    }
  }
  const RuntimeStepExecutePayload payload = RuntimeStepExecutePayload::from_recorded_state(
      state_now, node_id, token_id, parent, std::move(op), state_now.resume_payload, join_mask, step,
      result->event_seq);
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::string step_text = std::to_string(step);
  const std::string_view parts[] = {state_now.run_id, token_id, node_id, step_text};
  NewProjectedLaneMessage message;
  message.message_id = "lane|" + uuid_hyphenated(stable_id("runtime.worker.request", parts));
  message.namespace_name = "workflow";
  message.purpose = "system";
  message.inbox_id = "workflow-runtime";
  message.conversation_id = conversation_id;
  message.recipient_id = "python-worker";
  message.sender_id = "native-scheduler";
  message.msg_type = "workflow.step.execute";
  message.status = "pending";
  message.run_id = run_id;
  message.step_id = node_id;
  message.correlation_id = run_id;
  message.payload_json = step_payload_text(payload);
  message.created_at = *now;
  message.available_at = *now;
  if (auto projected = project_lane_message(conn_, message); !projected) {
    return std::unexpected(std::move(projected.error()));
  }
  return result;
}

DatabaseResult<RecordedTransitionResult> SqliteStore::resume_recorded_runtime_token(
    const std::string& run_id, const std::string& workflow_id, const std::string& conversation_id,
    const std::string& node_id, const std::string& token_id, const std::optional<JsonValue>& resume_payload) {
  return immediate([&](SqliteUnitOfWork& uow) {
    return uow.resume_recorded_runtime_token(run_id, workflow_id, conversation_id, node_id, token_id, resume_payload);
  });
}

}  // namespace marnivole
