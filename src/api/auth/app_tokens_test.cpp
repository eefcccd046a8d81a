/*
 * Pins the exact payload text of the tokens the three minting functions issue, and the error that
 * each refused configuration gives. A minted token goes through payload_of, which verifies it
 * under the configuration that signed it, checks the header and returns the payload for
 * comparison. As payloads are compared as text and not as parsed JSON, claim order and the
 * difference between null and absent both count. Time is an argument throughout, so iat and exp
 * are constants; only the last test touches the process environment.
 */
#include "api/auth/app_tokens.h"

#include <gtest/gtest.h>

#include <string>

#include "api/auth/base64url.h"
#include "api/auth/jwt_verifier.h"
#include "json/json_reader.h"
#include "json/json_testing.h"
#include "json/json_writer.h"

namespace marnivole {
namespace app_tokens_test {

// With a lifetime of 14400 seconds, a token minted at this instant has exp 1700014400, the number
// spelled out in the expected payloads.
constexpr std::int64_t kNow = 1'700'000'000;

using testing::json;

// "DEV" in capitals still means development mode, as the comparison ignores ASCII case.
// prepare_keys comes last because it builds the keys from the secret as it stands at that moment.
AuthConfig dev_config() {
  AuthConfig config;
  config.auth_mode = "DEV";
  config.jwt_secret = "app-token-secret";
  config.prepare_keys();
  return config;
}

// The token verified by our own verifier, and its payload as written.
std::string payload_of(const std::string& token, const AuthConfig& config, std::int64_t now = kNow) {
  // A failed check is recorded and the function goes on: gtest's ASSERT_ macros cannot be used in
  // a function that returns a value.
  EXPECT_TRUE(verify_bearer_token(token, config, now).has_value()) << token;
  const std::size_t first = token.find('.');
  EXPECT_EQ(base64url_decode(token.substr(0, first)), R"({"typ":"JWT","alg":"HS256"})");
  // The payload lies between the first and the last dot: with dots at 4 and 9, it starts at 5 and
  // is 9 - 4 - 1 = 4 characters long.
  return base64url_decode(token.substr(first + 1, token.rfind('.') - first - 1)).value();
}

TEST(AppTokensTest, NormalizedStringOrList) {
  const JsonValue fallback("docs");
  // Each row holds the JSON given and the compact JSON expected. ",," has only empty pieces, so it
  // gives an empty array and not the default, and the comma inside ["x,y"] splits nothing because
  // the value itself is no string.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"null", R"("docs")"},
      {R"("")", R"("docs")"},
      {R"("a")", R"("a")"},
      {R"(" a ")", R"(" a ")"},                          // no comma: unchanged, not trimmed
      {R"(" a, b ,,c ")", R"(["a","b","c"])"},
      {R"(",,")", "[]"},
      {R"(" \u3000a\u00a0,b")", R"(["a","b"])"},
      {"5", "5"},
      {R"(["x,y"])", R"(["x,y"])"},
      {R"({"k":1})", R"({"k":1})"},
      {"false", "false"},
  };
  for (const auto& [value, normalized] : cases) {
    const JsonValue v = json(value);
    EXPECT_EQ(compact_json(normalized_string_or_list(&v, fallback)), normalized) << value;
  }
  // A null pointer is a missing value, as against the JSON null of the first row; both give the
  // default.
  EXPECT_EQ(compact_json(normalized_string_or_list(nullptr, fallback)), R"("docs")");
}

TEST(AppTokensTest, ApplicationToken) {
  AuthConfig config = dev_config();
  AuthUser user{.user_id = "u-1", .email = "a@x.io", .display_name = "Ann", .is_active = true,
                .global_role = "rw", .global_ns = "docs, work"};
  EXPECT_EQ(payload_of(mint_app_token(config, user, kNow).value(), config),
            R"({"sub":"a@x.io","user_id":"u-1","email":"a@x.io","name":"Ann","role":"rw","ns":["docs","work"],)"
            R"("iat":1700000000,"exp":1700014400,"iss":"local"})");
  // Without its optional fields the user still gets a name claim, as null, while role and ns take
  // their defaults. An empty jwt_iss counts as set, so iss is "" and not "local".
  user.display_name.reset();
  user.global_role.reset();
  user.global_ns.reset();
  config.jwt_iss = "";
  config.jwt_aud = "aud-1";
  EXPECT_EQ(payload_of(mint_app_token(config, user, kNow).value(), config),
            R"({"sub":"a@x.io","user_id":"u-1","email":"a@x.io","name":null,"role":"ro","ns":"docs",)"
            R"("iat":1700000000,"exp":1700014400,"iss":"","aud":"aud-1"})");
  // Before 1970 "iat" is 0.
  config.jwt_iss.reset();
  config.jwt_aud.reset();
  // exp follows from the clamped iat, 0 + 14400, and not from -5. Verification runs at time 0,
  // since at kNow this token would have expired long ago.
  const std::string early = payload_of(mint_app_token(config, user, -5).value(), config, 0);
  EXPECT_NE(early.find(R"("iat":0,"exp":14400)"), std::string::npos);

  AuthConfig refused = dev_config();
  refused.jwt_alg = "RS256";
  EXPECT_EQ(mint_app_token(refused, user, kNow).error(), "App token minting requires JWT_ALG=HS256");
  // Algorithm and secret are now both unusable; the answer shows that the secret is checked first
  // and that an empty one counts as none.
  refused.jwt_secret = "";
  EXPECT_EQ(mint_app_token(refused, user, kNow).error(), "JWT secret is not configured");
}

TEST(AppTokensTest, DevEndpointToken) {
  const AuthConfig config = dev_config();
  struct Case {
    std::string body;
    std::string payload;  // or the failure as "status detail"
  };
  const std::string times = R"("iat":1700000000,"exp":1700014400,"iss":"local")";
  // A body that is no object, such as [1], acts like an empty one. A username or role that is no
  // string gives the default, but "" is a string: kept as username, refused as role. capabilities
  // "" is given, so the claim is written, with "" normalized to null; capabilities null leaves the
  // claim out.
  const Case cases[] = {
      {"{}", R"({"sub":"dev","ns":"docs","role":"ro",)" + times + "}"},
      {"[1]", R"({"sub":"dev","ns":"docs","role":"ro",)" + times + "}"},
      {R"({"username":"","role":"rw","ns":"a, b ,,"})", R"({"sub":"","ns":["a","b"],"role":"rw",)" + times + "}"},
      {R"({"username":5,"role":7,"ns":null})", R"({"sub":"dev","ns":"docs","role":"ro",)" + times + "}"},
      {R"({"capabilities":""})", R"({"sub":"dev","ns":"docs","role":"ro",)" + times + R"(,"capabilities":null})"},
      {R"({"capabilities":null})", R"({"sub":"dev","ns":"docs","role":"ro",)" + times + "}"},
      {R"({"capabilities":["A",1]})", R"({"sub":"dev","ns":"docs","role":"ro",)" + times + R"(,"capabilities":["A",1]})"},
      {R"({"capabilities":"x,y"})", R"({"sub":"dev","ns":"docs","role":"ro",)" + times + R"(,"capabilities":["x","y"]})"},
      {R"({"role":"RW"})", "400 role must be one of ['ro', 'rw']"},
      {R"({"role":""})", "400 role must be one of ['ro', 'rw']"},
  };
  for (const Case& c : cases) {
    auto token = dev_endpoint_token(config, json(c.body), kNow);
    // Success and failure become one string, so a row can expect either; a payload starts with a
    // brace and cannot be mistaken for a status.
    const std::string outcome = token ? payload_of(*token, config)
                                      : std::to_string(token.error().status) + " " + token.error().detail;
    EXPECT_EQ(outcome, c.payload) << c.body;
  }
  AuthConfig with_aud = config;
  with_aud.jwt_aud = "a";
  with_aud.jwt_iss = "i";
  EXPECT_EQ(payload_of(dev_endpoint_token(with_aud, json(R"({"capabilities":"c"})"), kNow).value(), with_aud),
            R"({"sub":"dev","ns":"docs","role":"ro","iat":1700000000,"exp":1700014400,"iss":"i",)"
            R"("capabilities":"c","aud":"a"})");

  AuthConfig oidc = config;
  oidc.auth_mode = "development";
  EXPECT_EQ(dev_endpoint_token(oidc, json("{}"), kNow).error(), (AuthFailure{404, "Dev token endpoint is disabled"}));
  // Secret, algorithm and role are all unusable here, and only the algorithm and role in the next
  // case, so the two answers fix the order of the checks: secret, algorithm, role.
  AuthConfig no_secret = config;
  no_secret.jwt_secret.reset();
  no_secret.jwt_alg = "hs256";
  EXPECT_EQ(dev_endpoint_token(no_secret, json(R"({"role":"bad"})"), kNow).error(),
            (AuthFailure{500, "JWT secret is not configured"}));
  AuthConfig lower_alg = config;
  lower_alg.jwt_alg = "hs256";
  EXPECT_EQ(dev_endpoint_token(lower_alg, json(R"({"role":"bad"})"), kNow).error(),
            (AuthFailure{500, "Dev token minting requires JWT_ALG=HS256"}));
}

TEST(AppTokensTest, DevelopmentLoginToken) {
  AuthConfig config = dev_config();
  DevIdentity identity;
  EXPECT_EQ(payload_of(development_login_token(config, identity, kNow).value(), config),
            R"({"sub":"dev@example.com","user_id":"dev","email":"dev@example.com","name":"Dev User","role":"ro",)"
            R"("ns":["docs","conversation","workflow","wisdom"],"iat":1700000000,"exp":1700014400,"iss":"local"})");
  // An empty ns gives the same default list as an unset one, while an empty subject stays empty.
  // The role goes into the token as given, so "admin" passes here although dev_endpoint_token
  // answers 400 to it.
  identity = DevIdentity{.email = "e", .subject = "", .name = "N", .role = "admin", .ns = ""};
  config.jwt_aud = "x";
  EXPECT_EQ(payload_of(development_login_token(config, identity, kNow).value(), config),
            R"({"sub":"e","user_id":"","email":"e","name":"N","role":"admin",)"
            R"("ns":["docs","conversation","workflow","wisdom"],"iat":1700000000,"exp":1700014400,"iss":"local",)"
            R"("aud":"x"})");
  identity.ns = "w";
  EXPECT_NE(payload_of(development_login_token(config, identity, kNow).value(), config).find(R"("ns":"w")"),
            std::string::npos);
  config.jwt_alg = "RS256";
  EXPECT_EQ(development_login_token(config, identity, kNow).error().detail, "Dev token minting requires JWT_ALG=HS256");
  // jwt_alg is still RS256, so this answer shows that the secret is checked before the algorithm
  // here too.
  config.jwt_secret.reset();
  EXPECT_EQ(development_login_token(config, identity, kNow).error().detail, "JWT secret is not configured");
}

TEST(AppTokensTest, DevIdentityFromEnvironment) {
  const char* names[] = {"DEV_AUTH_EMAIL", "DEV_AUTH_SUBJECT", "DEV_AUTH_NAME", "DEV_AUTH_ROLE", "DEV_AUTH_NS"};
  // Values exported by the calling shell would hide the defaults; the same loop at the end keeps
  // this test's values from later ones.
  for (const char* name : names) unsetenv(name);
  const DevIdentity defaults = DevIdentity::from_environment();
  EXPECT_EQ(defaults.email, "dev@example.com");
  EXPECT_FALSE(defaults.ns.has_value());
  setenv("DEV_AUTH_NAME", "", 1);
  // The byte 0xff occurs in no UTF-8 text. The whole value is dropped and not just that byte, so
  // the role is the default "ro" and not "rw".
  setenv("DEV_AUTH_ROLE", "rw\xff", 1);
  setenv("DEV_AUTH_NS", "a,b", 1);
  const DevIdentity read = DevIdentity::from_environment();
  EXPECT_EQ(read.name, "");
  EXPECT_EQ(read.role, "ro");  // not UTF-8: the default
  EXPECT_EQ(read.ns, "a,b");
  for (const char* name : names) unsetenv(name);
}

}  // namespace app_tokens_test
}  // namespace marnivole
