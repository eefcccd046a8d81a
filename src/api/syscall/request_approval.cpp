/*
 * Answers a syscall that requests, grants, revokes or denies a capability. The action, trimmed and
 * lowercased, picks the path: deny and unlisted actions are answered at once without touching the
 * registry, while grant and revoke first check their arguments and then change the state inside
 * one with_state call. Bad arguments give 400 and a full registry 409; the other outcomes, deny
 * included, are a 200 envelope.
 */
#include "api/syscall/request_approval.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/auth/principal_readers.h"
#include "api/syscall/syscall_envelope.h"
#include "json/error_text.h"
#include "json/string_member.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

// A missing member and a blank one both come out empty, so callers need a single test. The view
// points into args and must not outlive it.
std::string_view trimmed_arg(const JsonObject& args, std::string_view key) {
  const std::string* value = string_member(args, key);
  return value != nullptr ? trim_unicode_white_space(*value) : std::string_view();
}

// The outcome is told by the status in the body, as even "blocked" goes out with 200. The error
// member is left out when none is given.
ApiEffectResponse envelope(const SyscallInput& input, std::string_view status, JsonValue result,
                           std::optional<JsonValue> error = std::nullopt) {
  JsonObject body = syscall_envelope_head(input.version, input.op, status);
  body.insert_or_assign("result", std::move(result));
  if (error) body.insert_or_assign("error", std::move(*error));
  return json_effect(200, JsonValue(std::move(body)));
}

// An empty status is omitted, so a deny without a reason yields {"reason":"request denied"}.
JsonValue reason_object(std::string_view status, std::string_view reason) {
  JsonObject out;
  if (!status.empty()) out.insert_or_assign("status", JsonValue(status));
  out.insert_or_assign("reason", JsonValue(reason));
  return JsonValue(std::move(out));
}

}  // namespace

ApiEffectResponse request_approval_syscall(const ApiEffectRequest& request, CapabilityRegistry& registry,
                                           const SyscallInput& input) {
  const JsonObject& args = input.args;
  const std::string_view trimmed_action = trimmed_arg(args, "action");
  if (trimmed_action.empty()) return effect_error(400, "MARNIVOLE_INVALID_REQUEST", "action is required");
  const std::string action = ascii_lowercase(trimmed_action);

  const std::string* reason = string_member(args, "reason");
  // Decided before the capability is read, so a deny needs none. A reason that is present but
  // empty is kept; the default is for a missing one.
  if (action == "deny") {
    return envelope(input, "blocked", JsonValue(JsonObject()),
                    reason_object("", reason != nullptr ? std::string_view(*reason) : "request denied"));
  }
  // Any other word, such as "ask", ends here as "requested", and nothing is recorded.
  if (action != "grant" && action != "revoke") {
    return envelope(input, "ok",
                    reason_object("requested", reason != nullptr ? std::string_view(*reason) : "approval pending"));
  }

  const std::string_view trimmed_capability = trimmed_arg(args, "capability");
  if (trimmed_capability.empty()) {
    return effect_error(400, "MARNIVOLE_INVALID_REQUEST", error_text("capability is required for {}", {action}));
  }
  const auto invalid = [](const std::string& message) {
    return effect_error(400, "MARNIVOLE_INVALID_REQUEST", message);
  };
  if (auto refused = capability_text_refusal("args.capability", trimmed_capability, kCapabilityNameBytes)) {
    return invalid(*refused);
  }
  std::string capability = ascii_lowercase(trimmed_capability);
  const std::string_view given_subject = trimmed_arg(args, "subject");
  // Without a subject the caller's own principal is used. The check below covers both sources.
  std::string subject = given_subject.empty() ? principal_subject(request.principal) : ascii_lowercase(given_subject);
  if (auto refused = capability_text_refusal("args.subject", subject, kCapabilitySubjectBytes)) {
    return invalid(*refused);
  }
  const std::string* given_action = string_member(args, "approval_action");
  std::string approval_action = given_action != nullptr ? ascii_lowercase(*given_action) : "request_approval";
  if (action == "grant") {
    // Checked for a grant only, because a revocation does not store the approval action.
    if (auto refused = capability_text_refusal("args.approval_action", approval_action, kCapabilitySubjectBytes)) {
      return invalid(*refused);
    }
  }

  // The arguments are settled by now, so a full registry is the one refusal left. The strings are
  // moved into the answer only after the add call has read them.
  return registry.with_state([&](CapabilityState& state) {
    JsonObject result;
    if (action == "revoke") {
      if (!add_revocation(state, subject, capability)) {
        return effect_error(409, kCapabilityRegistryFullCode, kCapabilityRegistryFullRevocations);
      }
      JsonObject revocation;
      revocation.insert_or_assign("subject", JsonValue(std::move(subject)));
      revocation.insert_or_assign("capability", JsonValue(std::move(capability)));
      result.insert_or_assign("status", JsonValue("revoked"));
      result.insert_or_assign("revocation", JsonValue(std::move(revocation)));
    } else {
      if (!add_approvals(state, subject, approval_action, {capability})) {
        return effect_error(409, kCapabilityRegistryFullCode, kCapabilityRegistryFullApprovals);
      }
      JsonObject approval;
      approval.insert_or_assign("subject", JsonValue(std::move(subject)));
      approval.insert_or_assign("action", JsonValue(std::move(approval_action)));
      approval.insert_or_assign("capabilities", JsonValue(JsonArray{JsonValue(std::move(capability))}));
      result.insert_or_assign("status", JsonValue("approved"));
      result.insert_or_assign("approval", JsonValue(std::move(approval)));
    }
    return envelope(input, "ok", JsonValue(std::move(result)));
  });
}

}  // namespace marnivole
