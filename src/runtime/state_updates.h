// State-object operations of the reducer: applying a transition's state
// updates, the extend rule, and preparing the object for a checkpoint.
//
// The state object is a JsonObject that keeps insertion order: replacing a
// key's value keeps its place, a new key goes to the end, and removing a key
// moves the object's last key into the hole (JsonObject::swap_remove).
//
// extend_state_array(state, key, value):
//   1. a missing key is added with [] at the end;
//   2. an entry that is not an array fails: StateFieldNotArray(key, "extend");
//   3. append by value: a string one string per Unicode scalar value, an
//      array a copy of each element, an object each key as a string (in the
//      object's order); null, a boolean or a number fails:
//      StateValueNotExtendable(key), after step 1 already added the key.
// apply_state_updates(state, transition):
//   each update of transition.state_update in list order: its mode must be exactly "a", "e" or "u",
//   else UnsupportedStateUpdate(mode); then each payload entry in order:
//     "a": missing key -> [] at the end; not an array ->
//          StateFieldNotArray(key, "append"); else append one copy of the value;
//     "e": extend_state_array;
//     "u": set the key (in place, or at the end).
//   Then, when transition.update is present, each of its entries in order:
//   extend when transition.state_schema maps the key to the JSON string "a",
//   otherwise set.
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
#ifndef MARNIVOLE_RUNTIME_STATE_UPDATES_H_
#define MARNIVOLE_RUNTIME_STATE_UPDATES_H_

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

#endif  // MARNIVOLE_RUNTIME_STATE_UPDATES_H_
