/*
 * Drives verification from token text to claims or error text. config_with makes prepared
 * settings, the signer helpers make tokens, and outcome folds either result into one string, so a
 * table of Case rows can compare successes and failures alike. The tables run at the fixed time
 * kNow, while the PyJWT and header tests use the wall clock. Many rows carry a valid signature, so
 * that the one thing wrong with the token is what the row names.
 */
#include "api/auth/jwt_verifier.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/auth/base64url.h"
#include "api/auth/jwt_test_signer.h"
#include "api/auth/pyjwt_tokens_testdata.h"
#include "json/json_writer.h"

namespace marnivole {
namespace jwt_verifier_test {

using jwt_test::hs256_token;
using jwt_test::RsaTestKey;

// Fixed so that literals in the cases keep their distance from it: 1700000100 is 100 seconds
// ahead. A new value here means new literals there.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kSecret = "s3cret-for-the-verifier-tests";
constexpr std::string_view kHs = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kRs = R"({"alg":"RS256","typ":"JWT"})";

// Written without spaces, since the result is compared as text with what compact_json gives back.
std::string exp_claims(std::int64_t exp) { return R"({"sub":"a","exp":)" + std::to_string(exp) + "}"; }
// Serves both as a payload to sign and as the expected outcome, which also shows that claims come
// back unchanged.
const std::string kLive = exp_claims(kNow + 100);

// prepare_keys() comes last because the keys are built from the three settings above it. A test
// may still set jwt_iss or jwt_aud on the result, as those are read at verification.
AuthConfig config_with(std::string alg, std::optional<std::string> secret, std::optional<std::string> jwks = {}) {
  AuthConfig config;
  config.jwt_alg = std::move(alg);
  config.jwt_secret = std::move(secret);
  config.jwt_jwks_json = std::move(jwks);
  config.prepare_keys();
  return config;
}
AuthConfig hs_config() { return config_with("HS256", std::string(kSecret)); }
AuthConfig rs_config(std::string pem) { return config_with("RS256", std::move(pem)); }

// The claims as compact JSON, or the error text.
std::string outcome(const AuthConfig& config, std::string_view token, std::int64_t now = kNow) {
  // Enters after bearer extraction, with the time passed in, so neither headers nor the clock play
  // a part.
  auto claims = verify_bearer_token(token, config, now);
  if (!claims) return std::string(jwt_error_text(claims.error()));
  return compact_json(JsonValue(std::move(*claims)));
}

// Signs correctly whatever the header says, so when a row changes just the header, the refusal
// comes from the header checks.
std::string hs(std::string_view payload, std::string_view header = kHs) {
  return hs256_token(kSecret, header, payload);
}

// Shared by several causes, so a row expecting it shows that the token is refused but not at which
// step.
const std::string kInvalid = "Invalid bearer token";

// `expected` is either the claims as compact JSON or an error text; `name` appears in failure
// messages.
struct Case {
  std::string name;
  std::string token;
  std::string expected;
};

// EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
void run(const AuthConfig& config, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(config, c.token), c.expected) << c.name;
}

// Walks the leeway, the header rules and the token's shape. At kNow an "exp" of 1699999940 is 60
// seconds past and passes, while 1699999939 fails. The float 1699999939.5 is 60.5 seconds past and
// fails too, so the age is not rounded down.
TEST(JwtVerifierTest, Hs256Outcomes) {
  const std::string good = hs(kLive);
  // Cutting at the last dot leaves "header.payload", the exact text that was signed; the rows
  // below join it to altered signatures.
  const std::string body = good.substr(0, good.rfind('.'));
  const std::string signature = good.substr(good.rfind('.') + 1);
  // The error tells the step. "none" and "HS512" are registered names, so the header decodes and
  // step 3 reports a mismatch, while "XX1" already fails in decoding. For the same reason "crit"
  // beside a mismatching alg gives the invalid-token text: step 2 comes before step 3.
  run(hs_config(), {
      {"valid", good, kLive},
      {"claims unchanged, key order kept",
       hs(R"({"z":1,"exp":1700000100,"a":{"b":[true,null]}})"), R"({"z":1,"exp":1700000100,"a":{"b":[true,null]}})"},
      {"exp 30 s past", hs(exp_claims(kNow - 30)), exp_claims(kNow - 30)},
      {"exp 60 s past", hs(exp_claims(kNow - 60)), exp_claims(kNow - 60)},
      {"exp 61 s past", hs(exp_claims(kNow - 61)), kInvalid},
      {"exp a float", hs(R"({"exp":1699999940.5})"), R"({"exp":1699999940.5})"},
      {"exp a float past the leeway", hs(R"({"exp":1699999939.5})"), kInvalid},
      {"exp negative", hs(R"({"exp":-5})"), kInvalid},
      {"exp missing", hs(R"({"sub":"a"})"), kInvalid},
      {"exp a string", hs(R"({"exp":"1700000100"})"), kInvalid},
      {"exp null", hs(R"({"exp":null})"), kInvalid},
      {"nbf, iat in the future are not checked", hs(R"({"exp":1700000100,"nbf":1800000000,"iat":1800000000})"),
       R"({"exp":1700000100,"nbf":1800000000,"iat":1800000000})"},
      {"another secret", hs256_token("other", kHs, kLive), kInvalid},
      {"signature one byte short", body + "." + base64url_encode(base64url_decode(signature)->substr(1)), kInvalid},
      {"signature padded", good + "=", kInvalid},
      {"signature empty", body + ".", kInvalid},
      {"payload altered", hs(kLive).substr(0, body.find('.') + 1) + base64url_encode(exp_claims(kNow + 999)) + "." +
                              signature, kInvalid},
      {"four parts", good + ".x", kInvalid},
      {"two parts", body, kInvalid},
      {"empty token", "", kInvalid},
      {"header alg none", hs(kLive, R"({"alg":"none"})"), "JWT algorithm mismatch"},
      {"header alg HS512", hs(kLive, R"({"alg":"HS512"})"), "JWT algorithm mismatch"},
      {"header alg EdDSA", hs(kLive, R"({"alg":"EdDSA"})"), "JWT algorithm mismatch"},
      {"header alg XX1", hs(kLive, R"({"alg":"XX1"})"), kInvalid},
      {"header alg in other case", hs(kLive, R"({"alg":"hs256"})"), kInvalid},
      {"header without alg", hs(kLive, R"({"typ":"JWT"})"), kInvalid},
      {"header alg a number", hs(kLive, R"({"alg":256})"), kInvalid},
      {"header kid a number", hs(kLive, R"({"alg":"HS256","kid":1})"), kInvalid},
      {"header kid ignored without a key set", hs(kLive, R"({"alg":"HS256","kid":"k"})"), kLive},
      {"header an array", hs(kLive, R"(["HS256"])"), kInvalid},
      // "crit": no extension is understood, so every form refuses the token.
      {"header crit an unknown extension", hs(kLive, R"({"alg":"HS256","crit":["x-ext"],"x-ext":1})"), kInvalid},
      {"header crit a registered parameter", hs(kLive, R"({"alg":"HS256","crit":["alg"]})"), kInvalid},
      {"header crit empty", hs(kLive, R"({"alg":"HS256","crit":[]})"), kInvalid},
      {"header crit a string", hs(kLive, R"({"alg":"HS256","crit":"x-ext"})"), kInvalid},
      {"header crit null", hs(kLive, R"({"alg":"HS256","crit":null})"), kInvalid},
      {"header crit before a mismatching alg", hs(kLive, R"({"alg":"RS256","crit":["x-ext"]})"), kInvalid},
      {"header with an extension not marked critical", hs(kLive, R"({"alg":"HS256","x-ext":1})"), kLive},
      {"header not JSON", base64url_encode("{alg}") + "." + base64url_encode(kLive) + "." + signature, kInvalid},
      {"header padded base64", base64url_encode(kHs) + "=." + body.substr(body.find('.') + 1) + "." + signature,
       kInvalid},
      {"payload an array", hs("[1]"), kInvalid},
      {"payload not JSON", hs("{exp}"), kInvalid},
  });
}

// With both settings given, a missing claim passes but a present one of the wrong value or type
// does not.
TEST(JwtVerifierTest, IssuerAndAudience) {
  AuthConfig config = hs_config();
  // Set after the keys were prepared, which is fine because no key depends on the issuer or the
  // audience.
  config.jwt_iss = "issuer-a";
  config.jwt_aud = "aud-1";
  run(config, {
      {"neither claim", hs(R"({"exp":1700000100})"), R"({"exp":1700000100})"},
      {"both match", hs(R"({"exp":1700000100,"iss":"issuer-a","aud":"aud-1"})"),
       R"({"exp":1700000100,"iss":"issuer-a","aud":"aud-1"})"},
      {"another issuer", hs(R"({"exp":1700000100,"iss":"issuer-b"})"), kInvalid},
      {"issuer not a string", hs(R"({"exp":1700000100,"iss":5})"), kInvalid},
      {"audience in an array", hs(R"({"exp":1700000100,"aud":["x","aud-1"]})"),
       R"({"exp":1700000100,"aud":["x","aud-1"]})"},
      {"audience not in the array", hs(R"({"exp":1700000100,"aud":["x"]})"), kInvalid},
      {"another audience", hs(R"({"exp":1700000100,"aud":"aud-2"})"), kInvalid},
      {"audience array with a number", hs(R"({"exp":1700000100,"aud":["aud-1",5]})"), kInvalid},
      {"audience an object", hs(R"({"exp":1700000100,"aud":{"aud-1":1}})"), kInvalid},
  });
  // Unset, the claims are not looked at.
  run(hs_config(), {
      {"any audience", hs(R"({"exp":1700000100,"aud":5,"iss":[]})"), R"({"exp":1700000100,"aud":5,"iss":[]})"},
  });
}

// Pins which error wins when a setting is wrong, by pairing it with a token that is good or that
// fails at another step.
TEST(JwtVerifierTest, AlgorithmAndKeySettings) {
  const std::string token = hs(kLive);
  // The token itself is good and the secret fits, so the error comes from the exact,
  // case-sensitive match of the setting in step 1.
  run(config_with("hs256", std::string(kSecret)), {{"lower-case setting", token, "Unsupported JWT algorithm"}});
  run(config_with("", std::string(kSecret)), {{"empty setting", token, "Unsupported JWT algorithm"}});
  // HS512 is accepted as a header name but not as a setting, so here it is unsupported, not a
  // mismatch.
  run(config_with("HS512", std::string(kSecret)), {{"HS512 setting", token, "Unsupported JWT algorithm"}});
  // The HS256 token fails at step 3, so the absent key of step 4 is not reported.
  run(config_with("RS256", std::nullopt), {{"mismatch before the missing key", token, "JWT algorithm mismatch"}});
  // The good token gets as far as the key lookup, while "a.b" has two parts and fails in step 2.
  run(config_with("HS256", std::nullopt), {{"no key", token, "JWT verification key is not configured"},
                                           {"bad token before the missing key", "a.b", kInvalid}});
  // An empty secret is present: the HMAC key is empty.
  run(config_with("HS256", std::string()), {{"empty secret", hs256_token("", kHs, kLive), kLive}});
  // Without prepare_keys the keys are built for the call.
  AuthConfig unprepared;
  // jwt_alg keeps its default here, so this row also relies on that default being HS256.
  unprepared.jwt_secret = std::string(kSecret);
  run(unprepared, {{"unprepared", token, kLive}});
}

// Reads one public key from several PEM texts, then tries texts that must be refused as a key.
TEST(JwtVerifierTest, Rs256FromPem) {
  const RsaTestKey& key = RsaTestKey::instance();
  const std::string good = key.rs256_token(kRs, kLive);
  // Replaces the last two characters, choosing "AB" if they already are "AA" so that the text does
  // change. In a 128-byte signature the last character has two spare bits, and "AB" differs from
  // "AA" in those alone, so that case rests on the decoder refusing non-zero spare bits.
  const std::string tampered = good.substr(0, good.size() - 2) + (good.substr(good.size() - 2) == "AA" ? "AB" : "AA");
  // Both public key structures are accepted, and so are blank lines around the PEM block.
  for (const std::string& pem : {key.spki_pem(), key.pkcs1_pem(), "\n\n" + key.spki_pem() + "\n"}) {
    // The row with an HS256 signature has an RS256 header, so it passes step 3 and its 32-byte MAC
    // is then refused as an RSA signature.
    run(rs_config(pem), {
        {"valid", good, kLive},
        {"tampered signature", tampered, kInvalid},
        {"HS256 signature under RS256", hs(kLive, kRs), kInvalid},
        {"HS256 header", hs(kLive), "JWT algorithm mismatch"},
        {"exp 61 s past", key.rs256_token(kRs, exp_claims(kNow - 61)), kInvalid},
    });
  }
  std::string spki = key.spki_pem();
  std::string mangled = spki;
  // The BEGIN line and its newline take 27 characters, so index 40 lies in the base64 body, among
  // the bytes that name the key type. The PEM frame stays whole while its content is wrong.
  mangled[40] = mangled[40] == 'A' ? 'B' : 'A';
  // The private key is refused although the public half could be derived from it, and the
  // 60-character cut loses the END line.
  for (const std::string& bad : {key.private_pem(), std::string("not a key"), std::string(), spki.substr(0, 60),
                                 std::string(kSecret), mangled}) {
    // A bad key is kept as a failure when the settings are prepared and shown at step 4, so the
    // token "x" still fails first, at step 2.
    run(rs_config(bad), {{"bad PEM", good, "Invalid RSA public key"},
                         {"the header comes first", "x", kInvalid}});
  }
}

// One set mixes usable and unusable keys and is tried under both algorithms. An unusable key gives
// its own error to tokens naming it and leaves the others working.
TEST(JwtVerifierTest, KeySet) {
  const RsaTestKey& key = RsaTestKey::instance();
  const std::string rsa_jwk = R"({"kty":"RSA","kid":"rsa-1","n":")" + key.modulus_b64() + R"(","e":")" +
                              key.exponent_b64() + R"("})";
  const std::string oct_secret = "octet secret of the key set";
  const std::string oct_jwk = R"({"kty":"oct","kid":"oct-1","k":")" + base64url_encode(oct_secret) + R"("})";
  // The "named-hs" key can hold placeholder numbers because its "alg" is compared before its key
  // is looked at. The second "rsa-1" would fail an RS256 token, so the "RSA key by kid" row passes
  // because the first entry is used.
  const std::string jwks = R"({"keys":[)" + rsa_jwk + "," + oct_jwk +
                           R"(,{"kty":"RSA","kid":"named-hs","alg":"HS256","n":"AQAB","e":"AQAB"})"
                           R"(,{"kty":"EC","kid":"ec","crv":"P-256","x":"AA","y":"AA"})"
                           R"(,{"kty":"oct","kid":"bad-k","k":"a+b"})"
                           R"(,{"kty":"RSA","kid":"no-e","n":"AQAB"})"
                           R"(,{"kid":"no-kty","k":"AA"})"
                           R"(,{"kty":"oct","kid":"rsa-1","k":"AA"})"  // a later key with a used kid
                           R"(,{"kty":"RSA","kid":"named-rs","alg":"RS256","n":")" + key.modulus_b64() +
                           R"(","e":")" + key.exponent_b64() + R"("}]})";
  // Signs with the same RSA key whatever the kid, so the kid alone decides the outcome. "oct-1" is
  // found and well formed, but its family does not fit RS256, so the result is a failed signature
  // and not a key error.
  const auto rs_kid = [&](std::string_view kid) {
    return key.rs256_token(R"({"alg":"RS256","kid":")" + std::string(kid) + R"("})", kLive);
  };
  // A secret beside the key set is not consulted.
  run(config_with("RS256", std::string(kSecret), jwks), {
      {"RSA key by kid", rs_kid("rsa-1"), kLive},
      {"RSA key naming its alg", rs_kid("named-rs"), kLive},
      {"oct key under RS256", rs_kid("oct-1"), kInvalid},
      {"no kid", key.rs256_token(kRs, kLive), "JWT kid is required"},
      {"null kid", key.rs256_token(R"({"alg":"RS256","kid":null})", kLive), "JWT kid is required"},
      {"unknown kid", rs_kid("rsa-2"), "JWT kid is not trusted"},
      {"kid in other case", rs_kid("RSA-1"), "JWT kid is not trusted"},
      {"JWK naming another alg", rs_kid("named-hs"), "JWT JWK algorithm mismatch"},
      {"EC key", rs_kid("ec"), "Invalid JWK"},
      {"k not base64url", rs_kid("bad-k"), "Invalid JWK"},
      {"RSA without e", rs_kid("no-e"), "Invalid JWK"},
      {"no kty", rs_kid("no-kty"), "Invalid JWK"},
      {"HS256 header", hs(kLive, R"({"alg":"HS256","kid":"oct-1"})"), "JWT algorithm mismatch"},
  });
  // The same set under HS256 swaps the roles: "oct-1" now verifies, "rsa-1" is selected but is of
  // the wrong family, and "named-rs" fails on its "alg".
  run(config_with("HS256", std::nullopt, jwks), {
      {"oct key by kid", hs256_token(oct_secret, R"({"alg":"HS256","kid":"oct-1"})", kLive), kLive},
      {"oct key, wrong secret", hs(kLive, R"({"alg":"HS256","kid":"oct-1"})"), kInvalid},
      {"RSA key under HS256", hs256_token(oct_secret, R"({"alg":"HS256","kid":"rsa-1"})", kLive), kInvalid},
      {"JWK naming RS256 under HS256", hs(kLive, R"({"alg":"HS256","kid":"named-rs"})"),
       "JWT JWK algorithm mismatch"},
  });
}

// Runs two tokens against each broken set: without a kid the token is refused for that, and with
// one the set's own failure shows.
TEST(JwtVerifierTest, MalformedKeySets) {
  const std::string with_kid = hs(kLive, R"({"alg":"HS256","kid":"k"})");
  const std::string without_kid = hs(kLive);
  // Covers text that does not parse, a wrong top level, a wrong "keys", and elements with a
  // non-string "kid" or "alg". The last text has a well-formed set followed by stray characters,
  // which must fail as a whole.
  for (std::string bad : {"", "   ", "not json", "[]", "{}", R"({"keys":{}})", R"({"keys":[1]})",
                          R"({"keys":[{"kid":5,"kty":"oct","k":"AA"}]})", R"({"keys":[{"kid":"k","alg":1}]})",
                          R"({"keys":[]} x)"}) {
    // With a secret set too: token mode, and the key-set path all the same.
    run(config_with("HS256", std::string(kSecret), bad), {
        {"kid first: " + bad, without_kid, "JWT kid is required"},
        {"then the set: " + bad, with_kid, "Invalid JWKS JSON"},
    });
  }
  // An empty array is a readable set, so there is no set failure and the lookup just finds no such
  // kid.
  run(config_with("HS256", std::nullopt, R"({"keys":[]})"), {{"empty set", with_kid, "JWT kid is not trusted"}});
}

// Checks tokens taken from test data instead of this suite's signer, so a mistake shared by signer
// and verifier would show here.
TEST(JwtVerifierTest, PyjwtTokens) {
  namespace data = pyjwt_testdata;
  // The wall clock works for the valid tokens because their "exp" of 4102444800 is the start of
  // the year 2100 in UTC.
  const std::int64_t now = unix_now_seconds();
  AuthConfig hs_pyjwt = config_with("HS256", data::kHsSecret);
  hs_pyjwt.jwt_iss = "issuer-a";
  // The second entry of the token's "aud" array, so the match must look past the first.
  hs_pyjwt.jwt_aud = "aud-2";
  auto claims = verify_bearer_token(data::kHsRoles, hs_pyjwt, now);
  ASSERT_TRUE(claims.has_value());
  // The mixed case and the number 7 in "roles" come back as they were: verification does not
  // interpret roles.
  EXPECT_EQ(compact_json(JsonValue(*claims)),
            R"({"sub":"Alice","role":"RW","roles":["ro","Ops",7],"exp":4102444800,"iss":"issuer-a","aud":["aud-1","aud-2"]})");
  EXPECT_EQ(outcome(hs_pyjwt, data::kHsExpired, now), kInvalid);

  // The fraction in 4102444800.5 must survive reading and writing, as the comparison is on text.
  EXPECT_EQ(outcome(config_with("RS256", data::kRsaPublicPem), data::kRsPem, now),
            R"({"sub":"bob","exp":4102444800.5,"aud":"aud-1"})");
  EXPECT_EQ(outcome(config_with("RS256", std::nullopt, data::kJwks), data::kRsKid, now),
            R"({"sub":"carol","exp":4102444800})");
  EXPECT_EQ(outcome(config_with("HS256", std::nullopt, data::kJwks), data::kHsKid, now),
            R"({"sub":"dave","exp":4102444800})");
  // The RS256 token without a kid does not pass the key set.
  EXPECT_EQ(outcome(config_with("RS256", std::nullopt, data::kJwks), data::kRsPem, now), "JWT kid is required");
}

// Covers the entry point that takes request headers, mainly the border between a missing token and
// an invalid one.
TEST(JwtVerifierTest, ClaimsFromHeaders) {
  const AuthConfig config = hs_config();
  // jwt_claims reads the real clock, so a token built around kNow would have expired; this one has
  // 100 seconds left.
  const std::string token = hs256_token(kSecret, kHs, exp_claims(unix_now_seconds() + 100));
  EXPECT_TRUE(jwt_claims(HeaderList{{"authorization", "Bearer " + token}}, config).has_value());
  // The scheme without a space counts as no token. In the next line the lower-case scheme with a
  // space is recognised, and its empty token is invalid instead.
  EXPECT_EQ(jwt_claims(HeaderList{{"authorization", "Bearer"}}, config).error(), JwtError::MissingBearerToken);
  EXPECT_EQ(jwt_claims(HeaderList{{"authorization", "bearer "}}, config).error(), JwtError::InvalidBearerToken);
  // Extraction comes before the algorithm check.
  EXPECT_EQ(jwt_claims(HeaderList{}, config_with("nope", std::nullopt)).error(), JwtError::MissingBearerToken);
  // The same unsupported setting, now with a token to extract, so step 1 is reached and reports
  // it.
  EXPECT_EQ(jwt_claims(HeaderList{{"authorization", "Bearer x"}}, config_with("nope", std::nullopt)).error(),
            JwtError::UnsupportedAlgorithm);
}

// The table is kept by hand: a new enumerator needs its own row, as nothing here notices one that
// is left out.
TEST(JwtVerifierTest, ErrorTexts) {
  const std::pair<JwtError, std::string_view> texts[] = {
      {JwtError::MissingBearerToken, "Missing bearer token"},
      {JwtError::UnsupportedAlgorithm, "Unsupported JWT algorithm"},
      {JwtError::InvalidBearerToken, "Invalid bearer token"},
      {JwtError::AlgorithmMismatch, "JWT algorithm mismatch"},
      {JwtError::KidRequired, "JWT kid is required"},
      {JwtError::InvalidJwksJson, "Invalid JWKS JSON"},
      {JwtError::KidNotTrusted, "JWT kid is not trusted"},
      {JwtError::JwkAlgorithmMismatch, "JWT JWK algorithm mismatch"},
      {JwtError::InvalidJwk, "Invalid JWK"},
      {JwtError::KeyNotConfigured, "JWT verification key is not configured"},
      {JwtError::InvalidRsaPublicKey, "Invalid RSA public key"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(jwt_error_text(error), text);
}

}  // namespace jwt_verifier_test
}  // namespace marnivole
