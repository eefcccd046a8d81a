// The role gate and the principal of one request, as the frame uses them:
// the one place where the frame calls the authentication component.
//
// The bearer token is verified once per request (`identify_request`); the
// gate and the principal are both derived from that one result.
//
// Thread-safety: pure functions of their inputs (and the wall clock).
#ifndef MARNIVOLE_API_SERVER_REQUEST_GATE_H_
#define MARNIVOLE_API_SERVER_REQUEST_GATE_H_

#include <string>
#include <vector>

#include "api/auth/auth_config.h"
#include "api/auth/request_headers.h"
#include "api/budget/memory_budget.h"
#include "json/json_value.h"

namespace marnivole {

struct GateSettings {
  const std::vector<std::string>& required_roles;
  const AuthConfig& auth;  // its trust_roles_header decided after the bind
};

struct GateOutcome {
  bool allowed = false;
  JsonValue principal;  // built only when asked for and allowed
  bool principal_from_roles_header = false;  // no token mode: the header's roles, no identity
};

GateOutcome pass_role_gate(const RequestHeaders& headers, const GateSettings& settings, bool with_principal);

// In token mode, the request's share of the memory budget counts for the
// principal's subject (client_key.h); in header mode it stays its peer's
// address's. Nothing without a share or a principal.
void count_share_for_principal(const GateOutcome& gate, MemoryShare* share);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_REQUEST_GATE_H_
