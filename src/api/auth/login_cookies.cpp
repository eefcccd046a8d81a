/*
 * Builds the Set-Cookie texts of a login and finds one cookie's value in a request. Both writers
 * use the same Path, because a browser replaces or drops a stored cookie only when name and path
 * match.
 */
#include "api/auth/login_cookies.h"

#include "json/error_text.h"
#include "json/unicode_text.h"

namespace marnivole {

std::optional<std::string> login_cookie_text(std::string_view name, std::string_view value) {
  std::string text = error_text("{}={}; HttpOnly; Max-Age=600; Path=/; SameSite=Lax", {name, value});
  if (!is_header_value(text)) return std::nullopt;
  return text;
}

std::string deleted_login_cookie_text(std::string_view name) {
  return error_text("{}=; HttpOnly; Max-Age=0; Path=/; SameSite=Lax", {name});
}

std::optional<std::string> request_cookie(const RequestHeaders& headers, std::string_view name) {
  for (std::string_view value : headers.all("cookie")) {
    if (!is_visible_ascii_header_value(value)) continue;
    for (;;) {
      const std::size_t semicolon = value.find(';');
      // Without a further semicolon, substr(0, npos) takes the whole rest, so the last piece is
      // still compared before the loop ends.
      const std::string_view piece = trim_spaces_and_tabs(value.substr(0, semicolon));
      const std::size_t equals = piece.find('=');
      if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
        return std::string(piece.substr(equals + 1));
      }
      if (semicolon == std::string_view::npos) break;
      value.remove_prefix(semicolon + 1);
    }
  }
  return std::nullopt;
}

}  // namespace marnivole
