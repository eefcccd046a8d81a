// Small readers of the design records' JSON members, shared by the design
// model and its store road.
//
// An integer member reads as a signed 64-bit integer when it is a JSON
// integer within that range; a missing member, a non-number, a fraction or a
// larger integer reads as the fallback.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_DESIGN_DESIGN_JSON_H_
#define MARNIVOLE_WORKFLOW_DESIGN_DESIGN_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace marnivole {

inline std::int64_t design_integer(const JsonValue* value, std::int64_t fallback = 0) noexcept {
  if (value == nullptr) return fallback;
  return value->get_i64().value_or(fallback);
}

// The member `key` of `object` (an object or any other value) as an integer.
inline std::int64_t design_member_integer(const JsonValue& object, std::string_view key,
                                          std::int64_t fallback = 0) noexcept {
  return design_integer(object.find(key), fallback);
}

inline std::int64_t design_member_integer(const JsonObject& object, std::string_view key,
                                          std::int64_t fallback = 0) noexcept {
  return design_integer(object.find(key), fallback);
}

// A copy of the member `key`, null when absent.
inline JsonValue design_member_or_null(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  return value != nullptr ? *value : JsonValue();
}

// Whether `entity` has the text "id" `id` (an entity without one never matches).
inline bool design_entity_has_id(const JsonValue& entity, std::string_view id) noexcept {
  const JsonValue* value = entity.find("id");
  return value != nullptr && value->is_string() && value->as_string() == id;
}

// The entity's text "id", or nullptr.
inline const std::string* design_entity_id(const JsonValue& entity) noexcept {
  const JsonValue* value = entity.find("id");
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// Whether the member `key` of `entity` is a list holding the text `id`.
inline bool design_list_holds_text(const JsonValue& entity, std::string_view key, std::string_view id) noexcept {
  const JsonValue* list = entity.find(key);
  if (list == nullptr || !list->is_array()) return false;
  for (const JsonValue& element : list->as_array()) {
    if (element.is_string() && element.as_string() == id) return true;
  }
  return false;
}

// Whether an edge joins the node `node_id` ("source_ids" or "target_ids").
inline bool design_edge_touches(const JsonValue& edge, std::string_view node_id) noexcept {
  return design_list_holds_text(edge, "source_ids", node_id) || design_list_holds_text(edge, "target_ids", node_id);
}

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_DESIGN_DESIGN_JSON_H_
