// The two views of the capability routes, both pure functions of the
// principal and the registry's state (the caller holds the lock).
//
// capability_snapshot: {catalogue, approvals, revoked, audit_log,
//   current_subject, effective_capabilities}
//   catalogue   under the published key "spec" (clients read it by that
//               name): the 15 catalogue rows {name, description,
//               action_kind, parent: null}, in catalogue order
//   approvals   [{subject, action, capabilities}] by (subject, action)
//   revoked     [{subject, capabilities}] by subject
//   audit_log   the kept capability audit records, oldest first (never the
//               syscall audit list)
//   current_subject, effective_capabilities  of the caller
// capability_visibility: {current_subject, current_role,
//   current_capabilities, namespaces {storage_namespace,
//   execution_namespace}, security_scope, storage_security_mapping (the
//   whole security scope object), can_access_public: true}
// Every name list is ascending.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_CAPABILITIES_CAPABILITY_VIEWS_H_
#define MARNIVOLE_API_CAPABILITIES_CAPABILITY_VIEWS_H_

#include "api/capabilities/capability_state.h"
#include "json/json_value.h"

namespace marnivole {

JsonValue capability_snapshot(const JsonValue& principal, const CapabilityState& state);
JsonValue capability_visibility(const JsonValue& principal, const CapabilityState& state);

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_CAPABILITY_VIEWS_H_
