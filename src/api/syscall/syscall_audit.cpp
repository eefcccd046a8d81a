/*
 * Appends syscall audit records to the capability registry and answers the two GET routes that
 * list the operations and the newest records. Access to the list goes through with_state, so a
 * reader sees no half-made change. Listing the operations leaves a record of its own, while
 * reading the audit list leaves none.
 */
#include "api/syscall/syscall_audit.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "api/capabilities/audit_text.h"
#include "api/routes/route_values.h"
#include "api/syscall/syscall_input.h"

namespace marnivole {

namespace {

constexpr std::int64_t kDefaultListing = 200;
constexpr std::int64_t kLargestListing = 10'000;

JsonValue audit_listing(CapabilityRegistry& registry, std::int64_t limit) {
  JsonArray events;
  registry.with_state([&](CapabilityState& state) {
    // The smaller of the two counts keeps std::prev inside the list. With 301 records, a limit of
    // 200 starts at index 101 and a limit of 10000 starts at 0. The cast needs a limit that is not
    // negative, which the caller's clamp provides.
    const std::size_t count = std::min(state.syscall_audit_log.size(), static_cast<std::size_t>(limit));
    events.reserve(count);
    for (auto it = std::prev(state.syscall_audit_log.end(), static_cast<std::ptrdiff_t>(count));
         it != state.syscall_audit_log.end(); ++it) {
      events.push_back(syscall_audit_json(*it));
    }
  });
  JsonObject out;
  out.insert_or_assign("version", JsonValue(kSyscallVersion));
  out.insert_or_assign("events", JsonValue(std::move(events)));
  return JsonValue(std::move(out));
}

}  // namespace

void syscall_audit(CapabilityRegistry& registry, std::string_view version, std::string_view op,
                   std::string_view status) {
  // The clock is read and the texts are cut before the lock is taken, so the lock covers just the
  // append.
  SyscallAuditRecord record{.ts_ms = now_ms(), .version = audit_text(version), .op = audit_text(op),
                            .status = audit_text(status)};
  registry.with_state([&](CapabilityState& state) { state.syscall_audit_log.push_back(std::move(record)); });
}

std::optional<ApiEffectResponse> syscall_read_effect(const ApiEffectRequest& request, CapabilityRegistry& registry) {
  if (request.method != "GET") return std::nullopt;
  const std::string_view route = route_path(request.path);
  if (route == "/api/syscall/v1/audit") {
    const std::int64_t limit =
        std::clamp<std::int64_t>(query_integer(request.path, "limit", kDefaultListing), 0, kLargestListing);
    return json_effect(200, audit_listing(registry, limit));
  }
  if (route == "/api/syscall/v1") {
    syscall_audit(registry, kSyscallVersion, "list_syscalls", "ok");
    JsonArray ops;
    for (std::string_view op : kSyscallOperations) ops.emplace_back(op);
    JsonObject out;
    out.insert_or_assign("version", JsonValue(kSyscallVersion));
    out.insert_or_assign("ops", JsonValue(std::move(ops)));
    return json_effect(200, JsonValue(std::move(out)));
  }
  return std::nullopt;
}

}  // namespace marnivole
