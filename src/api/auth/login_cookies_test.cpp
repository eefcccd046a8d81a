/*
 * Pins the exact cookie texts and the rules for reading a cookie back. The reading cases form a
 * table of headers, a name and the expected value, all run through request_cookie.
 */
#include "api/auth/login_cookies.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace marnivole {
namespace login_cookies_test {

TEST(LoginCookiesTest, Texts) {
  EXPECT_EQ(login_cookie_text("auth_state", "abc"), "auth_state=abc; HttpOnly; Max-Age=600; Path=/; SameSite=Lax");
  // Bytes above 0x7F and a tab pass when a cookie is written, though request_cookie would skip a
  // header holding 0xC3.
  EXPECT_EQ(login_cookie_text("auth_provider", "a b;c\xc3\xa9\t"),
            "auth_provider=a b;c\xc3\xa9\t; HttpOnly; Max-Age=600; Path=/; SameSite=Lax");
  EXPECT_EQ(login_cookie_text("auth_provider", "a\nb"), std::nullopt);
  EXPECT_EQ(login_cookie_text("auth_provider", "a\x7f"), std::nullopt);
  // The explicit length of 2 keeps the NUL in the view; built from the bare literal it would end
  // before the NUL and test only "a".
  EXPECT_EQ(login_cookie_text("auth_provider", std::string_view("a\0", 2)), std::nullopt);
  EXPECT_EQ(deleted_login_cookie_text("auth_nonce"), "auth_nonce=; HttpOnly; Max-Age=0; Path=/; SameSite=Lax");
  EXPECT_EQ(kLoginCookieNames.front(), "auth_state");
  EXPECT_EQ(kLoginCookieNames.back(), "auth_provider");
}

TEST(LoginCookiesTest, Reading) {
  struct Case {
    HeaderList headers;
    std::string name;
    // An empty string and nullopt are different results: "auth_state=" is a cookie with an empty
    // value, while "auth_state" without the equals sign is no cookie.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{{"cookie", "a=1; auth_state=xyz"}}, "auth_state", "xyz"},
      {{{"cookie", "a=1; auth_state=xyz"}}, "a", "1"},
      {{{"cookie", "auth_state="}}, "auth_state", ""},
      {{{"cookie", "auth_state =xyz"}}, "auth_state", std::nullopt},
      {{{"cookie", "auth_nonce=a=b"}}, "auth_nonce", "a=b"},
      {{{"cookie", " \tauth_nonce=\"q\" \t;"}}, "auth_nonce", "\"q\""},
      {{{"cookie", "x=1"}, {"Cookie", "auth_state=first"}, {"cookie", "auth_state=second"}}, "auth_state", "first"},
      {{{"cookie", "auth_state=one; auth_state=two"}}, "auth_state", "one"},
      {{{"cookie", "auth_state=\xc3\xa9"}, {"cookie", "auth_state=later"}}, "auth_state", "later"},
      {{{"cookie", "auth_state=a; k=\x80"}}, "auth_state", std::nullopt},
      {{{"cookie", "AUTH_STATE=x"}}, "auth_state", std::nullopt},
      {{{"cookie", "auth_state"}}, "auth_state", std::nullopt},
      {{{"cookie", ";;"}}, "auth_state", std::nullopt},
      {{{"x-cookie", "auth_state=x"}}, "auth_state", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(request_cookie(c.headers, c.name), c.value) << c.name;
}

}  // namespace login_cookies_test
}  // namespace marnivole
