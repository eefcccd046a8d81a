// Who a request comes from and whether it passes the server-wide role gate.
//
// WHAT THE SERVER FRAME CALLS
//
// At start-up, after the listener is bound and before the application
// service is opened:
//
//   AuthConfig auth = AuthConfig::from_environment();
//   auth.trust_roles_header = roles_header_trusted(
//       <MARNIVOLE_SERVER_TRUST_ROLES_HEADER, nullopt when unset>,
//       <the bound address, numeric>);                  // role_gate.h
//
// For every gated request (the application handler, the event stream, the
// MCP endpoints; not /health, the OpenAPI document nor the authentication
// routes), once, before anything else:
//
//   RequestIdentity identity = identify_request(headers, auth);
//   if (!has_required_role(identity, required_roles)) -> 403
//       {"code":"MARNIVOLE_AUTH_FORBIDDEN","message":"required role missing"}
//   principal = request_principal(std::move(identity));  // handlers that
//                                                         // build a request
//
// The token is verified once per request (identify_request), so the gate and
// the principal always agree: a token cannot pass the gate and then expire
// before its principal is built.
//
// MODES
//
// Token mode (AuthConfig::token_mode): the bearer token must verify
// (jwt_verifier.h). A request whose token does not verify never passes the
// gate, even when no role is required, and its principal is the empty
// object. Otherwise the held roles are the claims' "role" when a string, then
// each string element of the "roles" array, in order, each in ASCII lower
// case (not trimmed); the principal is the claims object unchanged.
//
// Header mode: the held roles are the header roles of role_gate.h (none
// unless the server trusts the header); the principal is
// {"sub":"anonymous","role":"rw" when a header role is exactly "rw" else
// "ro","roles":[the header roles],"ns":"workflow"}.
//
// The gate is `authorize` (role_gate.h) of the held roles and the server's
// required roles.
//
// Thread-safety: pure functions of their arguments and the wall clock; a
// RequestIdentity is a plain value owned by its request.
#ifndef MARNIVOLE_API_AUTH_REQUEST_IDENTITY_H_
#define MARNIVOLE_API_AUTH_REQUEST_IDENTITY_H_

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/auth_config.h"
#include "api/auth/jwt_error.h"
#include "api/auth/request_headers.h"
#include "json/json_value.h"

namespace marnivole {

struct RequestIdentity {
  bool token_mode = false;
  // Token mode: the verified claims, or why there are none.
  std::expected<JsonObject, JwtError> claims = std::unexpected(JwtError::MissingBearerToken);
  // Header mode: the header roles (empty when the header is not trusted).
  std::vector<std::string> header_roles;
};

RequestIdentity identify_request(const RequestHeaders& headers, const AuthConfig& config);

// The roles the request holds (empty in token mode without valid claims).
std::vector<std::string> held_roles(const RequestIdentity& identity);
// A token's role as the gate holds it: in ASCII lower case. A required role
// that this changes is one no token carries.
std::string token_role(std::string_view role);

bool has_required_role(const RequestIdentity& identity, std::span<const std::string> required_roles);

JsonValue request_principal(const RequestIdentity& identity);
JsonValue request_principal(RequestIdentity&& identity);

// One-call forms, each verifying the token afresh: for callers that need
// only one of the two answers.
bool has_required_role(const RequestHeaders& headers, std::span<const std::string> required_roles,
                       const AuthConfig& config);
JsonValue request_principal(const RequestHeaders& headers, const AuthConfig& config);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_REQUEST_IDENTITY_H_
