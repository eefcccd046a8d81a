/*
 * Decides whether a principal holds the required names and logs that decision. The base set comes
 * from the principal, the effective set also takes in what the state holds for its subject, and
 * one pass over the required names collects the missing ones. The record is appended for a denial
 * too, before the result is returned.
 */
#include "api/capabilities/capability_decision.h"

#include <string>
#include <utility>
#include <vector>

#include "api/auth/principal_readers.h"
#include "api/capabilities/audit_text.h"
#include "api/capabilities/capability_sets.h"
#include "api/routes/api_effect.h"

namespace marnivole {

bool audit_capability(const JsonValue& principal, CapabilityState& state, std::string_view action,
                      std::span<const std::string_view> required, std::int64_t ts_ms) {
  CapabilityAuditRecord record;
  record.ts_ms = ts_ms < 0 ? 0 : ts_ms;
  const std::string subject = principal_subject(principal);
  const CapabilitySet base = base_capabilities(principal);
  const CapabilitySet effective = effective_capabilities(subject, base, state);

  std::string missing;
  for (std::string_view name : required) {
    if (effective.contains(name)) continue;
    // The prefix goes in with the first missing name, so even an empty required name leaves the
    // text non-empty and denies.
    missing += missing.empty() ? "missing=" : ",";
    missing += name;
  }
  // The decision above saw the whole texts; the record keeps them cut.
  record.allowed = missing.empty();
  record.subject = audit_text(subject);
  record.action = audit_text(action);
  record.required = audit_names(required);
  record.reason = audit_text(missing);
  record.granted = audit_names(effective);
  record.parent_capabilities = audit_names(base);
  // Copied out because the record is moved into the log next.
  const bool allowed = record.allowed;
  state.audit_log.push_back(std::move(record));
  return allowed;
}

bool audit_capability(const JsonValue& principal, CapabilityState& state, std::string_view action,
                      std::span<const std::string_view> required) {
  return audit_capability(principal, state, action, required, now_ms());
}

}  // namespace marnivole
