// CapabilityState: the in-memory capability registry of one application
// service, and the two audit records it keeps.
//
//   approvals          (subject, action) -> capability names; an approval
//                      grants its names to the subject for every action
//   revoked            subject -> capability names; beats base set and
//                      approvals, never lifted
//   audit_log          one CapabilityAuditRecord per capability decision
//   syscall_audit_log  one SyscallAuditRecord per audited syscall
//
// Maps and sets iterate in ascending byte order of their keys (pair keys by
// subject, then action). The two audit lists are rings of the newest
// records, at most kAuditRingCapacity of them and at most
// kCapabilityAuditRingBytes / kSyscallAuditRingBytes of
// audit_record_bytes (audit_ring.h): every request that checks a capability
// appends one, so an unbounded list would grow without end. The texts a
// record copies are cut to a few kilobytes (audit_text.h).
//
// What approvals and revoked hold is bounded too, since every approval and
// revocation stays until the server stops: a stored subject or action has
// at most kCapabilitySubjectBytes bytes, a capability name at most
// kCapabilityNameBytes (the routes and the syscall that store them refuse a
// longer one, capability_text_refusal, naming the field), and the two maps
// hold at most kCapabilityRegistryNames names each (the approvals counting a
// name once per (subject, action) that holds it, the revocations once per
// subject). add_approvals and add_revocation store within that bound: a
// change that would pass it is refused whole (kCapabilityRegistryFull*),
// while names held already may be approved or revoked again. Nothing is
// ever dropped to make room: an approval or a revocation stays in force
// until the server stops. So the snapshot that the capability routes answer
// is bounded as well: the registry's texts plus the audit ring's bytes.
// Nothing is stored: a restart begins empty.
//
// Thread-safety: none of its own; CapabilityRegistry (capability_registry.h)
// guards one state with one mutex.
#ifndef MARNIVOLE_API_CAPABILITIES_CAPABILITY_STATE_H_
#define MARNIVOLE_API_CAPABILITIES_CAPABILITY_STATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/capabilities/audit_ring.h"
#include "json/json_value.h"

namespace marnivole {

using CapabilitySet = std::set<std::string, std::less<>>;

// One capability decision. As JSON (capability_audit_json) the keys are, in
// order: ts_ms, subject, action, required, granted, outcome ("allow" or
// "deny"), reason, parent_capabilities.
struct CapabilityAuditRecord {
  std::int64_t ts_ms = 0;  // Unix milliseconds; 0 before the epoch
  std::string subject;     // principal_subject of the caller
  std::string action;      // as the caller gave it
  std::vector<std::string> required;  // in the caller's order
  std::vector<std::string> granted{};  // the whole effective set, ascending
  bool allowed = false;
  std::string reason{};  // "" when allowed, else "missing=" + names joined ","
  std::vector<std::string> parent_capabilities{};  // the base set, ascending

  friend bool operator==(const CapabilityAuditRecord&, const CapabilityAuditRecord&) = default;
};

// One audited syscall; as JSON {ts_ms, version, op, status}.
struct SyscallAuditRecord {
  std::int64_t ts_ms = 0;
  std::string version;
  std::string op;
  std::string status;  // "ok", "blocked" or "error"

  friend bool operator==(const SyscallAuditRecord&, const SyscallAuditRecord&) = default;
};

// The memory a record holds: the struct, its texts, and one string object
// per listed name (what its ring counts against its byte bound).
std::size_t audit_record_bytes(const CapabilityAuditRecord& record) noexcept;
std::size_t audit_record_bytes(const SyscallAuditRecord& record) noexcept;

inline constexpr std::size_t kCapabilityNameBytes = 256;
inline constexpr std::size_t kCapabilitySubjectBytes = 1024;  // subjects and actions
inline constexpr std::size_t kCapabilityRegistryNames = 1024;
inline constexpr std::string_view kCapabilityRegistryFullCode = "MARNIVOLE_CAPABILITY_REGISTRY_FULL";
inline constexpr std::string_view kCapabilityRegistryFullApprovals =
    "the capability registry holds 1024 approved names, as many as it keeps; nothing was approved";
inline constexpr std::string_view kCapabilityRegistryFullRevocations =
    "the capability registry holds 1024 revoked names, as many as it keeps; nothing was revoked";

// "{field} is longer than {limit} bytes" when `text` has more than `limit`
// bytes (lower-casing keeps the length), else nullopt.
std::optional<std::string> capability_text_refusal(std::string_view field, std::string_view text, std::size_t limit);

struct CapabilityState {
  explicit CapabilityState(std::size_t audit_capacity = kAuditRingCapacity)
      : audit_log(audit_capacity, kCapabilityAuditRingBytes),
        syscall_audit_log(audit_capacity, kSyscallAuditRingBytes) {}

  std::map<std::pair<std::string, std::string>, CapabilitySet> approvals;
  std::map<std::string, CapabilitySet, std::less<>> revoked;
  AuditRing<CapabilityAuditRecord> audit_log;
  AuditRing<SyscallAuditRecord> syscall_audit_log;
};

// Adds `names` to the approvals of (subject, action); false, adding nothing,
// when the names new there would take the approvals past
// kCapabilityRegistryNames.
bool add_approvals(CapabilityState& state, std::string subject, std::string action,
                   const std::vector<std::string>& names);
// Adds `name` to the revocations of `subject`; false, adding nothing, when it
// is new there and the revocations hold kCapabilityRegistryNames names.
bool add_revocation(CapabilityState& state, std::string subject, std::string name);

JsonValue capability_audit_json(const CapabilityAuditRecord& record);
JsonValue syscall_audit_json(const SyscallAuditRecord& record);

// Names as a JSON array of strings, in the range's order.
template <class Names>
JsonValue capability_names_json(const Names& names) {
  JsonArray out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(name);
  return JsonValue(std::move(out));
}

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_CAPABILITY_STATE_H_
