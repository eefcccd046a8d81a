/*
 * Two independent gates, each returning a 403 response to send or nothing to go on. One looks for
 * the worker role in the principal, the other ties the claimant's name to the principal's subject.
 */
#include "api/runs/worker_check.h"

#include <string>

#include "api/auth/principal_readers.h"
#include "json/unicode_text.h"

namespace marnivole {
namespace {

constexpr std::string_view kWorkerRole = "worker";

bool is_worker_role(const JsonValue& value) {
  const std::string* text = value.if_string();
  return text != nullptr && ascii_lowercase(*text) == kWorkerRole;
}

bool holds_worker_role(const JsonValue& principal) {
  // A "role" that does not match does not settle it: "ro" there with "worker" in "roles" still
  // passes.
  if (const JsonValue* role = principal.find("role"); role != nullptr && is_worker_role(*role)) return true;
  const JsonValue* roles = principal.find("roles");
  if (roles == nullptr || !roles->is_array()) return false;
  for (const JsonValue& item : roles->as_array()) {
    if (is_worker_role(item)) return true;
  }
  return false;
}

}  // namespace

std::optional<ApiEffectResponse> require_worker_role(const JsonValue& principal) {
  if (holds_worker_role(principal)) return std::nullopt;
  return effect_error(403, kAuthForbiddenCode, "worker role required");
}

std::optional<ApiEffectResponse> require_own_claimant(const ApiEffectRequest& request, std::string_view claimed_by) {
  if (request.principal_from_roles_header) return std::nullopt;
  const std::string subject = principal_subject(request.principal);
  // Only the claimant is normalised here, " Worker-1 " becoming "worker-1"; the subject must
  // already come trimmed and in lower case.
  if (ascii_lowercase(trim_unicode_white_space(claimed_by)) == subject) return std::nullopt;
  return effect_error(403, kAuthForbiddenCode, "claimed_by must name the authenticated worker");
}

}  // namespace marnivole
