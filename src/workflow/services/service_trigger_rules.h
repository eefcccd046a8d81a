// The pure decisions of a service trigger, shared by both stores.
//
// service_trigger_is_suppressed(definition, stored_row, trigger_type, now_ms)
// answers whether a trigger of an existing, idle service is held back:
//   1. the definition's properties.enabled is the boolean false: yes;
//   2. the rules are properties.trigger_specs_json parsed as a JSON array
//      (anything else: no rules); the matching rule is the first whose
//      "type" is a string that, trimmed of white space, equals the trigger
//      type ignoring ASCII case; none: no;
//   3. the rule's "enabled" is the boolean false: yes;
//   4. window = max(cooldown_ms, debounce_ms), each a non-negative JSON
//      integer (u64) or 0; the row's last_triggered_at_ms as a u64, absent:
//      no; a window or a last trigger of 0: no;
//   5. yes exactly when now_ms - last (0 when now_ms < last) < window.
// Cooldown and debounce therefore act as one window after the last taken
// trigger, which only a taken trigger moves.
//
// service_definition_runtime(definition): the target kind (properties
// target_kind when a string, the empty one included, else "workflow") and
// the target configuration (properties target_config_json parsed to an
// object, else {}); properties that are no object fail with
// "service definition properties must be an object".
//
// service_target_ref(definition): properties.target_ref when a string,
// else "".
//
// service_triggered_payload(payload, trigger_type): the trigger payload with
// "trigger_type" set (in its place when present, else last).
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TRIGGER_RULES_H_
#define MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TRIGGER_RULES_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace marnivole {

inline constexpr std::string_view kWorkflowTargetKind = "workflow";

struct ServiceRuntime {
  std::string target_kind;
  JsonObject target_config;
};

bool service_trigger_is_suppressed(const JsonValue& definition, const JsonObject& stored_row,
                                   std::string_view trigger_type, std::uint64_t now_ms);

std::expected<ServiceRuntime, std::string> service_definition_runtime(const JsonValue& definition);

std::string service_target_ref(const JsonValue& definition);

JsonObject service_triggered_payload(JsonObject payload, std::string_view trigger_type);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_SERVICES_SERVICE_TRIGGER_RULES_H_
