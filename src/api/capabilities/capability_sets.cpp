/*
 * Works out which capability names a principal holds: its own names first, then the approvals in
 * the state added, then the revocations taken away. The overload for a whole principal reads the
 * subject and base set from it and hands both to the other one.
 */
#include "api/capabilities/capability_sets.h"

#include <string>
#include <utility>
#include <vector>

#include "api/auth/principal_readers.h"
#include "api/capabilities/capability_catalog.h"

namespace marnivole {

CapabilitySet base_capabilities(const JsonValue& principal) {
  CapabilitySet out;
  const bool has_capabilities = principal.find("capabilities") != nullptr;
  if (has_capabilities || principal.find("caps") != nullptr) {
    for (std::string& name : principal_strings(principal, has_capabilities ? "capabilities" : "caps")) {
      if (name != "*") out.insert(std::move(name));
    }
    return out;
  }
  if (principal_role(principal) == "rw") {
    for (const CapabilityEntry& entry : kCapabilityCatalog) out.emplace(entry.name);
  } else {
    for (std::string_view name : kReadCapabilities) out.emplace(name);
  }
  return out;
}

// The empty action sorts before every other, so lower_bound lands on the subject's first entry,
// and the loop ends at the next subject.
CapabilitySet effective_capabilities(std::string_view subject, CapabilitySet base, const CapabilityState& state) {
  // Approvals are keyed (subject, action): the subject's entries are one run.
  for (auto it = state.approvals.lower_bound({std::string(subject), std::string()});
       it != state.approvals.end() && it->first.first == subject; ++it) {
    base.insert(it->second.begin(), it->second.end());
  }
  // Revocations are erased after the approvals are merged, so a name in both ends up not held;
  // erasing a name that is not in the set does nothing.
  if (auto revoked = state.revoked.find(subject); revoked != state.revoked.end()) {
    for (const std::string& name : revoked->second) base.erase(name);
  }
  return base;
}

CapabilitySet effective_capabilities(const JsonValue& principal, const CapabilityState& state) {
  return effective_capabilities(principal_subject(principal), base_capabilities(principal), state);
}

}  // namespace marnivole
