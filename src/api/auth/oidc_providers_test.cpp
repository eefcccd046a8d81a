/*
 * Checks the provider table from text to lookup: which texts count as unconfigured, which defaults
 * and alternative forms a valid table may use, which faults reject it whole, and how a name is
 * chosen and found. The parsing tests go through `read`, which puts the text into an otherwise
 * default AuthConfig, and mostly build that text with `table`. The last test fills the structs by
 * hand, so it does not depend on the parser.
 */
#include "api/auth/oidc_providers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace marnivole {
namespace oidc_providers_test {

std::expected<OidcProvidersConfig, std::string> read(std::optional<std::string> text) {
  AuthConfig config;
  config.oidc_providers_json = std::move(text);
  return oidc_providers(config);
}

// Holds just the three required keys, so every other field of a provider read from it shows its
// default.
constexpr char kProvider[] =
    R"({"discovery_url":"https://idp/.well-known/openid-configuration","redirect_uri":"https://app/cb","client_id":"c"})";

// `extra` lands after the providers value but inside the outer object, so it has to start with a
// comma: table("{}", ",\"x\":1") gives {"providers":{},"x":1}.
std::string table(std::string providers, std::string extra = "") {
  return R"({"providers":)" + providers + extra + "}";
}

TEST(OidcProvidersTest, NotConfigured) {
  // U+3000 is a space outside ASCII, so the last text is blank only to a trim that knows Unicode
  // white space.
  for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("   "), std::optional<std::string>("\u3000\n")}) {
    EXPECT_EQ(read(text).error(), "OIDC provider is not configured");
  }
}

TEST(OidcProvidersTest, ValidTables) {
  // An empty object is a valid table: both top-level keys may be left out.
  auto empty = read("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->providers.empty());
  EXPECT_FALSE(empty->default_provider.has_value());

  auto one = read(table(std::string(R"({"a":)") + kProvider + "}"));
  ASSERT_TRUE(one.has_value());
  const OidcProviderConfig& a = one->providers.at("a");
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.client_id, "c");
  EXPECT_EQ(a.client_secret, "");
  EXPECT_FALSE(a.issuer.has_value());
  EXPECT_TRUE(a.scopes.empty());
  EXPECT_TRUE(a.allowed);
  EXPECT_TRUE(a.required_email);

  // Unknown keys skipped, null issuer and default_provider absent, the later of
  // two equal names wins, array forms.
  auto full = read(R"( {"x":1,"default_provider":null,"providers":{
      "p":{"discovery_url":"d1","redirect_uri":"r","client_id":"first","issuer":null,"extra":[1]},
      "p":["n","d2","r","second","s","iss",["openid"],false,false],
      "q":["","d","r","c"]}} )");
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->default_provider.has_value());
  // The second "p" is an array of nine values, one for each field in declaration order. Its two
  // closing false values replace defaults that are true, which shows that they were really read.
  const OidcProviderConfig& p = full->providers.at("p");
  EXPECT_EQ(p.client_id, "second");
  EXPECT_EQ(p.name, "n");
  EXPECT_EQ(p.issuer, "iss");
  EXPECT_EQ(p.scopes, std::vector<std::string>{"openid"});
  EXPECT_FALSE(p.allowed);
  EXPECT_FALSE(p.required_email);
  // "q" stops after client_id, the last required field, and the values after it take their
  // defaults.
  EXPECT_EQ(full->providers.at("q").client_id, "c");

  // The outer record in array form: default_provider comes first, then the providers object.
  auto array_form = read(std::string(R"(["a",{"a":)") + kProvider + "}]");
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->default_provider, "a");
}

TEST(OidcProvidersTest, AnyFaultInvalidatesTheWholeTable) {
  // A bare key and value without braces, so that each bad table can place a faulty neighbour
  // beside a provider that is valid by itself.
  const std::string good = std::string(R"("good":)") + kProvider;
  for (std::string bad : {
           table("{" + good + R"(,"bad":{"discovery_url":"d","redirect_uri":"r"}})"),  // no client_id
           table("{" + good + R"(,"bad":{"discovery_url":"d","redirect_uri":"r","client_id":"c","client_secret":null}})"),
           table("{" + good + R"(,"bad":{"discovery_url":"d","redirect_uri":"r","client_id":"c","allowed":"yes"}})"),
           table("{" + good + R"(,"bad":{"discovery_url":"d","redirect_uri":"r","client_id":"c","client_id":"d"}})"),
           table("{" + good + R"(,"bad":{"discovery_url":"d","redirect_uri":"r","client_id":"c","name":null}})"),
           table("{" + good + R"(,"bad":{"discovery_url":"d","redirect_uri":"r","client_id":"c","scopes":"openid"}})"),
           table("{" + good + R"(,"bad":["n","d","r"]})"),  // array form ends before client_id
           table("{" + good + "}", R"(,"providers":{})"),    // a top-level key twice
           table("{" + good + "}", R"(,"default_provider":5)"),
           table("[]"),
           std::string("[]x"),
           std::string("{"),
           std::string("5"),
       }) {
    // The exact text is compared because it must stay the same for each kind of fault and give no
    // detail of the input.
    EXPECT_EQ(read(bad).error(), "OIDC provider configuration is invalid") << bad;
  }
}

TEST(OidcProvidersTest, SelectionAndLookup) {
  OidcProvidersConfig config;
  EXPECT_EQ(select_oidc_provider(config, std::nullopt).error(), "OIDC provider is not configured");
  // The default-made entry has `allowed` true, so the lookup further down accepts "only" without
  // more setup.
  config.providers["only"] = OidcProviderConfig{};
  EXPECT_EQ(select_oidc_provider(config, std::nullopt).value(), "only");
  EXPECT_EQ(select_oidc_provider(config, std::string()).value(), "");  // a named provider wins, even empty
  config.providers["other"] = OidcProviderConfig{};
  EXPECT_EQ(select_oidc_provider(config, std::nullopt).error(), "OIDC provider is not configured");
  config.default_provider = "missing";
  // "missing" is no key of the table, which shows that selection hands the default on unchecked.
  EXPECT_EQ(select_oidc_provider(config, std::nullopt).value(), "missing");
  EXPECT_EQ(select_oidc_provider(config, std::string("other")).value(), "other");

  config.providers["other"].allowed = false;
  // Comparing addresses proves that the lookup returns the table's own entry and not a copy.
  EXPECT_EQ(find_oidc_provider(config, "only").value(), &config.providers["only"]);
  EXPECT_EQ(find_oidc_provider(config, "missing").error(), R"(OIDC provider "missing" is not configured)");
  EXPECT_EQ(find_oidc_provider(config, "other").error(), R"(OIDC provider "other" is not configured)");
  EXPECT_EQ(find_oidc_provider(config, "Only").error(), R"(OIDC provider "Only" is not configured)");
  // The explicit length keeps the NUL from ending the name early: eight one-byte characters plus
  // three bytes for U+200B make 11.
  EXPECT_EQ(find_oidc_provider(config, std::string_view("a\"\\\0\t\r\n\x01\u200b", 11)).error(),
            R"(OIDC provider "a\"\\\0\t\r\n\u{1}\u{200b}" is not configured)");
}

}  // namespace oidc_providers_test
}  // namespace marnivole
