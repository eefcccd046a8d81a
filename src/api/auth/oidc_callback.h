// GET /api/auth/callback: the browser's return from the OIDC provider, the
// second request of a login (oidc_login.h made the first).
//
// Checks in this order, the first failure answering {"detail": text}:
//    1 400 "OIDC callback disabled (AUTH_MODE=dev)"
//    2 400 "OIDC Error: {error} - {error_description or ''}"
//    3 400 "Missing authorization code"      (absent or empty)
//    4 400 "Invalid state"                   (query state and the auth_state
//                                             cookie both present and equal)
//    5 400 "Missing PKCE verifier" / "Missing nonce" / "Missing provider"
//          (cookies absent; present and empty pass)
//    6 400 the provider table's text; the provider of the auth_provider
//          cookie must exist and be allowed (oidc_providers.h)
//  7-8 502 "OIDC discovery request failed"   (not sent, or status 400-599)
//      502 "OIDC discovery response is invalid" (not JSON, or no string
//          token_endpoint)
//    9 the token request: POST to token_endpoint of client_id, grant_type
//      "authorization_code", code, redirect_uri (the provider's),
//      code_verifier (the cookie) and, only when not empty, client_secret,
//      in that order, as a form; no basic authentication.
//      502 "OIDC token exchange failed" / "OIDC token response is invalid"
//   10 400 "Missing id_token" / "Missing access_token" (not strings)
//   11 502 "OIDC discovery response is invalid" (no string jwks_uri),
//      502 "OIDC JWKS request failed", 502 "OIDC JWKS is invalid"
//12-16 the ID token (oidc_id_token.h) against the provider's issuer (its
//      configured `issuer`, else the discovery document's string "issuer")
//   17 502 "OIDC discovery response is invalid" (no string
//      userinfo_endpoint); GET it with the access token as bearer:
//      502 "OIDC userinfo request failed" / "OIDC userinfo is invalid"
//   18 401 "Invalid id_token" (sub not a string), 401 "userinfo subject does
//      not match validated id_token subject"
//   19 the e-mail: the claim's or the userinfo member's (strings only);
//      401 "userinfo email does not match validated id_token email" when
//      both differ in any byte; 400 "OIDC identity missing email" when
//      neither is there. The provider's required_email changes nothing.
//   20 500 "Auth store failed: {}" (auth_store.h)
//   21 resolution of (issuer, sub) with the e-mail, the display name (the
//      claim name, else the userinfo name, strings only), a new random user
//      id, role "ro", namespace "docs", and email_verified: the claim
//      "email_verified" when the token has it, else the userinfo member,
//      verified only when JSON true.
//      500 "Auth store failed: {}" with the store error's text;
//      401 "OIDC identity email is not verified" when the identity is new
//      and its address belongs to a user already (nothing written)
//   22 401 "User is inactive" for a user whose is_active is false; else
//      mint_app_token, 500 with its text
//   23 the location "{target}?token={token}", target UI_URL (read at the
//      request) or "/".
// The frame answers the location with a 307 that deletes the four login
// cookies (also when the location cannot be a header: 500 "Invalid redirect
// URL"); every other failure leaves the cookies alone. No answer carries a
// client secret, a code, a provider token or a database password.
//
// The four outbound requests block: the frame runs auth_callback on its
// blocking pool.
//
// Thread-safety: reentrant; reads only its arguments and opens its own store.
#ifndef MARNIVOLE_API_AUTH_OIDC_CALLBACK_H_
#define MARNIVOLE_API_AUTH_OIDC_CALLBACK_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/auth_config.h"
#include "api/auth/auth_failure.h"
#include "api/auth/outbound_http.h"
#include "api/auth/request_headers.h"

namespace marnivole {

// The callback's query, form-decoded by the frame (unknown keys ignored; a
// key given twice refuses the query there).
struct CallbackQuery {
  std::optional<std::string> state = std::nullopt;
  std::optional<std::string> code = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> error_description = std::nullopt;
};

// The four login cookies of the request (request_cookie, login_cookies.h).
struct CallbackCookies {
  std::optional<std::string> state;
  std::optional<std::string> verifier;
  std::optional<std::string> nonce;
  std::optional<std::string> provider;

  static CallbackCookies from_headers(const RequestHeaders& headers);
};

// What a callback reads besides the settings, at the time of the request.
struct CallbackEnvironment {
  std::optional<std::string> ui_url;  // UI_URL
  std::int64_t now = 0;               // Unix seconds
  std::string new_user_id;            // for a user created by this login

  // UI_URL, the wall clock and a random version-4 UUID (lowercase, hyphens).
  static CallbackEnvironment current();
};

// The provider requests of one callback (libcurl by default).
struct OidcOutbound {
  std::function<std::optional<OutboundAnswer>(std::string_view url)> get = http_get;
  std::function<std::optional<OutboundAnswer>(std::string_view url, const FormPairs& form)> post_form =
      http_post_form;
  std::function<std::optional<OutboundAnswer>(std::string_view url, std::string_view token)> get_bearer =
      http_get_bearer;
};

// The redirect location of a completed login, or the failure.
std::expected<std::string, AuthFailure> auth_callback(const AuthConfig& config, const CallbackQuery& query,
                                                      const CallbackCookies& cookies,
                                                      const CallbackEnvironment& environment,
                                                      const OidcOutbound& outbound);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_OIDC_CALLBACK_H_
