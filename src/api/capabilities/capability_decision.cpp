#include "api/capabilities/capability_decision.h"

#include <string>
#include <utility>
#include <vector>

#include "api/api_effect.h"
#include "api/auth/principal_readers.h"
#include "api/capabilities/capability_sets.h"

namespace marnivole {

bool audit_capability(const JsonValue& principal, CapabilityState& state, std::string_view action,
                      std::span<const std::string_view> required, std::int64_t ts_ms) {
  CapabilityAuditRecord record;
  record.ts_ms = ts_ms < 0 ? 0 : ts_ms;
  record.subject = principal_subject(principal);
  const CapabilitySet base = base_capabilities(principal);
  const CapabilitySet effective = effective_capabilities(record.subject, base, state);

  std::string missing;
  record.required.reserve(required.size());
  for (std::string_view name : required) {
    record.required.emplace_back(name);
    if (effective.contains(name)) continue;
    missing += missing.empty() ? "missing=" : ",";
    missing += name;
  }
  record.allowed = missing.empty();
  record.reason = std::move(missing);
  record.action = std::string(action);
  record.granted.assign(effective.begin(), effective.end());
  record.parent_capabilities.assign(base.begin(), base.end());
  const bool allowed = record.allowed;
  state.audit_log.push_back(std::move(record));
  return allowed;
}

bool audit_capability(const JsonValue& principal, CapabilityState& state, std::string_view action,
                      std::span<const std::string_view> required) {
  return audit_capability(principal, state, action, required, now_ms());
}

}  // namespace marnivole
