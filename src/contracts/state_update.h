// State updates: the rules that change a state object, shared by the
// apply_state_update contract function and the run reducer
// (runtime/state_object.h), and the contract function itself.
//
// The rules (each caller names the failures in its own error type):
//  - append (mode "a"): the list at state[key], [] inserted at the end when
//    the key is absent, gets the value as one more item; a present value
//    that is not a list fails (kNotAList);
//  - extend (mode "e"): the same list gets Python's list.extend of the
//    value: an array's items, an object's keys, a string's characters (one
//    string per Unicode scalar value); null, a boolean or a number fails
//    (kNotExtendable), after an absent key was already inserted as [];
//  - set (mode "u"): state[key] = value, in the key's place or at the end;
//  - a payload applies its pairs in payload order, the first failure ending
//    it; any other mode changes nothing (callers refuse or skip it first);
//  - a plain update object extends the keys `schema` marks with exactly the
//    string "a" and sets the others, in the update's order.
// A value must not refer into `state` (adding a key may move its members).
// On a failure the state may be partly changed: callers work on a copy.
//
// apply_state_update_from_str: the request {"state": {...},
// "state_update": [[op, {...}], ...], "update": {...}, "state_schema":
// {...}} (other keys ignored) is checked and applied in this order, the first
// failed check deciding the ContractError:
//   request an object; "state" an object; "state_update" present; "update"
//   and "state_update" not both truthy (Python truthiness); "state_update" an
//   array; per item: a two-element array with a string op, then an object
//   payload, then the payload applied (an unknown op skipped, its payload
//   still checked); then a truthy "update" (it must be an object) applied as
//   a plain update with an object "state_schema" (any other schema marks
//   nothing). A list failure is StateUpdateTargetType, a value that cannot
//   extend StateUpdatePayloadType. The answer is the new state as canonical
//   JSON (ASCII off).
//
// Pure; reentrant.
#ifndef MARNIVOLE_CONTRACTS_STATE_UPDATE_H_
#define MARNIVOLE_CONTRACTS_STATE_UPDATE_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "contracts/contract_error.h"
#include "json/json_value.h"

namespace marnivole {

// Why a rule refused, for the caller to name in its own error.
struct StateUpdateFailure {
  enum Fault : std::uint8_t {
    kNotAList,        // append or extend met a present value that is not a list
    kNotExtendable,   // extend met null, a boolean or a number
  };
  Fault fault;
  std::string_view key;  // the state key (viewing the caller's key)
  bool extending;        // the failing step extended (else it appended)
};

using StateUpdateStep = std::expected<void, StateUpdateFailure>;

StateUpdateStep append_state_value(JsonObject& state, std::string_view key, const JsonValue& value);
StateUpdateStep extend_state_value(JsonObject& state, std::string_view key, const JsonValue& value);
StateUpdateStep apply_state_payload(JsonObject& state, std::string_view mode, const JsonObject& payload);
StateUpdateStep apply_plain_update(JsonObject& state, const JsonObject& update, const JsonObject* schema);

std::expected<std::string, ContractError> apply_state_update_from_str(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_STATE_UPDATE_H_
