// Short-id transform: replace long ids inside a JSON value by short ids
// ("<sid>" followed by decimal digits) and back, keeping the mapping in a
// state object that the caller holds between calls.
//
// Request members (others ignored), checked in this order, the first failure
// deciding the ContractError:
//   the request is an object (ShortIdRequestType);
//   "state" is an object with objects "l2s" and "s2l" and an unsigned 64-bit
//     integer "next" (ShortIdStateInvalid; other state members carried);
//   "input" present; "direction" exactly "l2s" or "s2l"; "depth" an integer
//     in the signed 64-bit range (ShortIdRequestType);
//   "scalar_keys", then "list_keys": arrays of strings (ShortIdStateInvalid);
//   "primitive": only the JSON value true makes the input itself an id value.
// The answer is the canonical JSON (ASCII off) of {"state", "value"}.
//
// Walk (short_id_walk): a negative depth leaves a value unchanged; arrays at
// depth 0 are unchanged, otherwise their items are walked at the same depth;
// object members named in scalar_keys go through short_id_value, those in
// list_keys (not in scalar_keys) have each item of an array value mapped,
// others are walked at depth - 1 (left alone at depth 0). Members are taken
// depth-first in document order, which fixes the numbering of new ids.
//
// Mapping a string: "l2s" passes strings that already are short ids, answers
// l2s[s] when it is a string, and otherwise issues "<sid>" + next, records
// both directions and raises next; when next is already the largest unsigned
// 64-bit value no further id can be issued and the state is refused
// (ShortIdStateInvalid) rather than wrapping around to reissue "<sid>0".
// "s2l" requires a short id (ShortIdInvalid) known to s2l (ShortIdUnknown).
//
// l2s and s2l lookups go through a hash index, so a call costs time linear
// in the request, also for states with very many ids. The text entry point
// keeps the maps as views of the request text rather than building them as
// objects.
//
// Pure: every call works on its own copy of the state; on error nothing is
// returned, so the caller's state is untouched. Reentrant.
#ifndef MARNIVOLE_CONTRACTS_SHORT_ID_H_
#define MARNIVOLE_CONTRACTS_SHORT_ID_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/contract_error.h"
#include "json/json_value.h"

namespace marnivole {

// A string of "<sid>" followed by at least one ASCII digit and nothing else.
bool is_short_id(std::string_view text) noexcept;

// The state members the transform works on, checked once (views into a state
// object owned by the caller).
struct ShortIdState {
  JsonObject* l2s = nullptr;
  JsonObject* s2l = nullptr;
  JsonValue* next = nullptr;  // an unsigned integer
};

// Checks a state object; ShortIdStateInvalid when it lacks a usable member.
std::expected<ShortIdState, ContractError> short_id_state(JsonValue& state);

std::expected<std::string, ContractError> short_id_transform_from_str(std::string_view text);

// `value` is transformed in place.
std::expected<void, ContractError> short_id_walk(JsonValue& value, const ShortIdState& state, std::int64_t depth,
                                                 const std::vector<std::string_view>& scalar_keys,
                                                 const std::vector<std::string_view>& list_keys, bool l2s);
std::expected<void, ContractError> short_id_value(JsonValue& value, const ShortIdState& state, bool l2s);
std::expected<std::vector<std::string_view>, ContractError> short_id_keys(const JsonValue* member);

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_SHORT_ID_H_
