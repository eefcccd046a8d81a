/*
 * Applies recorded updates to a run's state object through the shared state-update rules and turns
 * their failures into runtime errors. apply_state_updates runs the listed updates, then the plain
 * one; checkpoint_state stores the frontier and the wait reason in a state object of the same
 * kind.
 */
#include "runtime/state_object.h"

#include <utility>

#include "contracts/state_update.h"

namespace marnivole {
namespace {

// The reducer's error for a failure of the shared rules.
RecordedRuntimeError runtime_error(const StateUpdateFailure& failure) {
  if (failure.fault == StateUpdateFailure::kNotAList) {
    return RecordedRuntimeError::StateFieldNotArray(std::string(failure.key), failure.extending ? "extend" : "append");
  }
  return RecordedRuntimeError::StateValueNotExtendable(std::string(failure.key));
}

}  // namespace

std::expected<void, RecordedRuntimeError> extend_state_array(JsonObject& state, std::string_view key,
                                                             const JsonValue& value) {
  if (StateUpdateStep step = extend_state_value(state, key, value); !step) {
    return std::unexpected(runtime_error(step.error()));
  }
  return {};
}

std::expected<void, RecordedRuntimeError> apply_state_updates(JsonObject& state,
                                                              const RecordedRuntimeTransition& transition) {
  // Items change state in place and in order, so when the third one fails the first two remain
  // applied; a caller must not treat state as unchanged after an error.
  for (const RecordedStateUpdate& item : transition.state_update) {
    const std::string& mode = item.mode;
    // Checked here so that an unknown mode gets its own error before its payload touches state.
    if (mode != "a" && mode != "e" && mode != "u") {
      return std::unexpected(RecordedRuntimeError::UnsupportedStateUpdate(mode));
    }
    if (StateUpdateStep step = apply_state_payload(state, mode, item.payload); !step) {
      return std::unexpected(runtime_error(step.error()));
    }
  }
  // Runs after the list, so it works on the values those items left.
  if (transition.update) {
    if (StateUpdateStep step = apply_plain_update(state, *transition.update, &transition.state_schema); !step) {
      return std::unexpected(runtime_error(step.error()));
    }
  }
  return {};
}

std::expected<void, RecordedRuntimeError> checkpoint_state(JsonObject& state, const RuntimeFrontier& frontier,
                                                           const std::optional<std::string>& wait_reason) {
  state.swap_remove("_deps");
  state.swap_remove("dream_deps");
  state.insert_or_assign("_rt_join", record_to_value(frontier));
  // Without a new reason, an earlier wait_reason member stays as it was.
  if (wait_reason) state.insert_or_assign("wait_reason", JsonValue(*wait_reason));
  return {};
}

}  // namespace marnivole
