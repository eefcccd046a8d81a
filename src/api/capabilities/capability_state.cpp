#include "api/capabilities/capability_state.h"

namespace marnivole {

namespace {

JsonValue strings_json(const std::vector<std::string>& texts) {
  JsonArray out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.emplace_back(text);
  return JsonValue(std::move(out));
}

}  // namespace

JsonValue capability_audit_json(const CapabilityAuditRecord& record) {
  JsonObject out;
  out.reserve(8);
  out.insert_or_assign("ts_ms", JsonValue(record.ts_ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(record.ts_ms)));
  out.insert_or_assign("subject", JsonValue(record.subject));
  out.insert_or_assign("action", JsonValue(record.action));
  out.insert_or_assign("required", strings_json(record.required));
  out.insert_or_assign("granted", strings_json(record.granted));
  out.insert_or_assign("outcome", JsonValue(record.allowed ? "allow" : "deny"));
  out.insert_or_assign("reason", JsonValue(record.reason));
  out.insert_or_assign("parent_capabilities", strings_json(record.parent_capabilities));
  return JsonValue(std::move(out));
}

JsonValue syscall_audit_json(const SyscallAuditRecord& record) {
  JsonObject out;
  out.reserve(4);
  out.insert_or_assign("ts_ms", JsonValue(record.ts_ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(record.ts_ms)));
  out.insert_or_assign("version", JsonValue(record.version));
  out.insert_or_assign("op", JsonValue(record.op));
  out.insert_or_assign("status", JsonValue(record.status));
  return JsonValue(std::move(out));
}

JsonValue capability_names_json(const CapabilitySet& names) {
  JsonArray out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(name);
  return JsonValue(std::move(out));
}

}  // namespace marnivole
