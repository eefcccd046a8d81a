/*
 * Drives auth_login with a stub in place of the discovery request and inspects the location, the
 * cookies and the URLs asked for. The provider tests cover the redirect, the order of failures and
 * a cookie that cannot be written; the development tests cover the token and the rule for redirect
 * targets. State, verifier and nonce are random, so tests match their form and their relation to
 * each other rather than fixed values. failure turns either result into one string for the tables.
 */
#include "api/auth/oidc_login.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "api/auth/jwt_verifier.h"
#include "api/auth/login_secrets.h"

namespace marnivole {
namespace oidc_login_test {

// The development token is minted and verified at this same instant, so its lifetime does not
// depend on the real clock.
constexpr std::int64_t kNow = 1'700'000'000;

// A discovery server stub: answers from a table and records the URLs asked.
struct StubDiscovery {
  // Setting it to nullopt plays a request that was never answered.
  std::optional<OutboundAnswer> answer = OutboundAnswer{200, R"({"authorization_endpoint":"https://idp.example/auth"})"};
  std::vector<std::string> asked;

  HttpGet get() {
    // The function holds a pointer to this stub, so the stub must outlive it; the tests keep
    // theirs as a local for the whole call.
    return [this](std::string_view url) {
      asked.emplace_back(url);
      return answer;
    };
  }
};

// auth_mode keeps its default, which auth_login handles as the OIDC route. DevelopmentLogin sets
// it afterwards.
AuthConfig oidc_config(std::string providers_json) {
  AuthConfig config;
  config.jwt_secret = "login-secret";
  config.oidc_providers_json = std::move(providers_json);
  config.prepare_keys();
  return config;
}

// The space in the client id is there to show up as "+" in the location.
const std::string kOneProvider =
    R"({"providers":{"corp":{"discovery_url":"https://idp.example/.well-known/openid-configuration",)"
    R"("redirect_uri":"https://app.example/api/auth/callback","client_id":"app id"}}})";

LoginEnvironment environment(std::optional<std::string> ui_url = std::nullopt) {
  LoginEnvironment env;
  env.ui_url = std::move(ui_url);
  env.now = kNow;
  return env;
}

// Success is given as "redirect " and the location, so a table can expect a redirect as well as a
// failure.
std::string failure(const std::expected<LoginRedirect, AuthFailure>& answer) {
  return answer ? "redirect " + answer->location : std::to_string(answer.error().status) + " " + answer.error().detail;
}

TEST(OidcLoginTest, ProviderRedirectAndCookies) {
  StubDiscovery idp;
  auto answer = auth_login(oidc_config(kOneProvider), LoginQuery{}, environment(), idp.get());
  ASSERT_TRUE(answer.has_value()) << failure(answer);
  EXPECT_EQ(idp.asked, std::vector<std::string>{"https://idp.example/.well-known/openid-configuration"});
  // The groups capture state, challenge and nonce, in that order. The challenge has 43 characters
  // because a SHA-256 digest of 32 bytes takes that many in unpadded base64url.
  const std::regex location(
      "https://idp\\.example/auth\\?client_id=app\\+id&response_type=code&scope=openid\\+email\\+profile"
      "&redirect_uri=https%3A%2F%2Fapp\\.example%2Fapi%2Fauth%2Fcallback&state=([0-9a-f]{64})"
      "&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256&nonce=([0-9a-f]{64})");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(answer->location, match, location)) << answer->location;
  ASSERT_EQ(answer->set_cookies.size(), 4u);
  const std::string suffix = "; HttpOnly; Max-Age=600; Path=/; SameSite=Lax";
  EXPECT_EQ(answer->set_cookies[0], "auth_state=" + match[1].str() + suffix);
  EXPECT_EQ(answer->set_cookies[2], "auth_nonce=" + match[3].str() + suffix);
  EXPECT_EQ(answer->set_cookies[3], "auth_provider=corp" + suffix);
  // The verifier is not in the location, so it is read from its cookie: 64 characters after the
  // name and "=". Hashing it must give the captured challenge, which proves that cookie and URL
  // belong to one login.
  const std::string verifier = answer->set_cookies[1].substr(std::string("auth_pkce_verifier=").size(), 64);
  EXPECT_EQ(answer->set_cookies[1], "auth_pkce_verifier=" + verifier + suffix);
  EXPECT_EQ(pkce_code_challenge(verifier), match[2].str());
  EXPECT_NE(match[1].str(), verifier);

  // A second login makes new secrets.
  auto again = auth_login(oidc_config(kOneProvider), LoginQuery{}, environment(), idp.get());
  // Compares the state cookies; equal ones would mean that a secret was reused between logins.
  EXPECT_NE(again->set_cookies[0], answer->set_cookies[0]);
}

TEST(OidcLoginTest, EndpointQueryScopesAndFragment) {
  StubDiscovery idp;
  idp.answer = OutboundAnswer{200, R"({"authorization_endpoint":"https://idp.example/auth?tenant=a#top","x":1})"};
  // Providers can also be written as arrays, read by position: for "b", index 1 is the discovery
  // URL, 2 the redirect_uri, 3 the client id and 6 the scopes. default_provider chooses "b"
  // although "a" comes first.
  const std::string providers =
      R"({"default_provider":"b","providers":{"a":["","d","r","c"],"b":["","https://idp.example/b","r b","c",)"
      R"("s",null,["openid","groups"]]}})";
  auto answer = auth_login(oidc_config(providers), LoginQuery{}, environment(), idp.get());
  ASSERT_TRUE(answer.has_value()) << failure(answer);
  EXPECT_EQ(idp.asked, std::vector<std::string>{"https://idp.example/b"});
  // The endpoint has a query already, so the new pairs follow "tenant=a" with "&", and the
  // fragment stays at the very end.
  EXPECT_TRUE(answer->location.starts_with(
      "https://idp.example/auth?tenant=a&client_id=c&response_type=code&scope=openid+groups&redirect_uri=r+b&state="))
      << answer->location;
  EXPECT_TRUE(answer->location.ends_with("#top"));
  EXPECT_EQ(answer->set_cookies[3], "auth_provider=b; HttpOnly; Max-Age=600; Path=/; SameSite=Lax");
}

TEST(OidcLoginTest, ProviderFailuresInStepOrder) {
  // Two providers and no default, so a login that names none cannot be resolved. "b" exists but is
  // not allowed, and gets the same text as an unknown name would.
  const std::string two = R"({"providers":{"a":["","d","r","c"],"b":{"discovery_url":"d","redirect_uri":"r",)"
                          R"("client_id":"c","allowed":false}}})";
  struct Case {
    std::string providers;
    LoginQuery query;
    std::optional<OutboundAnswer> discovery;
    std::string outcome;
  };
  const OutboundAnswer ok{200, R"({"authorization_endpoint":"https://idp/auth"})"};
  // Rows follow the order of the checks. A blank setting counts as no providers, while "{" is an
  // invalid one. 404 and 599 fall in the refused range; the 302 in the last row does not, and its
  // body is used. The line break in the name "x\n" comes back escaped in the text.
  const Case cases[] = {
      {kOneProvider, {.redirect_uri = ""}, ok, "400 redirect_uri override is only allowed when AUTH_MODE=dev"},
      {"  ", {}, ok, "400 OIDC provider is not configured"},
      {"{", {}, ok, "400 OIDC provider configuration is invalid"},
      {"{}", {}, ok, "400 OIDC provider is not configured"},
      {two, {}, ok, "400 OIDC provider is not configured"},
      {two, {.provider = "b"}, ok, "400 OIDC provider \"b\" is not configured"},
      {two, {.provider = "x\n"}, ok, "400 OIDC provider \"x\\n\" is not configured"},
      {kOneProvider, {}, std::nullopt, "502 OIDC discovery request failed"},
      {kOneProvider, {}, OutboundAnswer{404, "{}"}, "502 OIDC discovery request failed"},
      {kOneProvider, {}, OutboundAnswer{599, ok.body}, "502 OIDC discovery request failed"},
      {kOneProvider, {}, OutboundAnswer{200, "<html>"}, "502 OIDC discovery response is invalid"},
      {kOneProvider, {}, OutboundAnswer{200, R"({"authorization_endpoint":5})"}, "502 OIDC discovery response is invalid"},
      {kOneProvider, {}, OutboundAnswer{200, R"(["https://idp/auth"])"}, "502 OIDC discovery response is invalid"},
      {kOneProvider, {}, OutboundAnswer{200, R"({"authorization_endpoint":"/auth"})"},
       "502 OIDC authorization endpoint is invalid"},
      {kOneProvider, {}, OutboundAnswer{302, ok.body}, "redirect https://idp/auth?client_id"},
  };
  for (const Case& c : cases) {
    StubDiscovery idp;
    idp.answer = c.discovery;
    const std::string outcome = failure(auth_login(oidc_config(c.providers), c.query, environment(), idp.get()));
    // Only the start is compared, as long as the expected text, because a successful location goes
    // on with random values.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.providers;
  }
}

TEST(OidcLoginTest, ProviderNameACookieCannotCarryIsLeftOut) {
  StubDiscovery idp;
  // The two names differ in one character: a tab, which a cookie can carry, and the control
  // character 1, which it cannot.
  const std::string providers = R"({"providers":{"a\tb":["","d","r","c"],"a\u0001":["","d","r","c"]}})";
  auto tab = auth_login(oidc_config(providers), LoginQuery{.provider = "a\tb"}, environment(), idp.get());
  ASSERT_EQ(tab->set_cookies.size(), 4u);
  auto control = auth_login(oidc_config(providers), LoginQuery{.provider = "a\x01"}, environment(), idp.get());
  ASSERT_EQ(control->set_cookies.size(), 3u);
  // The provider cookie is the last one made, so when it is left out the nonce cookie ends the
  // list.
  EXPECT_TRUE(control->set_cookies[2].starts_with("auth_nonce="));
}

TEST(OidcLoginTest, DevelopmentLogin) {
  // This provider text is not JSON and would give a 400 if the development route parsed it.
  AuthConfig config = oidc_config("not even read");
  config.auth_mode = "Dev";
  StubDiscovery idp;
  auto answer = auth_login(config, LoginQuery{}, environment(), idp.get());
  ASSERT_TRUE(answer.has_value()) << failure(answer);
  EXPECT_TRUE(idp.asked.empty());
  EXPECT_TRUE(answer->set_cookies.empty());
  ASSERT_TRUE(answer->location.starts_with("/?token="));
  // "/?token=" has 8 characters, so the rest is the bare token.
  auto claims = verify_bearer_token(answer->location.substr(8), config, kNow);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->find("user_id")->as_string(), "dev");

  auto ui = auth_login(config, LoginQuery{}, environment("https://ui.example/app?x=1"), idp.get());
  EXPECT_TRUE(ui->location.starts_with("https://ui.example/app?x=1?token="));
  // UI_URL is set here too, and the target named in the query wins.
  auto path = auth_login(config, LoginQuery{.redirect_uri = "/after"}, environment("https://ui.example"), idp.get());
  EXPECT_TRUE(path->location.starts_with("/after?token="));

  // Both settings are wrong for this call, and the answer names the secret, so the secret is
  // checked before the algorithm. With a secret in place the lowercase "hs256" is still refused:
  // the name must match exactly.
  config.jwt_secret.reset();
  config.jwt_alg = "hs256";
  EXPECT_EQ(failure(auth_login(config, LoginQuery{}, environment(), idp.get())), "500 JWT secret is not configured");
  config.jwt_secret = "s";
  EXPECT_EQ(failure(auth_login(config, LoginQuery{}, environment(), idp.get())),
            "500 Dev token minting requires JWT_ALG=HS256");
  // The redirect rule comes first.
  EXPECT_EQ(failure(auth_login(config, LoginQuery{.redirect_uri = "https://evil.example"}, environment(), idp.get())),
            "400 redirect_uri must be a path or on the UI_URL origin");
  // Only "dev", in any case, selects the development route. "development" falls to the provider
  // route, which refuses even a plain path.
  config.auth_mode = "development";
  EXPECT_EQ(failure(auth_login(config, LoginQuery{.redirect_uri = "/x"}, environment(), idp.get())),
            "400 redirect_uri override is only allowed when AUTH_MODE=dev");
}

TEST(OidcLoginTest, DevelopmentRedirectRule) {
  // Uppercase host and explicit port 443 on purpose: the accepted rows spell the same origin in
  // lowercase, without the port or with an uppercase scheme.
  const std::optional<std::string> ui = "https://UI.example:443/app?x=1";
  struct Case {
    std::string_view redirect_uri;
    bool allowed;
  };
  // The refused absolute URLs each differ in one part of the origin: scheme, port or host. A host
  // that merely begins with the right name fails, as does the right name placed before an "@",
  // where it is user information, or in the fragment.
  const Case cases[] = {
      {"/", true},
      {"/app/done?x=1#f", true},
      {"//evil.example/", false},
      {"/\\evil.example", false},
      {"/a\\b", false},
      {"", false},
      {"relative", false},
      {"https://ui.example/other", true},
      {"https://ui.example:443", true},
      {"HTTPS://ui.EXAMPLE/x", true},
      {"http://ui.example/", false},
      {"https://ui.example:8443/", false},
      {"https://ui.example.evil.example/", false},
      {"https://ui.example@evil.example/", false},
      {"https://evil.example/#https://ui.example/", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(development_redirect_allowed(c.redirect_uri, ui), c.allowed) << c.redirect_uri;
  // A path needs no UI_URL, but an absolute URL has nothing to be compared with when UI_URL is
  // unset or does not parse.
  EXPECT_TRUE(development_redirect_allowed("/x", std::nullopt));
  EXPECT_FALSE(development_redirect_allowed("https://ui.example/", std::nullopt));
  EXPECT_FALSE(development_redirect_allowed("https://ui.example/", std::string("not a url")));
}

}  // namespace oidc_login_test
}  // namespace marnivole
