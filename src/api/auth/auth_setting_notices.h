// The authentication settings that let no request through the gate, that
// verify no token, or that are not taken as given, named at start like a
// mistyped setting (server/start_announcement.h). What the gate does is not
// changed: only the start says it.
//
// `auth_setting_notices(auth, required_roles_given, required_roles,
// trust_roles_header_given)`: the settings read (AuthConfig::from_environment),
// MARNIVOLE_SERVER_REQUIRED_ROLES as given (nullopt: unset) and as parsed
// (parse_required_roles), and MARNIVOLE_SERVER_TRUST_ROLES_HEADER as given
// (nullopt: unset). One line each, in this order:
//
//   JWT_ALG, in token mode, when the verifier does not take it
//   (kVerifiableJwtAlgorithms, jwt_verifier.h: every bearer token is
//   refused):
//     JWT_ALG="hs256" is not "HS256" (the case counts): every bearer token is refused
//     JWT_ALG="ES256" is neither "HS256" nor "RS256": every bearer token is refused
//     JWT_ALG="" is empty: every bearer token is refused
//   JWT_SECRET or JWT_JWKS_JSON, in token mode with an algorithm the
//   verifier takes, when the keys built from them verify no token
//   (JwtKeys::shortfall, jwt_keys.h: every bearer token is refused). For
//   RS256 without a key set, a secret that is no PEM RSA public key:
//     JWT_SECRET is not a PEM RSA public key, which JWT_ALG="RS256" verifies
//       with: every bearer token is refused
//   A key set present, even empty, is the only key source: empty, not a key
//   set as read, without keys, or without a key that a token reaches and
//   that verifies the algorithm; with a non-empty JWT_SECRET beside it, the
//   line says that the secret is not used:
//     JWT_JWKS_JSON="" is empty: every bearer token is refused (JWT_SECRET
//       is not consulted while JWT_JWKS_JSON is set)
//     JWT_JWKS_JSON is not a JSON Web Key Set (an object whose "keys" is an
//       array of keys): every bearer token is refused
//     JWT_JWKS_JSON holds no key: every bearer token is refused
//     JWT_JWKS_JSON holds no key that verifies an HS256 token (of "kty" "oct",
//       with a "kid" of its own, naming no other "alg"): every bearer token is
//       refused
//   MARNIVOLE_SERVER_REQUIRED_ROLES, when it names a role no request can
//   carry as the gate reads it: in token mode one that ASCII lower case
//   changes (token_role, request_identity.h), in header mode one with a
//   byte the roles header cannot hold (is_visible_ascii_header_value):
//     MARNIVOLE_SERVER_REQUIRED_ROLES="RO" names no role a token carries (a
//       token's roles are read in lower case): the gate refuses every request
//     MARNIVOLE_SERVER_REQUIRED_ROLES="RO,rw" names "RO", which no token
//       carries (a token's roles are read in lower case): only the others let
//       a request through
//   MARNIVOLE_SERVER_TRUST_ROLES_HEADER, when set to anything but "1"
//   (roles_header_trust_setting, role_gate.h), which trusts the header only
//   as the loopback rule does; token mode reads no header at all:
//     MARNIVOLE_SERVER_TRUST_ROLES_HEADER="yes" is not "1": the x-marnivole-roles
//       header is believed on a loopback listener only
//     MARNIVOLE_SERVER_TRUST_ROLES_HEADER="" is empty: ignored, as token
//       mode reads no x-marnivole-roles header
//
// The other cases of an authentication setting set to the empty text (an
// empty JWT_SECRET, which is header mode unless a key set is given; an empty
// JWT_ISS or JWT_AUD) are said by api/config/empty_settings.h; these lines
// name an empty one as it does (given_empty_setting).
//
// A setting's value is shown bounded and escaped (given_setting.h); JWT_ALG
// as a word (a secret put there by mistake is not echoed); a key's value
// never (a key setting is named by what it is, not by what it holds).
//
// `serving_mode(auth)`: the start line's words on who may call, for the
// settings read and the roles header's trust decided (role_gate.h): token
// mode and the setting its keys come from (the key set when JWT_JWKS_JSON
// is set, as jwt_keys.h builds them), or header mode and what it believes:
//   token mode: bearer tokens verified with JWT_SECRET
//   token mode: bearer tokens verified with the key set of JWT_JWKS_JSON
//   header mode: no token verified, any caller's x-marnivole-roles header believed
//   header mode: no token verified, the x-marnivole-roles header ignored (not a
//     loopback listener): no request holds a role
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_AUTH_AUTH_SETTING_NOTICES_H_
#define MARNIVOLE_API_AUTH_AUTH_SETTING_NOTICES_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/auth_config.h"

namespace marnivole {

std::vector<std::string> auth_setting_notices(const AuthConfig& auth,
                                              std::optional<std::string_view> required_roles_given,
                                              std::span<const std::string> required_roles,
                                              std::optional<std::string_view> trust_roles_header_given);

std::string serving_mode(const AuthConfig& auth);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_AUTH_SETTING_NOTICES_H_
