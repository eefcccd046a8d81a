// Stable ids: deterministic name-based UUIDs (version 5, SHA-1) of the
// canonical JSON text (ASCII mode off) of a list of JSON values, in the
// system's namespace UUID 35d1c584-1c07-54a2-83d7-057b617123ac (itself the
// version 5 UUID of the name "vantelmoor" in the URL namespace).
//
//  - stable_id(kind, parts): the id of the list [kind, parts...], all strings.
//  - stable_id_values(values): the id of the list of values.
//  - stable_id_from_json(text): reads the text as a JSON array of any values
//    and answers their id. Malformed text, or a top-level value that is not
//    an array ("invalid type: <found>, expected a sequence" with the reader's
//    position), is ContractError::InvalidJson.
//
// Pure functions; reentrant.
#ifndef MARNIVOLE_CONTRACTS_STABLE_ID_H_
#define MARNIVOLE_CONTRACTS_STABLE_ID_H_

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "contracts/contract_error.h"
#include "json/json_value.h"

namespace marnivole {

using Uuid = std::array<std::uint8_t, 16>;

// The system's namespace for stable ids, and the standard URL namespace it
// is derived from.
inline constexpr Uuid kStableIdNamespace = {0x35, 0xd1, 0xc5, 0x84, 0x1c, 0x07, 0x54, 0xa2,
                                            0x83, 0xd7, 0x05, 0x7b, 0x61, 0x71, 0x23, 0xac};
inline constexpr Uuid kUrlNamespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Version 5 UUID of `name` in `namespace_id`.
Uuid uuid_v5(const Uuid& namespace_id, std::string_view name);

Uuid stable_id(std::string_view kind, std::span<const std::string_view> parts);
Uuid stable_id_values(std::span<const JsonValue> values);
std::expected<Uuid, ContractError> stable_id_from_json(std::string_view text);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lowercase.
std::string uuid_hyphenated(const Uuid& id);
// 32 lowercase hexadecimal digits, no hyphens.
std::string uuid_simple(const Uuid& id);

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_STABLE_ID_H_
