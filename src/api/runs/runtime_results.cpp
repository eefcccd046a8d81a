/*
 * Carries a worker's report on its claimed message into the run. The endpoint function first
 * checks the caller, the body and the ids, then hands the report to the apply function inside one
 * store transaction. There the step is recorded first, and the frontier it leaves decides what
 * follows: messages for the next steps, or a completion of the run. What the step wrote is passed
 * along in a local value that the later stages borrow. An error at any stage is returned at once
 * through the transaction, and the endpoint turns it into a conflict answer.
 */
#include "api/runs/runtime_results.h"

#include <string>
#include <utility>

#include "api/routes/route_errors.h"
#include "api/runs/storable_run_text.h"
#include "api/runs/worker_check.h"
#include "json/json_builders.h"
#include "json/json_writer.h"
#include "workflow/runs/runtime_requests.h"
#include "workflow/runs/runtime_successor_steps.h"

namespace marnivole {
namespace {

// The four keys that usage and trace payloads begin with.
JsonObject step_event_payload(const RecordedRuntimeState& state, const std::string& context_id) {
  JsonObject payload;
  payload.insert_or_assign("run_id", state.run_id);
  payload.insert_or_assign("step_id", text_or_null(state.last_node_id));
  payload.insert_or_assign("token_id", text_or_null(state.last_token_id));
  payload.insert_or_assign("effect_id", context_id);
  return payload;
}

// Stops at the first append that fails and returns its error, so the caller can abandon the
// transaction. An effect with a usage value and two trace entries gives three events: the usage,
// then traces with trace_index 0 and 1. An effect with neither appends nothing and succeeds.
DatabaseResult<void> append_step_events(UnitOfWork& uow, const RecordedRuntimeState& state,
                                        const std::string& context_id, const RecordedWorkerSuccessEffect& effect) {
  if (effect.usage) {
    JsonObject payload = step_event_payload(state, context_id);
    payload.insert_or_assign("usage", *effect.usage);
    auto appended = uow.run(store_op::AppendServerRunEvent{state.run_id, "workflow.usage.v1",
                                                           compact_json(JsonValue(std::move(payload)))});
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  for (std::size_t index = 0; index < effect.trace_events.size(); ++index) {
    // Built afresh for each entry, because the one before was moved into its event's text.
    JsonObject payload = step_event_payload(state, context_id);
    payload.insert_or_assign("trace_index", static_cast<std::uint64_t>(index));
    payload.insert_or_assign("trace", effect.trace_events[index]);
    auto appended = uow.run(store_op::AppendServerRunEvent{state.run_id, "workflow.trace.v1",
                                                           compact_json(JsonValue(std::move(payload)))});
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  return {};
}

// The service's clock in whole Unix seconds, 0 before the epoch.
std::int64_t unix_seconds_now() {
  const std::int64_t ms = now_ms();
  // The division drops the fraction: 1999 ms gives 1. Without the test, -1500 ms would give -1.
  return ms > 0 ? ms / 1000 : 0;
}

bool completable(RecordedRunStatus status) noexcept {
  return status == RecordedRunStatus::kRunning || status == RecordedRunStatus::kSuspended;
}

}  // namespace

DatabaseResult<RecordedTransitionResult> apply_runtime_result_in(
    UnitOfWork& uow, const RecordedWorkerHandoff& handoff, const std::optional<RecordedRuntimeTransition>& transition,
    const std::optional<RecordedWorkerSuccessEffect>& effect, const std::function<std::int64_t()>& now_seconds) {
  // What the step writes of the run is handed to the completion, which
  // follows it with nothing written between, instead of being read again;
  // what it replaced, to the projection of the next steps.
  std::optional<RecordedRunBasis> written;
  // With no transition the effect is dereferenced unchecked, so a caller must pass one of the two.
  // `written` is filled through the pointer and may stay empty, which is why later uses test it.
  auto step = transition
                  ? uow.run(store_op::ApplyClaimedRecordedRuntimeTransition{handoff, *transition, false, &written})
                  : uow.run(store_op::ApplyClaimedRecordedWorkerEffect{handoff, *effect, &written});
  if (!step) return step;
  const std::string& context_id = transition ? transition->transition_id : effect->effect_id;
  // Refers into `step`, as the lambda below does through it, so `step` may be moved from only in a
  // return statement.
  const RecordedRuntimeState& state = step->reduced.state;
  const auto append_events = [&]() -> DatabaseResult<void> {
    // A plain transition carries no usage or trace, and an idempotent answer means the events were
    // appended with the first report.
    if (!effect || step->idempotent) return {};
    return append_step_events(uow, state, context_id, *effect);
  };
  if (state.frontier.has_unfinished_work()) {
    // The usage and trace events go first (they follow the step's event
    // all the same): the first step message takes the runtime inbox's lock,
    // which submissions wait for until this transaction ends.
    if (auto appended = append_events(); !appended) return std::unexpected(std::move(appended.error()));
    // The last field points into the local `written`, or is null when the step left it empty, so
    // it must not be kept beyond this function.
    const RuntimeReportedStep reported{handoff.message_id, effect.has_value(), written ? &*written : nullptr};
    if (auto projected =
            project_runtime_successor_steps(uow, *step, now_seconds, kRuntimeSuccessorStepBytes, &reported);
        !projected) {
      return std::unexpected(std::move(projected.error()));
    }
    return std::move(*step);
  }
  std::optional<RecordedTransitionResult> completion;
  // Reached only when the frontier has no unfinished work. A run in any other status gets no
  // completion, and the step's own result is the answer.
  if (completable(state.status)) {
    const std::optional<JsonValue>& context_result = transition ? transition->result : effect->result;
    auto completed = uow.run(store_op::ApplyRecordedRuntimeTransition{
        runtime_completion_transition(context_id, *step, context_result), false, written ? &*written : nullptr});
    if (!completed) return completed;
    completion = std::move(*completed);
  }
  // Here the events come after the completion, unlike in the branch above: appended sooner, they
  // would fall between the step and the completion, which relies on `written` still describing the
  // run.
  if (auto appended = append_events(); !appended) return std::unexpected(std::move(appended.error()));
  return completion ? std::move(*completion) : std::move(*step);
}

ApiEffectResponse runtime_result_effect(DatabaseStore& store, const ApiEffectRequest& request) {
  if (auto refused = require_worker_role(request.principal)) return std::move(*refused);
  auto report = read_runtime_request<RuntimeWorkerResultRequest>(request.body);
  if (!report) return invalid_request_effect(report.error());
  // Must come before the ids are read below: it ensures that exactly one of transition and effect
  // is present, which the dereferences here and in the apply function rely on.
  if (auto refused = worker_result_refusal(*report)) return invalid_request_effect(*refused);
  if (auto refused = require_own_claimant(request, report->handoff.claimed_by)) return std::move(*refused);
  // The step's id keys its transition event (exactly one of the two is here).
  const NamedId step_id = report->transition ? NamedId{"transition.transition_id", report->transition->transition_id}
                                             : NamedId{"effect.effect_id", report->effect->effect_id};
  if (auto refused = unstorable_run_text(store.backend(), request.body, "", {step_id})) return std::move(*refused);
  auto result = store.transaction([&](UnitOfWork& uow) {
    // The clock is passed as a function rather than a value, so the time is read when the callee
    // asks for it.
    return apply_runtime_result_in(uow, report->handoff, report->transition, report->effect, unix_seconds_now);
  });
  if (!result) {
    constexpr std::string_view kConflict = "MARNIVOLE_RUNTIME_RESULT_CONFLICT";
    // Null when the error is of another kind, so it is tested before the flag is read. A conflict
    // without the flag goes on to the general answer below, as other errors do.
    const auto* conflict = result.error().get<DatabaseError::RecordedRuntimeConflict>();
    if (conflict != nullptr && conflict->transition_id_reused) {
      return effect_error(409, kConflict, report->transition ? kTakenTransitionIdMessage : kTakenEffectIdMessage);
    }
    return worker_conflict_effect(kConflict, result.error(), kResultDatabaseFailureMessage);
  }
  return json_text_effect(200, transition_result_text(*result));
}

}  // namespace marnivole
