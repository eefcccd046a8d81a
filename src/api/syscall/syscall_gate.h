// The gate of the syscall operations.
//
// syscall_allowed, in order:
//   1. a write operation needs principal_role "rw";
//   2. the principal's "ns" (list rule of principal_strings) must hold
//      "workflow" or "*";
//   3. capability_allowed with the operation name as action and the required
//      names (this step alone writes a capability audit record).
// Steps 1 and 2 refuse without a capability audit record.
// syscall_forbidden: 403 MARNIVOLE_CAPABILITY_FORBIDDEN "Syscall {op}
// requires workflow namespace, role, and capability".
//
// Thread-safety: capability_allowed takes the registry's lock.
#ifndef MARNIVOLE_API_SYSCALL_SYSCALL_GATE_H_
#define MARNIVOLE_API_SYSCALL_SYSCALL_GATE_H_

#include <span>
#include <string_view>

#include "api/capabilities/capability_registry.h"
#include "api/routes/api_effect.h"

namespace marnivole {

bool syscall_allowed(const ApiEffectRequest& request, CapabilityRegistry& registry, std::string_view op, bool write,
                     std::span<const std::string_view> required);
ApiEffectResponse syscall_forbidden(std::string_view op);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SYSCALL_SYSCALL_GATE_H_
