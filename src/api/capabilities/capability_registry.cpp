#include "api/capabilities/capability_registry.h"

#include "api/capabilities/capability_decision.h"

namespace marnivole {

bool capability_allowed(const ApiEffectRequest& request, CapabilityRegistry& registry, std::string_view action,
                        std::span<const std::string_view> required) {
  const std::int64_t ts_ms = now_ms();  // read before the lock: nothing slow under it
  return registry.with_state([&](CapabilityState& state) {
    return audit_capability(request.principal, state, action, required, ts_ms);
  });
}

}  // namespace marnivole
