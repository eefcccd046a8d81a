/*
 * Decides whether a principal may run a syscall, testing role and namespace before the registry is
 * asked, and builds the 403 for a refusal.
 */
#include "api/syscall/syscall_gate.h"

#include <string>
#include <vector>

#include "api/auth/principal_readers.h"
#include "json/error_text.h"

namespace marnivole {

bool syscall_allowed(const ApiEffectRequest& request, CapabilityRegistry& registry, std::string_view op, bool write,
                     std::span<const std::string_view> required) {
  // Reads skip the role test altogether.
  if (write && principal_role(request.principal) != "rw") return false;
  bool in_workflow = false;
  // One matching entry is enough: a list of "docs" and "*" passes, while an empty list is refused.
  for (const std::string& name : principal_strings(request.principal, "ns")) {
    if (name == "workflow" || name == "*") in_workflow = true;
  }
  if (!in_workflow) return false;
  return capability_allowed(request, registry, op, required);
}

ApiEffectResponse syscall_forbidden(std::string_view op) {
  return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN",
                      error_text("Syscall {} requires workflow namespace, role, and capability", {op}));
}

}  // namespace marnivole
