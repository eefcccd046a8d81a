/*
 * Checks the answer builders and the logout handler by calling them directly, without a server
 * state or a request. Field lists are compared whole, so an extra, lost or reordered field fails
 * the test.
 */
#include "api/server/auth_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace marnivole {
namespace auth_handlers_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(AuthHandlersTest, RedirectResponse) {
  // The space and the byte 0x80 must both arrive in the field unescaped: the location is neither
  // encoded nor rejected for them.
  const HttpAnswer redirect = redirect_response("https://ui.example/a b?token=x.y.z\x80");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.body_size(), 0u);
  EXPECT_TRUE(redirect.content_type.empty());
  EXPECT_EQ(redirect.fields, (Fields{{"location", "https://ui.example/a b?token=x.y.z\x80"}}));

  // A newline at the end, a CRLF that would start a second field, and the control byte 0x7f: each
  // must give the 500 with no location field left behind.
  for (std::string_view bad : {"https://ui.example/\n", "/\r\nset-cookie: x=1", "/\x7f"}) {
    const HttpAnswer refused = redirect_response(bad);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.content_type, "application/json");
    EXPECT_EQ(refused.body_text(), R"({"detail":"Invalid redirect URL"})");
    EXPECT_TRUE(refused.fields.empty());
  }
}

TEST(AuthHandlersTest, LoginCookieFields) {
  HttpAnswer answer = redirect_response("/");
  append_login_cookie(answer, "auth_provider", "corp");
  // The newline makes this cookie impossible to carry, so the list below goes straight from the
  // "corp" cookie to the deletions.
  append_login_cookie(answer, "auth_provider", "bad\nname");
  delete_login_cookies(answer);
  // auth_provider appears twice, set with Max-Age=600 and then deleted with Max-Age=0, because a
  // deletion is appended and does not replace the earlier field.
  EXPECT_EQ(answer.fields, (Fields{
                               {"location", "/"},
                               {"set-cookie", "auth_provider=corp; HttpOnly; Max-Age=600; Path=/; SameSite=Lax"},
                               {"set-cookie", "auth_state=; HttpOnly; Max-Age=0; Path=/; SameSite=Lax"},
                               {"set-cookie", "auth_pkce_verifier=; HttpOnly; Max-Age=0; Path=/; SameSite=Lax"},
                               {"set-cookie", "auth_nonce=; HttpOnly; Max-Age=0; Path=/; SameSite=Lax"},
                               {"set-cookie", "auth_provider=; HttpOnly; Max-Age=0; Path=/; SameSite=Lax"},
                           }));
}

TEST(AuthHandlersTest, ErrorsAndLogout) {
  const HttpAnswer error = auth_error(AuthFailure{401, "Not authenticated"});
  EXPECT_EQ(error.status, 401);
  EXPECT_EQ(error.content_type, "application/json");
  EXPECT_EQ(error.body_text(), R"({"detail":"Not authenticated"})");
  const HttpAnswer logout = auth_logout_handler();
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body_text(), R"({"ok":true})");
}

}  // namespace auth_handlers_test
}  // namespace marnivole
