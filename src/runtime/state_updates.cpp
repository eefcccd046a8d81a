/*
 * Applies a transition's changes to a state object in place and readies the object for a
 * checkpoint. Appending and extending share one lookup that finds the array under a key or creates
 * it, so both treat missing keys and non-array entries alike. An error returns at once and earlier
 * entries stay applied. The plain update runs after the list, so it sees and can overwrite what
 * the list wrote.
 */
#include "runtime/state_updates.h"

#include <utility>

namespace marnivole {
namespace {

// Length of the UTF-8 sequence that starts with `lead` (strings held in a
// JsonValue are valid UTF-8).
std::size_t utf8_length(unsigned char lead) noexcept {
  // The range of the lead byte gives the length: é starts with 0xC3, below 0xE0, so 2. A
  // continuation byte (0x80 to 0xBF) would also count as 2, so callers must stand on the start of
  // a sequence.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The array under `key`, added empty at the end when missing; nullptr when
// the entry holds something else.
JsonArray* array_entry(JsonObject& state, std::string_view key) {
  // The returned pointer leads into the object, so it must be used before another key is added or
  // removed.
  JsonValue* entry = state.find(key);
  if (entry == nullptr) entry = &state.insert_or_assign(std::string(key), JsonValue(JsonArray{}));
  return entry->if_array();
}

}  // namespace

std::expected<void, RecordedRuntimeError> extend_state_array(JsonObject& state, std::string_view key,
                                                             const JsonValue& value) {
  JsonArray* target = array_entry(state, key);
  if (target == nullptr) return std::unexpected(RecordedRuntimeError::StateFieldNotArray(std::string(key), "extend"));
  switch (value.kind()) {
    case JsonKind::kString: {
      const std::string& text = value.as_string();
      for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_length(static_cast<unsigned char>(text[i]));
        // Keeps the slice inside the text. Since i is below the size, n stays at least 1 and the
        // loop moves on.
        if (n > text.size() - i) n = text.size() - i;
        target->emplace_back(std::string_view(text).substr(i, n));
        i += n;
      }
      return {};
    }
    case JsonKind::kArray:
      target->insert(target->end(), value.as_array().begin(), value.as_array().end());
      return {};
    case JsonKind::kObject:
      for (const JsonMember& member : value.as_object()) target->emplace_back(member.key);
      return {};
    default:
      return std::unexpected(RecordedRuntimeError::StateValueNotExtendable(std::string(key)));
  }
}

std::expected<void, RecordedRuntimeError> apply_state_updates(JsonObject& state,
                                                              const RecordedRuntimeTransition& transition) {
  for (const RecordedStateUpdate& item : transition.state_update) {
    const std::string& mode = item.mode;
    // Tested outside the payload loop, so an unknown mode fails even with an empty payload, and
    // the last branch below can only mean "u".
    if (mode != "a" && mode != "e" && mode != "u") {
      return std::unexpected(RecordedRuntimeError::UnsupportedStateUpdate(mode));
    }
    for (const JsonMember& entry : item.payload) {
      if (mode == "a") {
        JsonArray* target = array_entry(state, entry.key);
        if (target == nullptr) return std::unexpected(RecordedRuntimeError::StateFieldNotArray(entry.key, "append"));
        target->push_back(entry.value);
      } else if (mode == "e") {
        if (auto extended = extend_state_array(state, entry.key, entry.value); !extended) return extended;
      } else {
        state.insert_or_assign(entry.key, entry.value);
      }
    }
  }
  if (transition.update) {
    for (const JsonMember& entry : *transition.update) {
      const JsonValue* schema = transition.state_schema.find(entry.key);
      // A schema entry that is not a string is treated like a missing one, so the key is set.
      const std::string* schema_text = schema != nullptr ? schema->if_string() : nullptr;
      if (schema_text != nullptr && *schema_text == "a") {
        if (auto extended = extend_state_array(state, entry.key, entry.value); !extended) return extended;
      } else {
        state.insert_or_assign(entry.key, entry.value);
      }
    }
  }
  return {};
}

std::expected<void, RecordedRuntimeError> checkpoint_state(JsonObject& state, const RuntimeFrontier& frontier,
                                                           const std::optional<std::string>& wait_reason) {
  state.swap_remove("_deps");
  state.swap_remove("dream_deps");
  // Must follow the removals: with {"_deps":1,"x":2}, writing "_rt_join" first would make it the
  // last key, and the swap would move it to the front.
  state.insert_or_assign("_rt_join", record_to_value(frontier));
  if (wait_reason) state.insert_or_assign("wait_reason", JsonValue(*wait_reason));
  return {};
}

}  // namespace marnivole
