#include "api/auth/auth_config.h"

#include <cstdlib>

#include "api/auth/jwt_keys.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

// The variable's value when it is set and UTF-8.
std::optional<std::string> read_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

AuthConfig AuthConfig::from_environment() {
  AuthConfig config;
  if (auto value = read_variable("AUTH_MODE")) config.auth_mode = std::move(*value);
  if (auto value = read_variable("JWT_ALG")) config.jwt_alg = std::move(*value);
  config.jwt_secret = read_variable("JWT_SECRET");
  config.jwt_jwks_json = read_variable("JWT_JWKS_JSON");
  config.jwt_iss = read_variable("JWT_ISS");
  config.jwt_aud = read_variable("JWT_AUD");
  config.oidc_providers_json = read_variable("OIDC_PROVIDERS_JSON");
  if (auto value = read_variable("AUTH_DB_URL")) config.auth_db_url = std::move(*value);
  config.prepare_keys();
  return config;
}

void AuthConfig::prepare_keys() { keys = JwtKeys::build(*this); }

bool AuthConfig::token_mode() const noexcept {
  return (jwt_secret && !jwt_secret->empty()) || (jwt_jwks_json && !jwt_jwks_json->empty());
}

bool AuthConfig::development_mode() const noexcept { return ascii_equal_ignoring_case(auth_mode, "dev"); }

}  // namespace marnivole
