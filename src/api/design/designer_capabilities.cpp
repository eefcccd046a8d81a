/*
 * Answers the designer descriptor request from the principal and one injected check, choosing
 * between a 403 error and a constant JSON body. No state is kept between calls.
 */
#include "api/design/designer_capabilities.h"

#include <algorithm>
#include <string>
#include <vector>

#include "api/auth/principal_readers.h"

namespace marnivole {
namespace {

// Matches whole entries exactly, so "*" is no pattern here; it counts only because the caller
// looks it up by name.
bool holds(const std::vector<std::string>& list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

}  // namespace

ApiEffectResponse designer_capabilities_answer(const ApiEffectRequest& request,
                                               DesignCapabilityCheck capability_allowed) {
  const JsonValue& principal = request.principal;
  const std::vector<std::string> namespaces = principal_strings(principal, "ns");
  const std::vector<std::string> capabilities =
      principal_strings(principal, principal.find("capabilities") != nullptr ? "capabilities" : "caps");
  // The && order matters: capability_allowed records an audit entry, so it must stay last, after
  // both list lookups.
  const bool allowed = (holds(namespaces, "workflow") || holds(namespaces, "*")) &&
                       holds(capabilities, kDesignInspectCapability) && capability_allowed(kDesignInspectCapability);
  if (!allowed) {
    return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN", kDesignInspectRefusal);
  }
  return ApiEffectResponse{.content_type = "application/json",
                           .body = std::string(kDesignerCapabilitiesBody),
                           .status = 200};
}

}  // namespace marnivole
