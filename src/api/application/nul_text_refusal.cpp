/*
 * Turns a refusal already flagged on an answer into one that names the offending field, by
 * searching the request for a NUL only after that flag is set.
 */
#include "api/application/nul_text_refusal.h"

#include "api/routes/route_errors.h"
#include "json/nul_text_path.h"

namespace marnivole {

std::optional<std::string> nul_text_field(const ApiEffectRequest& request) {
  if (std::optional<std::string> field = nul_text_path_in_text(request.body, "the body", "")) return field;
  return nul_text_path(request.principal, "the token claims", "token claim ");
}

// The answer passes through unchanged when it is unflagged, or when neither body nor claims yield
// a field.
ApiEffectResponse refuse_nul_text(const ApiEffectRequest& request, ApiEffectResponse answer) {
  if (!answer.refused_nul_text) return answer;
  std::optional<std::string> field = nul_text_field(request);
  if (!field) return answer;
  return nul_text_effect(*field);
}

}  // namespace marnivole
