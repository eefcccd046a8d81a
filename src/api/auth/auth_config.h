// AuthConfig: the authentication settings of one server, read once at
// start-up from eight environment variables and never changed afterwards.
//
//   field                variable              when unset
//   auth_mode            AUTH_MODE             "oidc"
//   jwt_alg              JWT_ALG               "HS256"
//   jwt_secret           JWT_SECRET            absent
//   jwt_jwks_json        JWT_JWKS_JSON         absent
//   jwt_iss              JWT_ISS               absent
//   jwt_aud              JWT_AUD               absent
//   oidc_providers_json  OIDC_PROVIDERS_JSON   absent
//   auth_db_url          AUTH_DB_URL           "sqlite:///auth.sqlite"
//
// A set variable is taken verbatim (no trimming, no case change; set to the
// empty text it is present and empty); a variable whose value is not UTF-8
// counts as unset. Nothing is validated here: an unusable value shows itself
// with the error text of the operation that needs it.
//
// Modes: token mode when jwt_secret or jwt_jwks_json is present and not
// empty, header mode otherwise; development mode when auth_mode is "dev" in
// any ASCII case.
//
// Two members are not variables:
//   trust_roles_header  whether header mode honours `x-marnivole-roles`
//                       (see roles_header_trusted in role_gate.h). Left false
//                       by from_environment; the server frame sets it once,
//                       after the bind.
//   keys                the verification keys built from jwt_alg, jwt_secret
//                       and jwt_jwks_json (jwt_keys.h), so that no request
//                       parses a key again. from_environment builds them;
//                       code that fills the fields by hand calls
//                       prepare_keys() afterwards (without it every
//                       verification builds the keys itself).
//
// Thread-safety: immutable once built; read concurrently without locks.
// Copies share `keys`.
#ifndef MARNIVOLE_API_AUTH_AUTH_CONFIG_H_
#define MARNIVOLE_API_AUTH_AUTH_CONFIG_H_

#include <memory>
#include <optional>
#include <string>

namespace marnivole {

class JwtKeys;

struct AuthConfig {
  std::string auth_mode = "oidc";
  std::string jwt_alg = "HS256";
  std::optional<std::string> jwt_secret;
  std::optional<std::string> jwt_jwks_json;
  std::optional<std::string> jwt_iss;
  std::optional<std::string> jwt_aud;
  std::optional<std::string> oidc_providers_json;
  std::string auth_db_url = "sqlite:///auth.sqlite";

  bool trust_roles_header = false;
  std::shared_ptr<const JwtKeys> keys;

  // Reads the eight variables in table order and builds the keys. Never fails.
  static AuthConfig from_environment();

  // Builds `keys` from the current jwt_alg, jwt_secret and jwt_jwks_json.
  void prepare_keys();
  // `keys`, or keys built now from the current settings when they were never
  // prepared.
  std::shared_ptr<const JwtKeys> prepared_or_built_keys() const;

  bool token_mode() const noexcept;
  bool development_mode() const noexcept;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_AUTH_CONFIG_H_
