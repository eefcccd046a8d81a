#include "api/auth/auth_setting_notices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "api/auth/base64url.h"
#include "api/auth/jwt_test_signer.h"
#include "api/auth/jwt_verifier.h"
#include "api/server/server_environment.h"

namespace marnivole {
namespace auth_setting_notices_test {

using jwt_test::hs256_token;
using jwt_test::RsaTestKey;

// Settings x the lines the start writes: only those that let no request
// through, verify no token or are not taken as given are named; a key's
// value never is. Where a case brings a token, the verifier's answer to it
// shows what the line says of the key settings.
TEST(AuthSettingNotices, NamesSettingsThatLockClientsOut) {
  const std::string secret = "s3cret-value";
  const RsaTestKey& rsa = RsaTestKey::instance();
  constexpr std::int64_t now = 1'700'000'000;
  const std::string live = R"({"sub":"a","exp":1700000100})";
  const std::string hs_token = hs256_token(secret, R"({"alg":"HS256"})", live);
  const std::string hs_token_k1 = hs256_token(secret, R"({"alg":"HS256","kid":"k1"})", live);
  const std::string rs_token_k1 = rsa.rs256_token(R"({"alg":"RS256","kid":"k1"})", live);
  const std::string oct = R"({"kty":"oct","k":")" + base64url_encode(secret) + R"(")";
  const std::string rsa_jwk = R"({"kty":"RSA","n":")" + rsa.modulus_b64() + R"(","e":")" + rsa.exponent_b64() + "\"";
  const auto key_set = [](std::initializer_list<std::string> keys) {
    std::string text = R"({"keys":[)";
    for (const std::string& key : keys) text += (text.back() == '[' ? "" : ",") + key;
    return text + "]}";
  };
  struct Case {
    const char* name;
    std::string jwt_alg = "HS256";
    std::optional<std::string> jwt_secret = std::nullopt;
    std::optional<std::string> jwt_jwks_json = std::nullopt;
    std::optional<std::string> required_roles = std::nullopt;      // nullopt: unset
    std::optional<std::string> trust_roles_header = std::nullopt;  // nullopt: unset
    std::string token = "";  // when given, verified or not as `verified` says
    bool verified = false;
    std::vector<std::string> notices = {};
  };
  const std::string all_refused = ": the gate refuses every request";
  const std::string by_token = " (a token's roles are read in lower case)";
  const std::string tokens_refused = ": every bearer token is refused";
  const std::string secret_unused = " (JWT_SECRET is not consulted while JWT_JWKS_JSON is set)";
  const std::string no_set =
      R"(JWT_JWKS_JSON is not a JSON Web Key Set (an object whose "keys" is an array of keys))" + tokens_refused;
  const std::string no_oct_key = R"(JWT_JWKS_JSON holds no key that verifies an HS256 token (of "kty" "oct", with )"
                                 R"(a "kid" of its own, naming no other "alg"))" +
                                 tokens_refused;
  const std::string not_pem =
      R"(JWT_SECRET is not a PEM RSA public key, which JWT_ALG="RS256" verifies with)" + tokens_refused;
  const std::string trust_not_one = R"(MARNIVOLE_SERVER_TRUST_ROLES_HEADER="yes" is not "1")";
  const std::string loopback_only = ": the x-marnivole-roles header is believed on a loopback listener only";
  const std::string token_mode_ignores = ": ignored, as token mode reads no x-marnivole-roles header";
  const std::vector<Case> cases = {
      {.name = "header mode, nothing set"},
      {.name = "token mode as meant",
       .jwt_secret = secret,
       .required_roles = "ro, worker",
       .token = hs_token,
       .verified = true},
      // A secret that is no key for the algorithm named.
      {.name = "RS256 with a secret that is no PEM key",
       .jwt_alg = "RS256",
       .jwt_secret = secret,
       .token = rsa.rs256_token(R"({"alg":"RS256"})", live),
       .notices = {not_pem}},
      {.name = "RS256 with a private key", .jwt_alg = "RS256", .jwt_secret = rsa.private_pem(), .notices = {not_pem}},
      {.name = "RS256 with a PEM public key",
       .jwt_alg = "RS256",
       .jwt_secret = rsa.spki_pem(),
       .token = rsa.rs256_token(R"({"alg":"RS256"})", live),
       .verified = true},
      {.name = "any bytes are an HS256 secret, a PEM key's too", .jwt_secret = rsa.spki_pem()},
      // A key set, present even empty, is the only key source.
      {.name = "an empty key set beside a secret",
       .jwt_secret = secret,
       .jwt_jwks_json = "",
       .token = hs_token_k1,
       .notices = {R"(JWT_JWKS_JSON="" is empty)" + tokens_refused + secret_unused}},
      {.name = "a key set that is not JSON", .jwt_jwks_json = "notjson", .token = hs_token_k1, .notices = {no_set}},
      {.name = "JSON that is no key set", .jwt_jwks_json = R"({"keys":{}})", .notices = {no_set}},
      {.name = "a key set of no keys",
       .jwt_jwks_json = R"({"keys":[]})",
       .token = hs_token_k1,
       .notices = {"JWT_JWKS_JSON holds no key" + tokens_refused}},
      {.name = "a key set of no keys beside a secret",
       .jwt_secret = secret,
       .jwt_jwks_json = R"({"keys":[]})",
       .token = hs_token_k1,
       .notices = {"JWT_JWKS_JSON holds no key" + tokens_refused + secret_unused}},
      {.name = "only an RSA key for HS256",
       .jwt_jwks_json = key_set({rsa_jwk + R"(,"kid":"k1"})"}),
       .token = hs_token_k1,
       .notices = {no_oct_key}},
      {.name = "only a key no token names", .jwt_jwks_json = key_set({oct + "}"}), .notices = {no_oct_key}},
      {.name = "only a key naming another algorithm",
       .jwt_jwks_json = key_set({oct + R"(,"kid":"k1","alg":"RS256"})"}),
       .token = hs_token_k1,
       .notices = {no_oct_key}},
      {.name = "a good key behind an unusable one of the same kid",
       .jwt_jwks_json = key_set({R"({"kty":"oct","kid":"k1","k":"a+b"})", oct + R"(,"kid":"k1"})"}),
       .token = hs_token_k1,
       .notices = {no_oct_key}},
      {.name = "a good key after unusable ones",
       .jwt_jwks_json = key_set({R"({"kty":"EC","kid":"k0"})", rsa_jwk + R"(,"kid":"k2"})", oct + R"(,"kid":"k1"})"}),
       .token = hs_token_k1,
       .verified = true},
      {.name = "an RSA key for RS256, naming it",
       .jwt_alg = "RS256",
       .jwt_jwks_json = key_set({oct + R"(,"kid":"k0"})", rsa_jwk + R"(,"kid":"k1","alg":"RS256"})"}),
       .token = rs_token_k1,
       .verified = true},
      {.name = "only an oct key for RS256",
       .jwt_alg = "RS256",
       .jwt_jwks_json = key_set({oct + R"(,"kid":"k1"})"}),
       .token = rs_token_k1,
       .notices = {R"(JWT_JWKS_JSON holds no key that verifies an RS256 token (of "kty" "RSA", with a "kid" of its )"
                   R"(own, naming no other "alg"))" +
                   tokens_refused}},
      {.name = "a secret beside a key set that verifies",
       .jwt_secret = secret,
       .jwt_jwks_json = key_set({oct + R"(,"kid":"k1"})"}),
       .token = hs_token_k1,
       .verified = true},
      {.name = "an empty key set alone: header mode", .jwt_jwks_json = ""},
      {.name = "an algorithm in another case",
       .jwt_alg = "hs256",
       .jwt_secret = secret,
       .notices = {R"(JWT_ALG="hs256" is not "HS256" (the case counts): every bearer token is refused)"}},
      {.name = "RS256 in another case",
       .jwt_alg = "Rs256",
       .jwt_jwks_json = R"({"keys":[]})",
       .notices = {R"(JWT_ALG="Rs256" is not "RS256" (the case counts): every bearer token is refused)"}},
      {.name = "an algorithm the verifier does not take",
       .jwt_alg = "ES256",
       .jwt_secret = secret,
       .notices = {R"(JWT_ALG="ES256" is neither "HS256" nor "RS256": every bearer token is refused)"}},
      {.name = "an empty algorithm",
       .jwt_alg = "",
       .jwt_secret = secret,
       .token = hs_token,
       .notices = {R"(JWT_ALG="" is empty: every bearer token is refused)"}},
      {.name = "a secret put in the algorithm's place is not echoed",
       .jwt_alg = "key=s3cret;",
       .jwt_secret = secret,
       .notices = {R"(JWT_ALG (11 bytes, not shown) is neither "HS256" nor "RS256": every bearer token is refused)"}},
      {.name = "an algorithm that verifies nothing in header mode says nothing", .jwt_alg = "hs256"},
      {.name = "a role no token carries",
       .jwt_secret = secret,
       .required_roles = "RO",
       .notices = {R"(MARNIVOLE_SERVER_REQUIRED_ROLES="RO" names no role a token carries)" + by_token + all_refused}},
      {.name = "some roles no token carries",
       .jwt_secret = secret,
       .required_roles = " RO ,rw,Worker",
       .notices = {R"(MARNIVOLE_SERVER_REQUIRED_ROLES=" RO ,rw,Worker" names "RO", "Worker", which no token carries)" +
                   by_token + ": only the others let a request through"}},
      {.name = "the roles header carries any case", .required_roles = "RO"},
      {.name = "a role the roles header cannot carry",
       .required_roles = "r\xC3\xB4le",
       .notices = {R"(MARNIVOLE_SERVER_REQUIRED_ROLES="r\xc3\xb4le" names no role a roles header carries (the )"
                   R"(x-marnivole-roles header holds visible ASCII only))" +
                   all_refused}},
      // Header mode for an empty secret or key set is said with every
      // setting set empty (api/config/empty_settings.h), not here.
      {.name = "an empty secret and key set with required roles",
       .jwt_secret = "",
       .jwt_jwks_json = "",
       .required_roles = "ro"},
      {.name = "an empty secret beside a key set: token mode",
       .jwt_secret = "",
       .jwt_jwks_json = "{}",
       .required_roles = "ro",
       .notices = {no_set}},
      {.name = "every lock at once",
       .jwt_alg = "hs256",
       .jwt_secret = secret,
       .required_roles = "RW",
       .notices = {R"(JWT_ALG="hs256" is not "HS256" (the case counts): every bearer token is refused)",
                   R"(MARNIVOLE_SERVER_REQUIRED_ROLES="RW" names no role a token carries)" + by_token + all_refused}},
      // The roles header's trust: only "1" counts.
      {.name = "the header trusted", .trust_roles_header = "1"},
      {.name = "the header's trust in other words",
       .trust_roles_header = "yes",
       .notices = {trust_not_one + loopback_only}},
      {.name = "the header's trust set empty",
       .trust_roles_header = "",
       .notices = {R"(MARNIVOLE_SERVER_TRUST_ROLES_HEADER="" is empty)" + loopback_only}},
      {.name = "the header's trust in token mode",
       .jwt_secret = secret,
       .trust_roles_header = "yes",
       .notices = {trust_not_one + token_mode_ignores}},
      {.name = "a key set, roles and the header's trust at once",
       .jwt_secret = secret,
       .jwt_jwks_json = "",
       .required_roles = "RO",
       .trust_roles_header = "yes",
       .notices = {R"(JWT_JWKS_JSON="" is empty)" + tokens_refused + secret_unused,
                   R"(MARNIVOLE_SERVER_REQUIRED_ROLES="RO" names no role a token carries)" + by_token + all_refused,
                   trust_not_one + token_mode_ignores}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthConfig auth;
    auth.jwt_alg = c.jwt_alg;
    auth.jwt_secret = c.jwt_secret;
    auth.jwt_jwks_json = c.jwt_jwks_json;
    auth.prepare_keys();
    const std::vector<std::string> roles = parse_required_roles(c.required_roles.value_or(""));
    const std::vector<std::string> notices = auth_setting_notices(auth, c.required_roles, roles, c.trust_roles_header);
    EXPECT_EQ(notices, c.notices);
    for (const std::string& line : notices) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
      for (const std::optional<std::string>& key : {c.jwt_secret, c.jwt_jwks_json}) {
        if (key && !key->empty()) {
          EXPECT_EQ(line.find(*key), std::string::npos) << line;
        }
      }
    }
    if (!c.token.empty()) {
      EXPECT_EQ(verify_bearer_token(c.token, auth, now).has_value(), c.verified);
    }
  }
}

}  // namespace auth_setting_notices_test
}  // namespace marnivole
