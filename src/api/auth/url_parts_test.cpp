/*
 * Checks splitting, joining, origins and query encoding on literal URLs. Split results are
 * flattened into one string by describe, so that each table row compares every part at once.
 */
#include "api/auth/url_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace marnivole {
namespace url_parts_test {

// "scheme|authority|host|port|path|query|fragment", absent parts as "-".
std::string describe(std::string_view url) {
  std::optional<UrlParts> parts = split_url(url);
  if (!parts) return "invalid";
  const auto part = [](const std::optional<std::string_view>& p) { return p ? std::string(*p) : std::string("-"); };
  return std::string(parts->scheme) + "|" + part(parts->authority) + "|" + std::string(parts->host) + "|" +
         part(parts->port) + "|" + std::string(parts->path) + "|" + part(parts->query) + "|" + part(parts->fragment);
}

TEST(UrlPartsTest, Split) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://idp.example/authorize", "https|idp.example|idp.example|-|/authorize|-|-"},
      {"https://u:p@idp.example:8443/a?b=1&c#frag", "https|u:p@idp.example:8443|idp.example|8443|/a|b=1&c|frag"},
      {"http://[::1]:9/x", "http|[::1]:9|[::1]|9|/x|-|-"},
      {"HTTPS://Host", "HTTPS|Host|Host|-||-|-"},
      {"https://h?#", "https|h|h|-|||"},
      {"https://h/a?x#y?z", "https|h|h|-|/a|x|y?z"},
      {"urn:example:a", "urn|-||-|example:a|-|-"},
      {"https:///path", "invalid"},
      {"https://:80/x", "invalid"},
      {"https://h:8x/", "invalid"},
      {"/relative", "invalid"},
      {"1http://h", "invalid"},
      {"https://h/a b", "invalid"},
      {"https://h/\xc3\xa9", "invalid"},
      {"", "invalid"},
  };
  for (const auto& [url, parts] : cases) EXPECT_EQ(describe(url), parts) << url;
  // Joining must give back the same text, including user information, a URL without an authority,
  // and the "?" of an empty query.
  for (std::string_view url : {"https://u@h:1/p?q#f", "urn:x", "https://h?"}) EXPECT_EQ(join_url(*split_url(url)), url);
}

TEST(UrlPartsTest, Origin) {
  // value() throws when the split fails, so a refused URL fails the test instead of passing for a
  // missing origin.
  const auto origin = [](std::string_view url) { return url_origin(split_url(url).value()); };
  EXPECT_EQ(origin("https://UI.example/x"), "https://ui.example:443");
  EXPECT_EQ(origin("https://ui.example:443"), "https://ui.example:443");
  EXPECT_EQ(origin("http://ui.example:080/"), "http://ui.example:80");
  // What stands before the "@" must not reach the origin; the host is what follows it.
  EXPECT_EQ(origin("https://evil@ui.example"), "https://ui.example:443");
  EXPECT_NE(origin("http://ui.example"), origin("https://ui.example"));
  EXPECT_EQ(origin("urn:x"), std::nullopt);
}

TEST(UrlPartsTest, FormEncodingAndAppendedPairs) {
  std::string encoded;
  // Covers the four punctuation marks that stay, the space, and a two-byte UTF-8 character, which
  // is encoded byte by byte as "%C3%A9".
  push_form_encoded(encoded, "aZ09*-._ ~+/?&=%\xc3\xa9");
  EXPECT_EQ(encoded, "aZ09*-._+%7E%2B%2F%3F%26%3D%25%C3%A9");

  const std::vector<std::pair<std::string_view, std::string_view>> pairs = {{"scope", "openid email"}, {"s", "x&y"}};
  EXPECT_EQ(append_query_pairs(*split_url("https://h/a"), pairs), "https://h/a?scope=openid+email&s=x%26y");
  // An empty query takes no "&" before the first pair, so the result equals that of the URL
  // without "?".
  EXPECT_EQ(append_query_pairs(*split_url("https://h/a?"), pairs), "https://h/a?scope=openid+email&s=x%26y");
  EXPECT_EQ(append_query_pairs(*split_url("https://h/a?k=v#f"), pairs), "https://h/a?k=v&scope=openid+email&s=x%26y#f");
}

}  // namespace url_parts_test
}  // namespace marnivole
