#include "store/run_control_steps.h"

#include <string>

#include "json/error_text.h"
#include "json/json_reader.h"
#include "runtime/built_transition_ids.h"
#include "store/recorded_runtime_rules.h"
#include "store/recorded_transition_steps.h"
#include "store/run_control_rules.h"
#include "store/store_operations.h"

namespace marnivole {
namespace {

DatabaseResult<RecordedTransitionResult> record_plain(RunRows& rows, const RecordedRuntimeTransition& transition) {
  return record_transition(rows, transition, RecordedTransitionWrite{});
}

// Records a transition the cancel builds itself under a savepoint: true when
// recorded; false when it is refused for what it holds or names (nothing of
// it is left behind, and every later attempt would meet the same refusal);
// the error when the database failed.
DatabaseResult<bool> record_unless_refused(RunRows& rows, const RecordedRuntimeTransition& transition) {
  auto recorded = in_savepoint(rows, [&] { return record_plain(rows, transition); });
  if (recorded) return true;
  if (refuses_transition(recorded.error())) return false;
  return std::unexpected(std::move(recorded.error()));
}

// Records the start transition from the run's first run-execute message;
// false when there is none to build it from, or none could be recorded.
DatabaseResult<bool> record_bootstrap_start(RunRows& rows, const ServerRun& run) {
  auto text = rows.run_execute_payload(run.run_id);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return false;
  auto payload = parse_json(**text);
  if (!payload) return std::unexpected(rows.error(DatabaseError::InvalidPayload{payload.error().to_string()}));
  auto latest = rows.latest_event_seq(run.run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // A start refused with the payload's values is tried once more with the
  // run row's alone.
  for (const JsonValue& source : {std::move(*payload), JsonValue(JsonObject())}) {
    auto recorded = record_unless_refused(rows, cancel_bootstrap_start(run, source, *latest));
    if (!recorded || *recorded) return recorded;
  }
  return false;
}

// Records the cancel of a running or suspended state; false when it was
// refused (its id recorded already, say, by a store that let a worker take
// it): the run is then flagged like one without a state to cancel.
DatabaseResult<bool> record_cancel(RunRows& rows, const ServerRun& run, const RecordedRuntimeState& state) {
  auto latest = rows.latest_event_seq(run.run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  return record_unless_refused(rows, cancel_transition(run, state, *latest));
}

}  // namespace

DatabaseResult<void> cancel_run(RunRows& rows, std::string_view run_id) {
  if (auto locked = rows.lock_open_lane_rows(run_id); !locked) return locked;
  if (auto locked = rows.lock_transition_id(start_transition_id(run_id)); !locked) return locked;
  if (auto locked = rows.lock_run(run_id); !locked) return locked;

  auto run = rows.run_row(run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return {};
  const ServerRun& row = **run;
  auto state = recorded_state_of(rows, *run, run_id, row.workflow_id, row.conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) {
    auto started = record_bootstrap_start(rows, row);
    if (!started) return std::unexpected(std::move(started.error()));
    if (*started) {
      state = read_recorded_state(rows, run_id, row.workflow_id, row.conversation_id);
      if (!state) return std::unexpected(std::move(state.error()));
    }
  }
  bool cancelled = false;
  if (*state && cancellable(**state)) {
    auto recorded = record_cancel(rows, row, **state);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    cancelled = *recorded;
  }
  if (!cancelled) {
    auto now = rows.now_millis();
    if (!now) return std::unexpected(std::move(now.error()));
    if (auto flagged = rows.flag_run_cancel(run_id, *now); !flagged) return flagged;
  }
  return rows.withdraw_open_lane_messages(run_id);
}

DatabaseResult<RecordedTransitionResult> resume_token(RunRows& rows, std::string_view run_id,
                                                      std::string_view workflow_id, std::string_view conversation_id,
                                                      std::string_view node_id, std::string_view token_id,
                                                      const std::optional<JsonValue>& resume_payload) {
  auto state = read_recorded_state(rows, run_id, workflow_id, conversation_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) {
    return std::unexpected(recorded_runtime_conflict(
        rows.backend(), error_text("run {} has no recorded runtime state", {Quoted{run_id}})));
  }
  auto latest = rows.latest_event_seq(run_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto resume = resume_transition(rows.backend(), **state, run_id, workflow_id, conversation_id, node_id, token_id,
                                  resume_payload, *latest);
  if (!resume) return std::unexpected(std::move(resume.error()));
  // The locks the recording takes, in their order, before the run row is
  // read: a cancel that flagged the run has committed by then.
  if (auto locked = rows.lock_transition_id(resume->transition_id); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  if (auto locked = rows.lock_run(run_id); !locked) return std::unexpected(std::move(locked.error()));
  auto run = rows.run_row(run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (*run && (*run)->cancel_requested && (*state)->status == RecordedRunStatus::kSuspended) {
    return std::unexpected(recorded_runtime_conflict(
        rows.backend(), error_text("run {} is cancel-requested and cannot be resumed", {Quoted{run_id}})));
  }
  RecordedTransitionWrite write;
  write.run_row = &*run;
  auto result = record_transition(rows, *resume, write);
  if (!result) return result;
  auto now = rows.now_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto projected = rows.project_lane_message(resume_step_message(*resume, *result, *now)); !projected) {
    return std::unexpected(std::move(projected.error()));
  }
  return result;
}

}  // namespace marnivole
