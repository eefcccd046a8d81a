/*
 * Turns a request's headers into one identity value, then answers the role gate and builds the
 * principal from that value alone. The token mode flag decides which half of the identity is
 * filled, so each consumer tests it before reading claims or header roles. The forms that take
 * headers chain the two steps.
 */
#include "api/auth/request_identity.h"

#include <utility>

#include "api/auth/jwt_verifier.h"
#include "api/auth/role_gate.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

// The scan compares exactly: roles ["RW"] give role "ro", while "RW" itself stays in the list.
JsonValue anonymous_principal(const std::vector<std::string>& roles) {
  bool rw = false;
  JsonArray role_values;
  role_values.reserve(roles.size());
  for (const std::string& role : roles) {
    rw = rw || role == "rw";
    role_values.emplace_back(role);
  }
  JsonObject principal;
  principal.reserve(4);
  principal.insert_or_assign("sub", JsonValue("anonymous"));
  principal.insert_or_assign("role", JsonValue(rw ? "rw" : "ro"));
  principal.insert_or_assign("roles", JsonValue(std::move(role_values)));
  principal.insert_or_assign("ns", JsonValue("workflow"));
  return JsonValue(std::move(principal));
}

}  // namespace

RequestIdentity identify_request(const RequestHeaders& headers, const AuthConfig& config) {
  RequestIdentity identity;
  identity.token_mode = config.token_mode();
  // In header mode the claims keep their default error, which then says nothing about the request.
  if (identity.token_mode) {
    identity.claims = jwt_claims(headers, config);
  } else {
    identity.header_roles = roles_from_headers(headers, config.trust_roles_header);
  }
  return identity;
}

std::vector<std::string> held_roles(const RequestIdentity& identity) {
  if (!identity.token_mode) return identity.header_roles;
  std::vector<std::string> roles;
  if (!identity.claims) return roles;
  // The single role goes first and duplicates stay: role "rw" with roles ["Admin",5,"ro"] gives
  // rw, admin, ro.
  if (const JsonValue* role = identity.claims->find("role"); role != nullptr && role->is_string()) {
    roles.push_back(token_role(role->as_string()));
  }
  if (const JsonValue* list = identity.claims->find("roles"); list != nullptr && list->is_array()) {
    for (const JsonValue& element : list->as_array()) {
      if (element.is_string()) roles.push_back(token_role(element.as_string()));
    }
  }
  return roles;
}

std::string token_role(std::string_view role) { return ascii_lowercase(role); }

bool has_required_role(const RequestIdentity& identity, std::span<const std::string> required_roles) {
  if (!identity.token_mode) return authorize(identity.header_roles, required_roles);
  // This test cannot be left to the role rule: an unverified token holds no roles, and the rule
  // allows an empty list when nothing is required.
  if (!identity.claims) return false;
  return authorize(held_roles(identity), required_roles);
}

JsonValue request_principal(const RequestIdentity& identity) {
  if (!identity.token_mode) return anonymous_principal(identity.header_roles);
  return identity.claims ? JsonValue(*identity.claims) : JsonValue(JsonObject());
}

// Moves the claims out instead of copying them, so the gate must be asked before this call.
JsonValue request_principal(RequestIdentity&& identity) {
  if (!identity.token_mode) return anonymous_principal(identity.header_roles);
  return identity.claims ? JsonValue(std::move(*identity.claims)) : JsonValue(JsonObject());
}

bool has_required_role(const RequestHeaders& headers, std::span<const std::string> required_roles,
                       const AuthConfig& config) {
  return has_required_role(identify_request(headers, config), required_roles);
}

JsonValue request_principal(const RequestHeaders& headers, const AuthConfig& config) {
  // The temporary identity selects the moving overload, so the claims are not copied.
  return request_principal(identify_request(headers, config));
}

}  // namespace marnivole
