#include "api/auth/bearer_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnivole {
namespace bearer_token_test {

// nullopt: "Missing bearer token".
std::optional<std::string> extract(const HeaderList& headers) {
  auto token = bearer_token(headers);
  if (!token) {
    EXPECT_EQ(token.error(), JwtError::MissingBearerToken);
    return std::nullopt;
  }
  return std::string(*token);
}

std::optional<std::string> extract(std::string value) { return extract(HeaderList{{"Authorization", value}}); }

TEST(BearerTokenTest, Extraction) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer abc.def.ghi", "abc.def.ghi"},
      {"bearer x", "x"},
      {"BEARER x", "x"},
      {"bEaReR x", "x"},
      {"Bearer", std::nullopt},              // no space
      {"Bearer ", ""},                       // empty token: verification refuses it
      {"Bearer   x \t", "x"},                // trimmed
      {"Bearer a b", "a b"},                 // only the first space splits
      {"Bearer\tx", std::nullopt},           // a tab does not split
      {" Bearer x", std::nullopt},           // the scheme is then empty
      {"Bearerx y", std::nullopt},
      {"Basic dXNlcjpwYXNz", std::nullopt},
      {"Token x", std::nullopt},
      {"Bearer x\x7f", std::nullopt},         // DEL
      {"Bearer x\x01", std::nullopt},
      {"Bearer x\xc3\xa9", std::nullopt},     // any byte >= 0x80
      {"Bearer \tx\t", "x"},                 // tabs are allowed, then trimmed
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract(c.value), c.token) << "[" << c.value << "]";
}

TEST(BearerTokenTest, OnlyTheFirstAuthorizationHeaderCounts) {
  EXPECT_EQ(extract(HeaderList{}), std::nullopt);
  EXPECT_EQ(extract(HeaderList{{"x-other", "Bearer a"}}), std::nullopt);
  EXPECT_EQ(extract(HeaderList{{"AUTHORIZATION", "Bearer a"}, {"authorization", "Bearer b"}}), "a");
  EXPECT_EQ(extract(HeaderList{{"authorization", "Basic a"}, {"authorization", "Bearer b"}}), std::nullopt);
}

TEST(HeaderListTest, NamesMatchWithoutAsciiCase) {
  const HeaderList headers{{"Cookie", "a=1"}, {"x", "y"}, {"COOKIE", "b=2"}};
  EXPECT_EQ(headers.first("cookie"), "a=1");
  EXPECT_EQ(headers.all("cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(headers.all("none"), std::vector<std::string_view>{});
  EXPECT_EQ(headers.first("none"), std::nullopt);
}

TEST(HeaderListTest, HeaderValueByteRules) {
  EXPECT_TRUE(is_header_value("https://x/y?a=b\t\x80\xff"));
  EXPECT_FALSE(is_visible_ascii_header_value("https://x/y?a=b\t\x80"));
  EXPECT_TRUE(is_visible_ascii_header_value("Bearer a\tb ~"));
  for (char bad : {'\0', '\x08', '\n', '\r', '\x1f', '\x7f'}) {
    EXPECT_FALSE(is_header_value(std::string("a") + bad)) << static_cast<int>(bad);
  }
}

}  // namespace bearer_token_test
}  // namespace marnivole
