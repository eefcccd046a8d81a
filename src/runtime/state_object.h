// State-object operations of the reducer: applying a transition's state
// updates, the extend rule, and preparing the object for a checkpoint.
//
// The state object is a JsonObject that keeps insertion order: replacing a
// key's value keeps its place, a new key goes to the end, and removing a key
// moves the object's last key into the hole (JsonObject::swap_remove).
//
// The rules of appending, extending and setting are the shared ones of
// contracts/state_update.h; this file names their failures and adds the
// reducer's own steps:
// extend_state_array(state, key, value): the extend rule;
//   StateFieldNotArray(key, "extend") for a present value that is not an
//   array, StateValueNotExtendable(key) for null, a boolean or a number
//   (after an absent key was already added as []).
// apply_state_updates(state, transition):
//   each update of transition.state_update in list order: its mode must be
//   exactly "a", "e" or "u", else UnsupportedStateUpdate(mode); then its
//   payload by the shared rules ("a" failing StateFieldNotArray(key,
//   "append"), "e" as extend_state_array). Then, when transition.update is
//   present, it is applied as a plain update with transition.state_schema
//   (keys marked "a" extend, the others are set).
//   Refusing a non-empty list together with `update` is the reducer's job,
//   done before this runs; this operation applies both, the list first.
// checkpoint_state(state, frontier, wait_reason):
//   removes "_deps" then "dream_deps" (swap removals: the last key moves into
//   the hole), sets "_rt_join" to the frontier's JSON value (in place or at
//   the end), and sets "wait_reason" to the wait reason when one is given (an
//   existing entry is left as it is otherwise). Writing a frontier cannot
//   fail, so the EncodeJson error of this step does not arise here.
//
// `value` must not refer into `state` (adding a key may move its members).
//
// On an error the state may already be partly changed: callers work on a
// copy and drop it (the reducer does). The first failing entry ends the
// operation.
//
// Thread-safety: pure functions over caller-owned values.
#ifndef MARNIVOLE_RUNTIME_STATE_OBJECT_H_
#define MARNIVOLE_RUNTIME_STATE_OBJECT_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "runtime/frontier.h"
#include "runtime/recorded_runtime_error.h"
#include "runtime/recorded_transition.h"

namespace marnivole {

std::expected<void, RecordedRuntimeError> extend_state_array(JsonObject& state, std::string_view key,
                                                             const JsonValue& value);

std::expected<void, RecordedRuntimeError> apply_state_updates(JsonObject& state,
                                                              const RecordedRuntimeTransition& transition);

std::expected<void, RecordedRuntimeError> checkpoint_state(JsonObject& state, const RuntimeFrontier& frontier,
                                                           const std::optional<std::string>& wait_reason);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_STATE_OBJECT_H_
