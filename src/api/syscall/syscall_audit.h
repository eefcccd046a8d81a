// The syscall audit list of a capability registry and the two read routes
// of the syscall surface.
//
// syscall_audit: appends {ts_ms, version, op, status} under the lock, each
// text cut to a few kilobytes (audit_text.h: the version is the caller's).
// syscall_read_effect (GET only; the route path is the path before "?"):
//   /api/syscall/v1        appends {ts_ms, "v1", "list_syscalls", "ok"} and
//                          answers 200 {"version": "v1", "ops": [the ten
//                          operation names]}
//   /api/syscall/v1/audit  answers 200 {"version": "v1", "events": [the last
//                          `limit` records, oldest first]}; limit is the
//                          query's "limit" (query_integer, default 200)
//                          clamped to 0..10000; the listing audits nothing
//   anything else          no answer
// Neither checks role, namespace or capability beyond the server's gate.
// The list holds the newest 10,000 records within kSyscallAuditRingBytes
// (the registry's ring, audit_ring.h).
//
// Thread-safety: each call takes the registry's lock once.
#ifndef MARNIVOLE_API_SYSCALL_SYSCALL_AUDIT_H_
#define MARNIVOLE_API_SYSCALL_SYSCALL_AUDIT_H_

#include <array>
#include <optional>
#include <string_view>

#include "api/capabilities/capability_registry.h"
#include "api/routes/api_effect.h"

namespace marnivole {

inline constexpr std::array<std::string_view, 10> kSyscallOperations = {
    "spawn_process", "terminate_process", "send_message", "receive_message", "mount_memory",
    "project_view",  "invoke_tool",       "checkpoint",   "resume",          "request_approval"};

void syscall_audit(CapabilityRegistry& registry, std::string_view version, std::string_view op,
                   std::string_view status);
std::optional<ApiEffectResponse> syscall_read_effect(const ApiEffectRequest& request, CapabilityRegistry& registry);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SYSCALL_SYSCALL_AUDIT_H_
