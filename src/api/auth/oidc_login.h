// GET /api/auth/login: the first browser request of a login.
//
// Development mode (AUTH_MODE "dev" in any case): a development token from
// the DEV_AUTH_ variables (app_tokens.h), and a redirect to
// "{target}?token={token}" (the target unchanged, the token unencoded), no
// cookies. The target is the query's redirect_uri, else UI_URL, else "/".
// A query redirect_uri must be a path that starts with exactly one "/" and
// holds no "\", or an absolute URL on the origin (scheme, host, port) of
// UI_URL: otherwise 400 "redirect_uri must be a path or on the UI_URL
// origin", before anything else, so that a fresh token is never sent to a
// host the operator did not name.
//
// OIDC mode, checks in this order, the first failure answering:
//   400 "redirect_uri override is only allowed when AUTH_MODE=dev"
//   400 the provider table's text, selection, lookup (oidc_providers.h)
//   502 "OIDC discovery request failed"    (not sent, or status 400-599)
//   502 "OIDC discovery response is invalid" (not JSON, or no string
//       "authorization_endpoint")
//   502 "OIDC authorization endpoint is invalid" (not an absolute URL)
// then the state, verifier and nonce (login_secrets.h), and a redirect to the
// authorization endpoint with client_id, response_type "code", scope (the
// provider's scopes joined by spaces, "openid email profile" when none),
// redirect_uri (the provider's), state, code_challenge,
// code_challenge_method "S256" and nonce appended to its query in that
// order, its fragment kept; and the four login cookies auth_state,
// auth_pkce_verifier, auth_nonce, auth_provider (a cookie a header cannot
// carry is left out).
//
// The frame turns the answer into a 307 with that Location and the
// Set-Cookie headers in order (a Location a header cannot carry: 500
// "Invalid redirect URL"), or a failure into {"detail": text}. The discovery
// request blocks: the frame runs auth_login on its blocking pool.
//
// Thread-safety: reentrant; reads only its arguments (the caller reads the
// environment and the clock).
#ifndef MARNIVOLE_API_AUTH_OIDC_LOGIN_H_
#define MARNIVOLE_API_AUTH_OIDC_LOGIN_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/app_tokens.h"
#include "api/auth/auth_config.h"
#include "api/auth/auth_failure.h"
#include "api/auth/outbound_http.h"

namespace marnivole {

// The login's query, form-decoded by the frame (unknown keys ignored; a key
// given twice refuses the query there).
struct LoginQuery {
  std::optional<std::string> redirect_uri = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
};

// What a login reads besides the settings, at the time of the request.
struct LoginEnvironment {
  std::optional<std::string> ui_url;  // UI_URL
  DevIdentity dev;                    // DEV_AUTH_*
  std::int64_t now = 0;               // Unix seconds

  static LoginEnvironment current();
};

struct LoginRedirect {
  std::string location;
  std::vector<std::string> set_cookies;  // Set-Cookie texts, in order
};

using HttpGet = std::function<std::optional<OutboundAnswer>(std::string_view url)>;

std::expected<LoginRedirect, AuthFailure> auth_login(const AuthConfig& config, const LoginQuery& query,
                                                     const LoginEnvironment& environment, const HttpGet& get);

// The development-mode rule for a query redirect_uri.
bool development_redirect_allowed(std::string_view redirect_uri, const std::optional<std::string>& ui_url);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_OIDC_LOGIN_H_
