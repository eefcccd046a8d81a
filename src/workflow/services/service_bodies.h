// The request bodies of the service operations, read from the request bytes
// by the strict record reader (json_record.h), with their defaults and the
// two validators.
//
//   ServiceDeclareInput  service_id (required), service_kind ("daemon"),
//                        target_kind ("workflow"), target_ref (required),
//                        target_config ({}), enabled (true), autostart
//                        (false), restart_policy ({}), heartbeat_ttl_ms
//                        (60000), trigger_specs ([])
//   ServiceTriggerInput  trigger_type (required), payload ({})
//   HeartbeatInput       instance_id (required), payload ({})
//
// Reading (the same for the three): exactly one JSON value with white space
// around it; an object (keys in any order, keys that are no field ignored,
// a field given twice refused, an explicit null a wrong type) or an array
// read by position in the field order above (at least up to the last
// required field; more elements than fields refused). Expected kinds in the
// errors: "a string", "a boolean", "i64", "a map", "a sequence", "struct
// ServiceDeclareInput" and so on; every error text ends with " at line {}
// column {}". The error text is what the operations answer with 422.
//
// validate_service_declare trims the four texts (Unicode White_Space), then
// refuses a blank one, raises heartbeat_ttl_ms to at least 1 and checks that
// every trigger rule is an object with a non-blank string "type" (the rules
// themselves stay as sent). validate_service_trigger trims and ASCII
// lower-cases trigger_type, then accepts six types exactly.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_SERVICES_SERVICE_BODIES_H_
#define MARNIVOLE_WORKFLOW_SERVICES_SERVICE_BODIES_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "json/json_value.h"

namespace marnivole {

std::string default_service_kind();
std::string default_service_target_kind();

struct ServiceDeclareInput {
  std::string service_id;
  std::string service_kind = default_service_kind();
  std::string target_kind = default_service_target_kind();
  std::string target_ref;
  JsonObject target_config{};
  bool enabled = true;
  bool autostart = false;
  JsonObject restart_policy{};
  std::int64_t heartbeat_ttl_ms = 60000;
  std::vector<JsonValue> trigger_specs{};
};

struct ServiceTriggerInput {
  std::string trigger_type;
  JsonObject payload{};
};

struct HeartbeatInput {
  std::string instance_id;
  JsonObject payload{};
};

const JsonRecordDescription& json_description(std::type_identity<ServiceDeclareInput>);
const JsonRecordDescription& json_description(std::type_identity<ServiceTriggerInput>);
const JsonRecordDescription& json_description(std::type_identity<HeartbeatInput>);

// The body read from the request bytes, or the reader's error text.
std::expected<ServiceDeclareInput, std::string> read_service_declare_input(std::string_view body);
std::expected<ServiceTriggerInput, std::string> read_service_trigger_input(std::string_view body);
std::expected<HeartbeatInput, std::string> read_heartbeat_input(std::string_view body);

inline constexpr std::string_view kServiceDeclareRequired =
    "service_id, service_kind, target_kind, and target_ref are required";
inline constexpr std::string_view kTriggerTypeRequired = "trigger_specs[].type is required";
inline constexpr std::string_view kUnsupportedTriggerType = "unsupported trigger_type";

// nullopt when valid; the declaration is changed in place either way.
std::optional<std::string_view> validate_service_declare(ServiceDeclareInput& input);
std::optional<std::string_view> validate_service_trigger(ServiceTriggerInput& input);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_SERVICES_SERVICE_BODIES_H_
