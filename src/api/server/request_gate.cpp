/*
 * Reads the role check and the source of the roles from one verified identity, then builds the
 * principal, which the memory share can afterwards be counted for.
 */
#include "api/server/request_gate.h"

#include <utility>

#include "api/auth/principal_readers.h"
#include "api/auth/request_identity.h"
#include "api/server/client_key.h"

namespace marnivole {

GateOutcome pass_role_gate(const RequestHeaders& headers, const GateSettings& settings, bool with_principal) {
  RequestIdentity identity = identify_request(headers, settings.auth);
  GateOutcome outcome;
  outcome.allowed = has_required_role(identity, settings.required_roles);
  outcome.principal_from_roles_header = !identity.token_mode;
  // Comes last because it moves identity away, and both lines above still read it.
  if (outcome.allowed && with_principal) outcome.principal = request_principal(std::move(identity));
  return outcome;
}

void count_share_for_principal(const GateOutcome& gate, MemoryShare* share) {
  if (share == nullptr || gate.principal_from_roles_header || !gate.principal.is_object()) return;
  share->set_client(subject_client_key(principal_subject(gate.principal)));
}

}  // namespace marnivole
