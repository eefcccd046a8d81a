// State updates: apply a change set to a state object.
//
// The request {"state": {...}, "state_update": [[op, {...}], ...],
// "update": {...}, "state_schema": {...}} (other keys ignored) is checked and
// applied in this order, the first failed check deciding the ContractError:
//   request an object; "state" an object; "state_update" present; "update"
//   and "state_update" not both truthy (Python truthiness); "state_update" an
//   array; per item: a two-element array with a string op, then an object
//   payload, then its pairs applied in payload order:
//     "u" sets state[key]; "a" appends the value to the list at state[key];
//     "e" extends that list; any other op is skipped (payload still checked);
//   then a truthy "update" (it must be an object) sets its keys, except keys
//   that an object "state_schema" marks with exactly "a", which extend the
//   list at state[key] instead.
// The answer is the new state as canonical JSON (ASCII off).
//
//  - state_list_mut: the list at state[key], inserting [] when absent;
//    StateUpdateTargetType when the value there is not an array.
//  - extend_json_list: Python's list.extend: an array's items, an object's
//    keys, a string's characters (one-character strings); a null, boolean or
//    number is StateUpdatePayloadType.
//
// Pure; works on its own copy of the state, so no partial state ever leaves.
// Reentrant.
#ifndef MARNIVOLE_CONTRACTS_STATE_UPDATE_H_
#define MARNIVOLE_CONTRACTS_STATE_UPDATE_H_

#include <expected>
#include <string>
#include <string_view>

#include "contracts/contract_error.h"
#include "json/json_value.h"

namespace marnivole {

std::expected<std::string, ContractError> apply_state_update_from_str(std::string_view text);

std::expected<JsonArray*, ContractError> state_list_mut(JsonObject& state, std::string_view key);
std::expected<void, ContractError> extend_json_list(JsonArray& list, const JsonValue& value);

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_STATE_UPDATE_H_
