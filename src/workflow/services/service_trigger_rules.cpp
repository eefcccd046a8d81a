/*
 * These functions decide, from parsed JSON alone, whether a trigger is held back, what a service
 * targets and what payload its run receives. Lookups pass through member and parsed_text, which
 * turn a missing, mistyped or unparsable value into "absent", so each caller picks its own
 * default. Just service_definition_runtime reports an error. Nothing is stored here: the clock and
 * the stored row come in as arguments.
 */
#include "workflow/services/service_trigger_rules.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "json/json_reader.h"
#include "json/unicode_text.h"

namespace marnivole {
namespace {

// A null holder gives null again, so lookups nest and need one check at the end. The result points
// into the holder, which must outlive it.
const JsonValue* member(const JsonValue* holder, std::string_view key) {
  return holder != nullptr && holder->is_object() ? holder->find(key) : nullptr;
}

bool is_false(const JsonValue* value) { return value != nullptr && value->is_bool() && !value->as_bool(); }

// Zero stands for "no window", so a malformed length cannot hold a trigger back.
std::uint64_t non_negative_or_zero(const JsonValue* value) {
  return value != nullptr ? value->get_u64().value_or(0) : 0;
}

// The JSON held as text in `value`, when it is a string that parses.
std::optional<JsonValue> parsed_text(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto parsed = parse_json(value->as_string());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

bool service_trigger_is_suppressed(const JsonValue& definition, const JsonObject& stored_row,
                                   std::string_view trigger_type, std::uint64_t now_ms) {
  const JsonValue* properties = member(&definition, "properties");
  if (is_false(member(properties, "enabled"))) return true;

  const std::optional<JsonValue> rules = parsed_text(member(properties, "trigger_specs_json"));
  if (!rules || !rules->is_array()) return false;
  // Points into `rules`, which therefore has to stay alive until the last read below.
  const JsonValue* matching = nullptr;
  for (const JsonValue& rule : rules->as_array()) {
    const JsonValue* type = member(&rule, "type");
    if (type == nullptr || !type->is_string()) continue;
    const std::string_view trimmed = trim_unicode_white_space(type->as_string());
    // The rule's type is trimmed, the caller's is compared as given.
    if (trimmed.size() == trigger_type.size() && ascii_equal_ignoring_case(trimmed, trigger_type)) {
      matching = &rule;
      break;
    }
  }
  if (matching == nullptr) return false;
  if (is_false(member(matching, "enabled"))) return true;

  const std::uint64_t window =
      std::max(non_negative_or_zero(member(matching, "cooldown_ms")), non_negative_or_zero(member(matching, "debounce_ms")));
  const JsonValue* last_value = stored_row.find("last_triggered_at_ms");
  const std::optional<std::uint64_t> last = last_value != nullptr ? last_value->get_u64() : std::nullopt;
  if (!last || window == 0 || *last == 0) return false;
  // The guard stops the unsigned subtraction from wrapping when the clock is behind. With last
  // 5000, now 1000 and a window of 50, elapsed is 0 and the trigger is held.
  const std::uint64_t elapsed = now_ms >= *last ? now_ms - *last : 0;
  return elapsed < window;
}

std::expected<ServiceRuntime, std::string> service_definition_runtime(const JsonValue& definition) {
  const JsonValue* properties = member(&definition, "properties");
  if (properties == nullptr || !properties->is_object()) {
    return std::unexpected(std::string("service definition properties must be an object"));
  }
  ServiceRuntime runtime;
  const JsonValue* kind = properties->find("target_kind");
  runtime.target_kind = kind != nullptr && kind->is_string() ? kind->as_string() : std::string(kWorkflowTargetKind);
  // The parsed configuration is a local value, so moving its object out leaves the definition
  // untouched.
  if (std::optional<JsonValue> config = parsed_text(properties->find("target_config_json")); config && config->is_object()) {
    runtime.target_config = std::move(config->as_object());
  }
  return runtime;
}

std::string service_target_ref(const JsonValue& definition) {
  const JsonValue* ref = member(member(&definition, "properties"), "target_ref");
  return ref != nullptr && ref->is_string() ? ref->as_string() : std::string();
}

JsonObject service_triggered_payload(JsonObject payload, std::string_view trigger_type) {
  payload.insert_or_assign("trigger_type", JsonValue(trigger_type));
  return payload;
}

}  // namespace marnivole
