// CapabilityRegistry: the capability registry of one application service
// (one CapabilityState behind one mutex), and capability_allowed, the gate
// every capability-checked operation asks.
//
// HOW TO GATE AN OPERATION (design routes, service operations, dead-letter
// replay, orphan repair, syscalls):
//
//   if (!capability_allowed(request, capabilities(), "service.manage", {"service.manage"})) {
//     return effect_error(403, "MARNIVOLE_CAPABILITY_FORBIDDEN", "...your route's text...");
//   }
//
//   request   the ApiEffectRequest; its principal is the one judged
//   registry  RouteFamiliesService::capabilities() of the service
//   action    the action text recorded in the audit record
//   required  the capability names that must all be held, in the order the
//             refusal reason lists missing ones (an empty list allows)
//   returns   true when allowed. Never fails, never throws for valid input.
// Every call, allowed or refused, appends exactly one CapabilityAuditRecord
// (capability_state.h). The caller words its own 403 answer.
//
// `with_state` runs a function on the state under the lock (the capability
// routes hold it from the decision to the built answer; the syscall routes
// append to and list the syscall audit list through it). Never call store
// operations or capability_allowed inside it: the mutex is not recursive and
// must not be held across store work. A function that throws releases the
// lock and leaves the state usable as it left it (no poisoned state).
//
// Thread-safety: all members are safe to call from many threads at once.
#ifndef MARNIVOLE_API_CAPABILITIES_CAPABILITY_REGISTRY_H_
#define MARNIVOLE_API_CAPABILITIES_CAPABILITY_REGISTRY_H_

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "api/capabilities/capability_state.h"
#include "api/routes/api_effect.h"

namespace marnivole {

class CapabilityRegistry {
 public:
  explicit CapabilityRegistry(std::size_t audit_capacity = kAuditRingCapacity) : state_(audit_capacity) {}
  CapabilityRegistry(const CapabilityRegistry&) = delete;
  CapabilityRegistry& operator=(const CapabilityRegistry&) = delete;

  template <class F>
  decltype(auto) with_state(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(fn)(state_);
  }

 private:
  std::mutex mutex_;
  CapabilityState state_;
};

bool capability_allowed(const ApiEffectRequest& request, CapabilityRegistry& registry, std::string_view action,
                        std::span<const std::string_view> required);
inline bool capability_allowed(const ApiEffectRequest& request, CapabilityRegistry& registry, std::string_view action,
                               std::initializer_list<std::string_view> required) {
  return capability_allowed(request, registry, action, std::span<const std::string_view>(required.begin(), required.size()));
}

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_CAPABILITY_REGISTRY_H_
