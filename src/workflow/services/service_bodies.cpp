/*
 * Turns the request bytes of the service operations into typed inputs, then normalises and checks
 * two of them. Each input type has one record description, picked by its type tag, and the three
 * readers go through one template that turns a reader error into plain text. Reading and
 * validating are separate steps: a reader leaves blank texts and outer white space as they came,
 * so the matching validator has to run on the same object before its texts count as trimmed and
 * non-blank. The validators change their argument and answer nullopt or a constant message.
 */
#include "workflow/services/service_bodies.h"

#include <array>

#include "json/unicode_text.h"

namespace marnivole {

std::string default_service_kind() { return "daemon"; }
std::string default_service_target_kind() { return "workflow"; }

// The entries stand in the order in which an array body is read, so moving or inserting one
// changes what array bodies mean. ["s","k","t","r"] reaches target_ref, the last required entry,
// and the later fields keep their defaults.
const JsonRecordDescription& json_description(std::type_identity<ServiceDeclareInput>) {
  using R = ServiceDeclareInput;
  // Built once, on the first call; being static, it outlives the returned reference.
  static const JsonRecordDescription d = json_struct<R>("ServiceDeclareInput",
                                                        {
                                                            json_required<&R::service_id>("service_id"),
                                                            json_defaulted<&R::service_kind>("service_kind"),
                                                            json_defaulted<&R::target_kind>("target_kind"),
                                                            json_required<&R::target_ref>("target_ref"),
                                                            json_defaulted<&R::target_config>("target_config"),
                                                            json_defaulted<&R::enabled>("enabled"),
                                                            json_defaulted<&R::autostart>("autostart"),
                                                            json_defaulted<&R::restart_policy>("restart_policy"),
                                                            json_defaulted<&R::heartbeat_ttl_ms>("heartbeat_ttl_ms"),
                                                            json_defaulted<&R::trigger_specs>("trigger_specs"),
                                                        })
                                             .skipping_undeclared_keys();
  return d;
}

const JsonRecordDescription& json_description(std::type_identity<ServiceTriggerInput>) {
  using R = ServiceTriggerInput;
  static const JsonRecordDescription d = json_struct<R>("ServiceTriggerInput",
                                                        {
                                                            json_required<&R::trigger_type>("trigger_type"),
                                                            json_defaulted<&R::payload>("payload"),
                                                        })
                                             .skipping_undeclared_keys();
  return d;
}

const JsonRecordDescription& json_description(std::type_identity<HeartbeatInput>) {
  using R = HeartbeatInput;
  static const JsonRecordDescription d = json_struct<R>("HeartbeatInput",
                                                        {
                                                            json_required<&R::instance_id>("instance_id"),
                                                            json_defaulted<&R::payload>("payload"),
                                                        })
                                             .skipping_undeclared_keys();
  return d;
}

namespace {

// Reads one body as T; a failure is reduced to its text, which already holds the line and column.
template <class T>
std::expected<T, std::string> read_body(std::string_view body) {
  std::expected<T, JsonError> read = record_from_text<T>(body);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

void trim_in_place(std::string& text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  // The view points into text itself, so a separate string is built before the assignment.
  // Trimming can only shorten, so equal sizes mean nothing changed and the copy is skipped.
  if (trimmed.size() != text.size()) text = std::string(trimmed);
}

// The trimmed view serves the check alone, so the rule keeps its white space. A missing type, a
// number such as 5 and a blank string all give false.
bool has_type(const JsonValue& rule) {
  const JsonValue* type = rule.find("type");
  return type != nullptr && type->is_string() && !trim_unicode_white_space(type->as_string()).empty();
}

}  // namespace

std::expected<ServiceDeclareInput, std::string> read_service_declare_input(std::string_view body) {
  return read_body<ServiceDeclareInput>(body);
}

std::expected<ServiceTriggerInput, std::string> read_service_trigger_input(std::string_view body) {
  return read_body<ServiceTriggerInput>(body);
}

std::expected<HeartbeatInput, std::string> read_heartbeat_input(std::string_view body) {
  return read_body<HeartbeatInput>(body);
}

std::optional<std::string_view> validate_service_declare(ServiceDeclareInput& input) {
  // Trimming comes before the emptiness test, so a text of white space alone is refused like an
  // empty one.
  for (std::string* text : {&input.service_id, &input.service_kind, &input.target_kind, &input.target_ref}) {
    trim_in_place(*text);
  }
  if (input.service_id.empty() || input.service_kind.empty() || input.target_kind.empty() ||
      input.target_ref.empty()) {
    return kServiceDeclareRequired;
  }
  // Raised before the trigger rules are checked, so a declaration refused for a rule has its
  // heartbeat_ttl_ms changed as well.
  if (input.heartbeat_ttl_ms < 1) input.heartbeat_ttl_ms = 1;
  for (const JsonValue& rule : input.trigger_specs) {
    if (!has_type(rule)) return kTriggerTypeRequired;
  }
  return std::nullopt;
}

std::optional<std::string_view> validate_service_trigger(ServiceTriggerInput& input) {
  trim_in_place(input.trigger_type);
  ascii_lowercase_in_place(input.trigger_type);
  // Compared with text that is already trimmed and lower-cased, so each entry must be written that
  // way to be reachable. Inner spaces have to match exactly: "graph change" passes, "graph_change"
  // does not.
  static constexpr std::array<std::string_view, 6> kTypes = {
      "restart", "schedule", "autostart", "graph change", "external event", "message arrival"};
  for (std::string_view type : kTypes) {
    if (input.trigger_type == type) return std::nullopt;
  }
  return kUnsupportedTriggerType;
}

}  // namespace marnivole
