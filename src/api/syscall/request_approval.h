// request_approval_syscall: the "request_approval" syscall, which records a
// decision about a capability. Reads `args` of the input:
//
//   action      trimmed, then ASCII lower case; absent, not a string or
//               blank: 400 MARNIVOLE_INVALID_REQUEST "action is required"
//   "deny"      200 {version, op, "status": "blocked", "result": {},
//               "error": {"reason": args.reason if a string, else
//               "request denied"}}; nothing stored
//   "grant"     capability (trimmed; blank: 400 "capability is required for
//               grant"), lower-cased, added to approvals[(subject, approval
//               action)], the approval action being args.approval_action
//               lower-cased, NOT trimmed, when a string, else
//               "request_approval"; 200 {..., "status": "ok", "result":
//               {"status": "approved", "approval": {subject, action,
//               capabilities: [capability]}}}
//   "revoke"    the same check ("capability is required for revoke"); the
//               capability joins revoked[subject]; 200 {..., "result":
//               {"status": "revoked", "revocation": {subject, capability}}}
//   otherwise   200 {..., "status": "ok", "result": {"status": "requested",
//               "reason": args.reason if a string, else "approval
//               pending"}}; nothing stored
// subject: args.subject trimmed, lower-cased when that leaves text, else
// principal_subject of the caller. Names are any text (no catalogue check).
// Grant and revoke keep the registry's bounds (capability_state.h): a
// capability past kCapabilityNameBytes, a subject or approval action past
// kCapabilitySubjectBytes is 400 MARNIVOLE_INVALID_REQUEST "{field} is
// longer than {limit} bytes" (args.capability, args.subject,
// args.approval_action); a registry that cannot take the new name is 409
// MARNIVOLE_CAPABILITY_REGISTRY_FULL; either way nothing is stored.
// The caller (the syscall dispatcher) gated and audits the request.
//
// Thread-safety: grant and revoke take the registry's lock once, around the
// change and the answer.
#ifndef MARNIVOLE_API_SYSCALL_REQUEST_APPROVAL_H_
#define MARNIVOLE_API_SYSCALL_REQUEST_APPROVAL_H_

#include "api/capabilities/capability_registry.h"
#include "api/routes/api_effect.h"
#include "api/syscall/syscall_input.h"

namespace marnivole {

ApiEffectResponse request_approval_syscall(const ApiEffectRequest& request, CapabilityRegistry& registry,
                                           const SyscallInput& input);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SYSCALL_REQUEST_APPROVAL_H_
