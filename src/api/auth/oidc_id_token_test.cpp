/*
 * Runs the verifier on tokens signed with a shared RSA test key and compares one string per case.
 * The helpers build a passing claims text, remove or insert members as text, and sign the result,
 * so a case differs from a good token in one known respect. outcome folds success and failure into
 * that string, which lets a single table check both the rules and the order in which they answer.
 * The clock is a constant, so the expiry cases give the same result on each run.
 */
#include "api/auth/oidc_id_token.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/auth/base64url.h"
#include "api/auth/jwt_test_signer.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace oidc_id_token_test {

using jwt_test::RsaTestKey;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kIssuer = "https://idp.example";
constexpr std::string_view kClient = "app";
constexpr std::string_view kNonce = "n-1";

// Wraps the one test key under the given kid. "k1" and "k2" therefore share the same modulus and
// exponent, and a token signed once verifies under either name; what the kid cases test is the
// lookup, not the key material.
std::string rsa_jwk(std::string_view kid) {
  const RsaTestKey& key = RsaTestKey::instance();
  return R"({"kty":"RSA","kid":")" + std::string(kid) + R"(","n":")" + key.modulus_b64() + R"(","e":")" +
         key.exponent_b64() + R"("})";
}

// A text that does not parse is reported but does not stop the test, which goes on with an empty
// set; later cases would then fail with the kid text.
JwkSet key_set(std::string_view keys_json) {
  auto set = parse_jwk_set(R"({"keys":[)" + std::string(keys_json) + "]}");
  EXPECT_TRUE(set.has_value()) << keys_json;
  return set.value_or(JwkSet{});
}

// Claims that pass, with `extra` members appended (a later member of the
// same name is the one a reader sees last; tests only add new names).
std::string claims(std::string_view extra = "", std::int64_t exp = kNow + 100) {
  // claims_without depends on this layout: exp comes last, no spaces, and no value holds a comma
  // or a brace. Keep that when adding members.
  std::string text = R"({"iss":"https://idp.example","aud":"app","sub":"s1","iat":1,"nonce":"n-1","exp":)" +
                     std::to_string(exp);
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

// Claims without one member.
std::string claims_without(std::string_view name) {
  std::string all = claims();
  // Cuts from the quoted name to the end of its value. For "aud" the piece removed is "aud":"app",
  // with its comma. The search for the colon starts at the name, so the colon inside the issuer's
  // URL does no harm.
  const std::size_t at = all.find("\"" + std::string(name) + "\":");
  const std::size_t end = all.find_first_of(",}", all.find(':', at));
  all.erase(at, end - at + (all[end] == ',' ? 1 : 0));
  // Without exp, the last member, the text ends in a comma and a brace; the comma goes so that it
  // stays valid JSON.
  if (all.ends_with(",}")) all.erase(all.size() - 2, 1);
  return all;
}

std::string rs256(std::string_view payload, std::string_view header = R"({"alg":"RS256","kid":"k1"})") {
  return RsaTestKey::instance().rs256_token(header, payload);
}

// A JSON text as the verifier answers claims.
std::string same(std::string_view json) { return compact_json(parse_json(json).value()); }

// "status detail", or the claims as compact JSON.
std::string outcome(std::string_view token, const JwkSet& keys,
                    std::optional<std::string> issuer = std::string(kIssuer), std::int64_t now = kNow) {
  // Client and nonce are fixed, so a case varies only the token, the keys, the issuer or the
  // clock. Claims are written back through the same writer as same() uses, so both sides of a
  // comparison have one format.
  auto verified = verify_id_token(token, keys, IdTokenExpectations{issuer, std::string(kClient), std::string(kNonce)}, now);
  if (!verified) return std::to_string(verified.error().status) + " " + verified.error().detail;
  return compact_json(JsonValue(std::move(*verified)));
}

// Shape alone decides here: an EC key without a kid and a null kid are accepted, while one element
// that is no object, or one numeric kid, refuses the set.
TEST(OidcIdToken, KeySetShape) {
  EXPECT_TRUE(parse_jwk_set(R"({"keys":[]})"));
  EXPECT_TRUE(parse_jwk_set(R"({"keys":[{"kty":"EC"},{"kid":null},{"kid":"a","x":1}],"other":1})"));
  for (std::string_view invalid : {"", "<html>", "[]", R"({"keys":{}})", R"({"key":[]})", R"({"keys":[1]})",
                                   R"({"keys":[{"kid":7}]})"}) {
    EXPECT_FALSE(parse_jwk_set(invalid)) << invalid;
  }
}

TEST(OidcIdToken, OrderedChecks) {
  const JwkSet keys = key_set(R"({"kty":"EC","kid":"ec"},)" + rsa_jwk("k1") + "," + rsa_jwk("k2"));
  const std::string good = rs256(claims());
  std::string forged = good;  // another payload under the same signature
  // Replaces the text between the first and the last dot, leaving header and signature as they
  // were signed.
  forged.replace(forged.find('.') + 1, forged.rfind('.') - forged.find('.') - 1,
                 base64url_encode(claims(R"("role":"admin")")));
  // Its kid is in no set, so the algorithm text in the table proves that alg is judged before the
  // key lookup.
  const std::string hs = jwt_test::hs256_token("k", R"({"alg":"HS256","kid":"nowhere"})", claims());
  struct Case {
    std::string name;
    std::string token;
    std::string expected;
  };
  // insert(1, ...) places a member right after the opening brace, which is why each inserted text
  // ends in a comma. The expiry rows sit on both sides of the 60 s leeway: 30 s ago passes, 61 s
  // ago fails. The issuer with an extra slash and the audience "App" show that strings are
  // compared exactly.
  const std::vector<Case> cases = {
      {"not a token", "abc", "401 Invalid id_token"},
      {"four parts", good + ".x", "401 Invalid id_token"},
      {"header not JSON", base64url_encode("{") + ".e30.", "401 Invalid id_token"},
      {"alg none", base64url_encode(R"({"alg":"none","kid":"k1"})") + "." + base64url_encode(claims()) + ".",
       "401 Invalid id_token"},
      {"a critical extension", rs256(claims(), R"({"alg":"RS256","kid":"k1","crit":["x-ext"],"x-ext":1})"),
       "401 Invalid id_token"},
      {"HS256, before any key", hs, "401 Invalid id_token algorithm"},
      {"RS384", rs256(claims(), R"({"alg":"RS384","kid":"k1"})"), "401 Invalid id_token algorithm"},
      {"no kid", rs256(claims(), R"({"alg":"RS256"})"), "401 id_token missing kid"},
      {"unknown kid", rs256(claims(), R"({"alg":"RS256","kid":"k9"})"), "401 id_token kid is not trusted"},
      {"unusable key", rs256(claims(), R"({"alg":"RS256","kid":"ec"})"), "401 Invalid id_token key"},
      {"second key of the set", rs256(claims(), R"({"alg":"RS256","kid":"k2"})"), same(claims())},
      {"forged payload", forged, "401 Invalid id_token"},
      {"expired 30 s ago: leeway", rs256(claims("", kNow - 30)), same(claims("", kNow - 30))},
      {"expired 61 s ago", rs256(claims("", kNow - 61)), "401 Invalid id_token"},
      {"exp not a number", rs256(claims_without("exp").insert(1, R"("exp":"9999999999",)")), "401 Invalid id_token"},
      {"no exp", rs256(claims_without("exp")), "401 Invalid id_token"},
      {"no iat", rs256(claims_without("iat")), "401 Invalid id_token"},
      {"null iat", rs256(claims_without("iat").insert(1, R"("iat":null,)")), "401 Invalid id_token"},
      {"no iss", rs256(claims_without("iss")), "401 Invalid id_token"},
      {"no aud", rs256(claims_without("aud")), "401 Invalid id_token"},
      {"no sub", rs256(claims_without("sub")), "401 Invalid id_token"},
      {"other issuer", rs256(claims_without("iss").insert(1, R"("iss":"https://idp.example/",)")),
       "401 Invalid id_token"},
      {"other audience", rs256(claims_without("aud").insert(1, R"("aud":"App",)")), "401 Invalid id_token"},
      {"audience list without the client", rs256(claims_without("aud").insert(1, R"("aud":["x","y"],)")),
       "401 Invalid id_token"},
      {"audience list with a number", rs256(claims_without("aud").insert(1, R"("aud":["app",1],)")),
       "401 Invalid id_token"},
      {"nbf in the future is not checked", rs256(claims(R"("nbf":1800000000)")),
       same(claims(R"("nbf":1800000000)"))},
      {"no nonce", rs256(claims_without("nonce")), "401 Invalid nonce"},
      {"other nonce", rs256(claims_without("nonce").insert(1, R"("nonce":"n-2",)")), "401 Invalid nonce"},
      {"two audiences, no azp", rs256(claims_without("aud").insert(1, R"("aud":["app","other"],)")),
       "401 id_token azp does not match client_id"},
      {"two audiences, other azp", rs256(claims_without("aud").insert(1, R"("aud":["app","other"],"azp":"other",)")),
       "401 id_token azp does not match client_id"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.token, keys), c.expected) << c.name;

  // Accepted azp forms: one audience ignores azp, two need it.
  for (std::string_view aud : {R"("aud":"app","azp":"other",)", R"("aud":["app"],"azp":"other",)",
                               R"("aud":["other","app"],"azp":"app",)"}) {
    // The expected value is the payload itself, so these cases also show that azp and the audience
    // list come back unchanged.
    const std::string payload = claims_without("aud").insert(1, std::string(aud));
    EXPECT_EQ(outcome(rs256(payload), keys), same(payload)) << aud;
  }
}

// Both tokens are checked with no issuer. The unknown kid still gets its own text, and only the
// token whose key is found reaches the 502.
TEST(OidcIdToken, MissingIssuerAnswersAfterTheKeyChecks) {
  const JwkSet keys = key_set(rsa_jwk("k1"));
  EXPECT_EQ(outcome(rs256(claims(), R"({"alg":"RS256","kid":"k9"})"), keys, std::nullopt),
            "401 id_token kid is not trusted");
  EXPECT_EQ(outcome(rs256(claims()), keys, std::nullopt), "502 OIDC discovery response is invalid");
  // The first key with the kid is the one used, even when a later one would do.
  EXPECT_EQ(outcome(rs256(claims()), key_set(R"({"kid":"k1","kty":"RSA","n":"AQ"},)" + rsa_jwk("k1"))),
            "401 Invalid id_token key");
}

}  // namespace oidc_id_token_test
}  // namespace marnivole
