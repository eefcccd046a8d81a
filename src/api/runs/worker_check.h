// Who may use the internal worker endpoints (claim and results): a caller
// holding the "worker" role, acting in its own name.
//
// require_worker_role (before the body is read): the principal's roles are
//   "role" when a string and the string items of "roles" when an array, each
//   in ASCII lower case; one of them must be exactly "worker", else 403
//   MARNIVOLE_AUTH_FORBIDDEN "worker role required".
// require_own_claimant (after the body was read and checked): the claimant
//   the body names (`claimed_by` of a claim, the handoff's `claimed_by` of a
//   result), trimmed of Unicode white space and in ASCII lower case, must
//   equal principal_subject (principal_readers.h), else 403
//   MARNIVOLE_AUTH_FORBIDDEN "claimed_by must name the authenticated
//   worker". The principal of the trusted roles header (the request's
//   `principal_from_roles_header`), which carries no identity, keeps the
//   claimant as asserted. A token's claims never do: a worker token without
//   a subject has the subject "anonymous" and acts under that name only,
//   never in another worker's. The claimant is used and stored as sent.
//
// Both answer the refusal to send, or nothing when the caller passes.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_RUNS_WORKER_CHECK_H_
#define MARNIVOLE_API_RUNS_WORKER_CHECK_H_

#include <optional>
#include <string_view>

#include "api/routes/api_effect.h"
#include "json/json_value.h"

namespace marnivole {

std::optional<ApiEffectResponse> require_worker_role(const JsonValue& principal);
std::optional<ApiEffectResponse> require_own_claimant(const ApiEffectRequest& request, std::string_view claimed_by);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_WORKER_CHECK_H_
