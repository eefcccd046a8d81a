// string_member: the string member `key` of a JSON object (or of a value
// that is one), or nullptr when the member is absent or not a string, or the
// value is not an object. The pointer is into the object and valid while the
// object is unchanged. string_member_copy answers a copy of that string, or
// none.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_JSON_STRING_MEMBER_H_
#define MARNIVOLE_JSON_STRING_MEMBER_H_

#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace marnivole {

inline const std::string* string_member(const JsonObject& object, std::string_view key) noexcept {
  const JsonValue* member = object.find(key);
  return member != nullptr ? member->if_string() : nullptr;
}

inline const std::string* string_member(const JsonValue& value, std::string_view key) noexcept {
  const JsonValue* member = value.find(key);
  return member != nullptr ? member->if_string() : nullptr;
}

inline std::optional<std::string> string_member_copy(const JsonValue& value, std::string_view key) {
  const std::string* text = string_member(value, key);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_STRING_MEMBER_H_
