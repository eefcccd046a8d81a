/*
 * Keeps the approval and revocation maps within their name bound, and gives audit records a byte
 * size and a JSON form. Both add functions first work out whether anything new would be stored,
 * then test the bound, and only then touch the map, so a refused call leaves the state unchanged.
 */
#include "api/capabilities/capability_state.h"

#include <algorithm>

#include "json/error_text.h"

namespace marnivole {

namespace {

// Counts text length, not string capacity: the names "a" and "bc" come to two string objects plus
// 3 bytes.
std::size_t names_bytes(const std::vector<std::string>& names) noexcept {
  std::size_t total = 0;
  for (const std::string& name : names) total += sizeof(std::string) + name.size();
  return total;
}

// The names a map of name sets holds, each set counted whole.
template <class Map>
std::size_t held_names(const Map& map) noexcept {
  std::size_t total = 0;
  for (const auto& entry : map) total += entry.second.size();
  return total;
}

}  // namespace

std::optional<std::string> capability_text_refusal(std::string_view field, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::nullopt;
  return error_text("{} is longer than {} bytes", {field, limit});
}

// With 1023 names held, approving "a" twice in one list, where "a" is new, adds one name and fits
// at 1024, while a new "a" and "b" would make 1025 and are refused together.
bool add_approvals(CapabilityState& state, std::string subject, std::string action,
                   const std::vector<std::string>& names) {
  std::pair<std::string, std::string> key{std::move(subject), std::move(action)};
  const auto held = state.approvals.find(key);
  CapabilitySet fresh;  // a name listed twice is new once
  for (const std::string& name : names) {
    if (held == state.approvals.end() || !held->second.contains(name)) fresh.insert(name);
  }
  // Tested before the bound, so approving names already held succeeds even when the map is full,
  // and an empty list creates no entry.
  if (fresh.empty()) return true;
  if (held_names(state.approvals) + fresh.size() > kCapabilityRegistryNames) return false;
  // The key is moved only here, after the lookup that needed it; merge moves the set's nodes over
  // without copying the strings.
  state.approvals[std::move(key)].merge(fresh);
  return true;
}

bool add_revocation(CapabilityState& state, std::string subject, std::string name) {
  const auto held = state.revoked.find(subject);
  if (held != state.revoked.end() && held->second.contains(name)) return true;
  // Just one name is added per call, so the test is >=: with 1023 held it goes in and makes 1024,
  // with 1024 held it is refused.
  if (held_names(state.revoked) >= kCapabilityRegistryNames) return false;
  state.revoked[std::move(subject)].insert(std::move(name));
  return true;
}

std::size_t audit_record_bytes(const CapabilityAuditRecord& record) noexcept {
  return sizeof(CapabilityAuditRecord) + record.subject.size() + record.action.size() + record.reason.size() +
         names_bytes(record.required) + names_bytes(record.granted) + names_bytes(record.parent_capabilities);
}

std::size_t audit_record_bytes(const SyscallAuditRecord& record) noexcept {
  return sizeof(SyscallAuditRecord) + record.version.size() + record.op.size() + record.status.size();
}

JsonValue capability_audit_json(const CapabilityAuditRecord& record) {
  JsonObject out;
  out.reserve(8);
  // The clamp applies to the JSON only; the record itself keeps a negative time as it was given.
  out.insert_or_assign("ts_ms", JsonValue(std::max<std::int64_t>(record.ts_ms, 0)));
  out.insert_or_assign("subject", JsonValue(record.subject));
  out.insert_or_assign("action", JsonValue(record.action));
  out.insert_or_assign("required", capability_names_json(record.required));
  out.insert_or_assign("granted", capability_names_json(record.granted));
  out.insert_or_assign("outcome", JsonValue(record.allowed ? "allow" : "deny"));
  out.insert_or_assign("reason", JsonValue(record.reason));
  out.insert_or_assign("parent_capabilities", capability_names_json(record.parent_capabilities));
  return JsonValue(std::move(out));
}

JsonValue syscall_audit_json(const SyscallAuditRecord& record) {
  JsonObject out;
  out.reserve(4);
  out.insert_or_assign("ts_ms", JsonValue(std::max<std::int64_t>(record.ts_ms, 0)));
  out.insert_or_assign("version", JsonValue(record.version));
  out.insert_or_assign("op", JsonValue(record.op));
  out.insert_or_assign("status", JsonValue(record.status));
  return JsonValue(std::move(out));
}

}  // namespace marnivole
