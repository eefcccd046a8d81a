// The four login cookies that carry an OIDC login from its start to its
// callback, the texts that set and delete them, and how one is read back.
//
// Names, in the order they are set and deleted: auth_state,
// auth_pkce_verifier, auth_nonce, auth_provider.
//   set:    "{name}={value}; HttpOnly; Max-Age=600; Path=/; SameSite=Lax"
//   delete: "{name}=; HttpOnly; Max-Age=0; Path=/; SameSite=Lax"
// The value is written unchanged. A text holding a byte a header value cannot
// carry (0x00-0x08, 0x0A-0x1F, 0x7F) is not sent: the cookie is left out.
//
// Reading (`request_cookie`): every `cookie` header in arrival order; a
// value with a byte other than tab or 0x20-0x7E is skipped whole; pieces
// split at ";" and trimmed of spaces and tabs; a piece without "=" ignored;
// the name before the first "=" compared byte for byte; the first match wins
// with everything after that "=" (possibly empty), undecoded.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_AUTH_LOGIN_COOKIES_H_
#define MARNIVOLE_API_AUTH_LOGIN_COOKIES_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/request_headers.h"

namespace marnivole {

inline constexpr std::array<std::string_view, 4> kLoginCookieNames = {"auth_state", "auth_pkce_verifier",
                                                                      "auth_nonce", "auth_provider"};

// The Set-Cookie text of a login cookie, or nullopt when it cannot be sent.
std::optional<std::string> login_cookie_text(std::string_view name, std::string_view value);
// The Set-Cookie text that deletes a login cookie.
std::string deleted_login_cookie_text(std::string_view name);

std::optional<std::string> request_cookie(const RequestHeaders& headers, std::string_view name);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_LOGIN_COOKIES_H_
