// Small builders of JSON values, for the answers and documents that the
// workflow domain and the API layer build.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_JSON_JSON_BUILDERS_H_
#define MARNIVOLE_JSON_JSON_BUILDERS_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json_value.h"

namespace marnivole {

// The text as a JSON string, or null when absent.
inline JsonValue text_or_null(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(); }

// An object of the given members; a repeated key keeps its last value.
inline JsonValue object_of(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonObject object;
  for (const auto& [key, value] : members) object.insert_or_assign(std::string(key), value);
  return JsonValue(std::move(object));
}

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_JSON_BUILDERS_H_
