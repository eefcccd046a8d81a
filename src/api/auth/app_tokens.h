// The tokens this server issues, and the claims they carry. All are JWS
// compact tokens with the header {"typ":"JWT","alg":"HS256"}, the claims as
// compact JSON in the order below, signed with HMAC-SHA-256 keyed with the
// bytes of JWT_SECRET; none is recorded anywhere (logout revokes nothing).
//
//   application token (mint_app_token, after an OIDC login), from a user:
//     sub = email, user_id, email, name (display name or null), role (global
//     role, "ro" when none), ns (normalized global namespace, default
//     "docs"), iat, exp = iat + 14400, iss (JWT_ISS or "local"), aud
//     (JWT_AUD, only when set)
//   dev-endpoint token (POST /auth/dev-token), from a JSON body:
//     sub (body "username" when a string, else "dev"), ns (normalized body
//     "ns", default "docs"), role (body "role" when a string, else "ro";
//     only "ro" or "rw"), iat, exp, iss, capabilities (normalized body
//     "capabilities", default null; only when given and not null), aud
//   development-login token (GET /api/auth/login in development mode), from
//     the DEV_AUTH_ variables: sub = email, user_id, email, name, role, ns
//     (normalized DEV_AUTH_NS, default ["docs","conversation","workflow",
//     "wisdom"]), iat, exp, iss, aud
//
// "iat" is the wall clock in whole seconds (0 before 1970), read once per
// token.
//
// Thread-safety: pure functions of their arguments (the callers read the
// clock and the environment).
#ifndef MARNIVOLE_API_AUTH_APP_TOKENS_H_
#define MARNIVOLE_API_AUTH_APP_TOKENS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/auth_config.h"
#include "api/auth/auth_failure.h"
#include "json/json_value.h"
#include "store/auth_records.h"

namespace marnivole {

inline constexpr std::int64_t kAppTokenLifetimeSeconds = 14400;

// (value, default): no value, null or "" give the default; a string holding
// a comma gives the array of its pieces trimmed of Unicode white space,
// empty pieces dropped; any other value is returned unchanged.
JsonValue normalized_string_or_list(const JsonValue* value, const JsonValue& fallback);

// The compact token of `claims` (an object), signed with `secret`. Throws
// only when OpenSSL fails ("JWT encoding failed" for the callers).
std::string sign_hs256_token(const JsonObject& claims, std::string_view secret);

// The application token of `user` at `now` (Unix seconds), or
// "JWT secret is not configured" / "App token minting requires JWT_ALG=HS256"
// / "JWT encoding failed".
std::expected<std::string, std::string> mint_app_token(const AuthConfig& config, const AuthUser& user,
                                                       std::int64_t now);

// POST /auth/dev-token after its body was read: 404 "Dev token endpoint is
// disabled" outside development mode, 500 "JWT secret is not configured",
// 500 "Dev token minting requires JWT_ALG=HS256", 400 "role must be one of
// ['ro', 'rw']", 500 "JWT encoding failed"; else the token.
std::expected<std::string, AuthFailure> dev_endpoint_token(const AuthConfig& config, const JsonValue& body,
                                                           std::int64_t now);

// The DEV_AUTH_ variables, read at each development login. Unset or not
// UTF-8: the default; set empty: the empty text.
struct DevIdentity {
  std::string email = "dev@example.com";  // DEV_AUTH_EMAIL
  std::string subject = "dev";            // DEV_AUTH_SUBJECT
  std::string name = "Dev User";          // DEV_AUTH_NAME
  std::string role = "ro";                // DEV_AUTH_ROLE
  std::optional<std::string> ns;          // DEV_AUTH_NS

  static DevIdentity from_environment();
};

// The development-login token: 500 "JWT secret is not configured", 500 "Dev
// token minting requires JWT_ALG=HS256", 500 "JWT encoding failed".
std::expected<std::string, AuthFailure> development_login_token(const AuthConfig& config,
                                                                const DevIdentity& identity, std::int64_t now);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_APP_TOKENS_H_
