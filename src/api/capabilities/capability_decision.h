// audit_capability: one capability decision against a registry's state,
// with its audit record.
//
//   1. effective = effective_capabilities of the principal;
//   2. allowed when every required name is in it (an empty list allows);
//   3. missing = the required names not in it, in required order, repeats
//      kept;
//   4. one CapabilityAuditRecord appended to state.audit_log: granted = the
//      whole effective set, reason "" or "missing=" + missing joined ",",
//      parent_capabilities = the base set; its texts and lists cut as
//      audit_text.h says (the decision itself sees them whole).
// Never fails. The caller holds the registry's lock (capability_allowed in
// capability_registry.h takes it for a single decision).
//
// Thread-safety: modifies `state`; see above.
#ifndef MARNIVOLE_API_CAPABILITIES_CAPABILITY_DECISION_H_
#define MARNIVOLE_API_CAPABILITIES_CAPABILITY_DECISION_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "api/capabilities/capability_state.h"
#include "json/json_value.h"

namespace marnivole {

bool audit_capability(const JsonValue& principal, CapabilityState& state, std::string_view action,
                      std::span<const std::string_view> required);
// The same with the record's time given (tests; the above reads the clock).
bool audit_capability(const JsonValue& principal, CapabilityState& state, std::string_view action,
                      std::span<const std::string_view> required, std::int64_t ts_ms);

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_CAPABILITY_DECISION_H_
