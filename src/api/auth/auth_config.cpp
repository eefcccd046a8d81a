/*
 * Fills the settings from the environment, builds the verification keys from them and derives the
 * modes they amount to.
 */
#include "api/auth/auth_config.h"

#include "api/auth/jwt_keys.h"
#include "api/config/environment_variable.h"
#include "json/unicode_text.h"

namespace marnivole {

AuthConfig AuthConfig::from_environment() {
  AuthConfig config;
  // The fields with a default are overwritten only when their variable yields a value; the
  // optional ones take the result directly, absent included.
  if (auto value = environment_variable("AUTH_MODE")) config.auth_mode = std::move(*value);
  if (auto value = environment_variable("JWT_ALG")) config.jwt_alg = std::move(*value);
  config.jwt_secret = environment_variable("JWT_SECRET");
  config.jwt_jwks_json = environment_variable("JWT_JWKS_JSON");
  config.jwt_iss = environment_variable("JWT_ISS");
  config.jwt_aud = environment_variable("JWT_AUD");
  config.oidc_providers_json = environment_variable("OIDC_PROVIDERS_JSON");
  if (auto value = environment_variable("AUTH_DB_URL")) config.auth_db_url = std::move(*value);
  // Must follow the reads of JWT_ALG, JWT_SECRET and JWT_JWKS_JSON, from which the keys are built.
  config.prepare_keys();
  return config;
}

void AuthConfig::prepare_keys() { keys = JwtKeys::build(jwt_alg, jwt_secret, jwt_jwks_json); }

std::shared_ptr<const JwtKeys> AuthConfig::prepared_or_built_keys() const {
  // Keys built here are not stored, so without prepare_keys each call builds them again.
  return keys ? keys : JwtKeys::build(jwt_alg, jwt_secret, jwt_jwks_json);
}

bool AuthConfig::token_mode() const noexcept {
  return (jwt_secret && !jwt_secret->empty()) || (jwt_jwks_json && !jwt_jwks_json->empty());
}

bool AuthConfig::development_mode() const noexcept { return ascii_equal_ignoring_case(auth_mode, "dev"); }

}  // namespace marnivole
