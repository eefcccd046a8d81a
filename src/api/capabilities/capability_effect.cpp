/*
 * Serves the capability routes from one static table that gives each path its method, audited
 * action and required names. A request is matched by path, then audited, checked for its method
 * and answered in a single call under the registry's lock, so no other change comes between the
 * decision and what it permits. The approve and revoke handlers validate the whole body before
 * they touch the state, then answer with a snapshot taken after the change.
 */
#include "api/capabilities/capability_effect.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/auth/principal_readers.h"
#include "api/capabilities/capability_decision.h"
#include "api/capabilities/capability_views.h"
#include "api/routes/route_errors.h"
#include "api/routes/route_values.h"
#include "json/json_reader.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

enum class CapabilityRoute { kSnapshot, kVisibility, kApprove, kRevoke };

// One route. `required` has room for two names, and required_count says how many of them are in
// use.
struct CapabilityRouteRow {
  std::string_view path;
  CapabilityRoute route;
  std::string_view method;
  std::string_view action;
  std::array<std::string_view, 2> required;
  std::size_t required_count;
};

constexpr std::array<CapabilityRouteRow, 4> kRoutes = {{
    {"/api/workflow/capabilities", CapabilityRoute::kSnapshot, "GET", "project_view", {"project_view"}, 1},
    {"/api/workflow/visibility", CapabilityRoute::kVisibility, "GET", "read_security_scope",
     {"read_security_scope", "project_view"}, 2},
    {"/api/workflow/capabilities/approve", CapabilityRoute::kApprove, "POST", "approve_action", {"approve_action"}, 1},
    {"/api/workflow/capabilities/revoke", CapabilityRoute::kRevoke, "POST", "approve_action", {"approve_action"}, 1},
}};

// Lists the required names whether held or not; which of them were missing goes into the audit
// record's reason instead.
ApiEffectResponse forbidden(const CapabilityRouteRow& row) {
  std::string message = "Forbidden: action '";
  message += row.action;
  message += "' requires capability [";
  for (std::size_t i = 0; i < row.required_count; ++i) {
    if (i > 0) message += ", ";
    message += '"';
    message += row.required[i];
    message += '"';
  }
  message += ']';
  return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN", message);
}

// The key's value trimmed, when it is a string that trimming leaves
// non-empty.
std::optional<std::string_view> trimmed_string(const JsonValue& body, std::string_view key) {
  // The result is a view into the body's own string, so the parsed body has to outlive it.
  const JsonValue* value = body.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = trim_unicode_white_space(value->as_string());
  if (text.empty()) return std::nullopt;
  return text;
}

std::string target_subject(const JsonValue& body, const JsonValue& principal) {
  // A subject that is absent, blank or not a string falls back to the caller, so {"subject":7}
  // acts on the caller's own entries.
  if (std::optional<std::string_view> subject = trimmed_string(body, "subject")) return ascii_lowercase(*subject);
  return principal_subject(principal);
}

// The approve body's names: a string is one name; an array gives its string
// items. Lower-cased, never trimmed. The first name past
// kCapabilityNameBytes is refused, named by its place ("capabilities", or
// "capabilities[i]" counting every item of the array).
std::expected<std::vector<std::string>, std::string> approved_names(const JsonValue& body) {
  std::vector<std::string> out;
  const JsonValue* value = body.find("capabilities");
  // An absent key gives an empty list, as does an array without strings; approve turns both into
  // its 422.
  if (value == nullptr) return out;
  if (value->is_string()) {
    if (auto refused = capability_text_refusal("capabilities", value->as_string(), kCapabilityNameBytes)) {
      return std::unexpected(std::move(*refused));
    }
    // Lowering ASCII letters keeps the length, so the bound checked above holds for the stored
    // name too.
    out.push_back(ascii_lowercase(value->as_string()));
  } else if (value->is_array()) {
    const JsonArray& items = value->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Skipped items still count in the index, so in ["c", 7, "d"] a refusal of "d" would name
      // capabilities[2].
      if (!items[i].is_string()) continue;
      if (auto refused = capability_text_refusal("capabilities[" + std::to_string(i) + "]", items[i].as_string(),
                                                 kCapabilityNameBytes)) {
        return std::unexpected(std::move(*refused));
      }
      out.push_back(ascii_lowercase(items[i].as_string()));
    }
  }
  return out;
}

ApiEffectResponse approve(const ApiEffectRequest& request, CapabilityState& state) {
  std::expected<JsonValue, JsonError> body = parse_json(request.body);
  if (!body) return invalid_request_effect(body.error().to_string());
  std::optional<std::string_view> action = trimmed_string(*body, "action");
  if (!action) return invalid_request_effect("action is required");
  if (auto refused = capability_text_refusal("action", *action, kCapabilitySubjectBytes)) {
    return invalid_request_effect(*refused);
  }
  std::string subject = target_subject(*body, request.principal);
  // Checked after the fallback, so the caller's own subject has to meet the bound too.
  if (auto refused = capability_text_refusal("subject", subject, kCapabilitySubjectBytes)) {
    return invalid_request_effect(*refused);
  }
  auto names = approved_names(*body);
  if (!names) return invalid_request_effect(names.error());
  if (names->empty()) return invalid_request_effect("capabilities are required");

  // The first step that can change the state; each refusal above returns before it.
  if (!add_approvals(state, std::move(subject), ascii_lowercase(*action), *names)) {
    return effect_error(409, kCapabilityRegistryFullCode, kCapabilityRegistryFullApprovals);
  }
  return json_effect(202, capability_snapshot(request.principal, state));
}

// Same order as approve: body, name, subject, then the bound on held names. The first failing
// check gives the answer.
ApiEffectResponse revoke(const ApiEffectRequest& request, CapabilityState& state) {
  std::expected<JsonValue, JsonError> body = parse_json(request.body);
  if (!body) return invalid_request_effect(body.error().to_string());
  std::optional<std::string_view> capability = trimmed_string(*body, "capability");
  if (!capability) return invalid_request_effect("capability is required");
  if (auto refused = capability_text_refusal("capability", *capability, kCapabilityNameBytes)) {
    return invalid_request_effect(*refused);
  }
  std::string subject = target_subject(*body, request.principal);
  if (auto refused = capability_text_refusal("subject", subject, kCapabilitySubjectBytes)) {
    return invalid_request_effect(*refused);
  }

  if (!add_revocation(state, std::move(subject), ascii_lowercase(*capability))) {
    return effect_error(409, kCapabilityRegistryFullCode, kCapabilityRegistryFullRevocations);
  }
  return json_effect(202, capability_snapshot(request.principal, state));
}

}  // namespace

std::optional<ApiEffectResponse> capability_effect(const ApiEffectRequest& request, CapabilityRegistry& registry) {
  const std::string_view path = route_path(request.path);
  const CapabilityRouteRow* row = nullptr;
  for (const CapabilityRouteRow& candidate : kRoutes) {
    if (candidate.path == path) row = &candidate;
  }
  if (row == nullptr) return std::nullopt;

  // Read before the lock, so time spent waiting for the mutex does not show in the record.
  const std::int64_t ts_ms = now_ms();
  return registry.with_state([&](CapabilityState& state) -> ApiEffectResponse {
    // The span covers just the names in use; an unused second slot would otherwise count as a
    // required name and deny.
    const std::span<const std::string_view> required(row->required.data(), row->required_count);
    if (!audit_capability(request.principal, state, row->action, required, ts_ms)) return forbidden(*row);
    // Compared after the audit, so a caller without the capability gets 403 even with the wrong
    // method. The match is exact: "get" is not "GET".
    if (request.method != row->method) return unavailable_effect(request);
    switch (row->route) {
      case CapabilityRoute::kSnapshot:
        return json_effect(200, capability_snapshot(request.principal, state));
      case CapabilityRoute::kVisibility:
        return json_effect(200, capability_visibility(request.principal, state));
      case CapabilityRoute::kApprove:
        return approve(request, state);
      case CapabilityRoute::kRevoke:
        return revoke(request, state);
    }
    // None of the four enumerators gets here; it gives the lambda a return on the path after the
    // switch. As the switch has no default, compilers can warn about a route left out.
    return unavailable_effect(request);
  });
}

}  // namespace marnivole
