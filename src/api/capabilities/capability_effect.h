// capability_effect: the four capability routes, for both application
// services.
//
//   route path (before "?")              action               required                             serves
//   /api/workflow/capabilities           project_view         project_view                         GET  200 snapshot
//   /api/workflow/visibility             read_security_scope  read_security_scope, project_view    GET  200 visibility
//   /api/workflow/capabilities/approve   approve_action       approve_action                       POST 202 snapshot
//   /api/workflow/capabilities/revoke    approve_action       approve_action                       POST 202 snapshot
//
// Any other route path: no answer (nothing locked, audited or changed).
// Otherwise the registry is locked until the answer is built, and the
// request is audited first, whatever its method; a refusal answers 403
// MARNIVOLE_CAPABILITY_FORBIDDEN "Forbidden: action '{action}' requires
// capability ["a", "b"]"; an allowed request with a method the path does not
// serve answers unavailable_effect (501).
//
// Approve body: "action" a string non-empty when trimmed (422 "action is
// required") of at most kCapabilitySubjectBytes; "subject" a non-empty
// trimmed string, ASCII lower case, else the caller's subject, either of at
// most kCapabilitySubjectBytes; "capabilities" a string (one name,
// lower-cased, neither split nor trimmed) or an array (its strings
// lower-cased, not trimmed, empty ones kept) of names of at most
// kCapabilityNameBytes, else 422 "capabilities are required". A text past
// its bound: 422 "{field} is longer than {limit} bytes" (field "action",
// "subject", "capabilities" or "capabilities[i]"; capability_state.h),
// nothing approved. The names join the approvals of (subject, action
// lower-cased), unless that would take the approvals past
// kCapabilityRegistryNames: 409 MARNIVOLE_CAPABILITY_REGISTRY_FULL, nothing
// approved.
// Revoke body: "capability" a non-empty trimmed string (422 "capability is
// required") of at most kCapabilityNameBytes (field "capability"),
// lower-cased, added to the revocations of the subject (as in approve, at
// most kCapabilitySubjectBytes), unless the revocations hold
// kCapabilityRegistryNames names and this one is new: 409
// MARNIVOLE_CAPABILITY_REGISTRY_FULL.
// A body that is not JSON answers 422 with the reader's text; JSON that is
// no object has none of the keys. Only a request that passed every check
// changes the registry; the snapshot answered shows the change and the
// request's own audit record last.
//
// Thread-safety: takes the registry's mutex; safe from many threads.
#ifndef MARNIVOLE_API_CAPABILITIES_CAPABILITY_EFFECT_H_
#define MARNIVOLE_API_CAPABILITIES_CAPABILITY_EFFECT_H_

#include <optional>

#include "api/capabilities/capability_registry.h"
#include "api/routes/api_effect.h"

namespace marnivole {

std::optional<ApiEffectResponse> capability_effect(const ApiEffectRequest& request, CapabilityRegistry& registry);

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_CAPABILITY_EFFECT_H_
