// The capabilities a principal holds.
//
// base_capabilities: what the principal brings by itself.
//   1. When the principal has the key "capabilities" or "caps" (whatever its
//      value): the list of "capabilities" when that key is present, else of
//      "caps", read by the list rule of principal_strings (a comma-separated
//      text or an array of texts; pieces trimmed, empty ones dropped, ASCII
//      lower case; any other value gives nothing), with "*" dropped (no
//      wildcard). May be empty; the role is not consulted.
//   2. Else role "rw": all 15 catalogue names.
//   3. Else the five read capabilities.
// effective_capabilities: the base set, plus every name approved for the
//   principal's subject under any action, minus the subject's revocations.
//
// Thread-safety: pure functions; the caller holds the registry's lock when
// it passes a registry's state.
#ifndef MARNIVOLE_API_CAPABILITIES_CAPABILITY_SETS_H_
#define MARNIVOLE_API_CAPABILITIES_CAPABILITY_SETS_H_

#include <string_view>

#include "api/capabilities/capability_state.h"
#include "json/json_value.h"

namespace marnivole {

CapabilitySet base_capabilities(const JsonValue& principal);
CapabilitySet effective_capabilities(const JsonValue& principal, const CapabilityState& state);
// The same for a subject and base set already read from the principal.
CapabilitySet effective_capabilities(std::string_view subject, CapabilitySet base, const CapabilityState& state);

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_CAPABILITY_SETS_H_
