/*
 * Checks the answer in two layers: first the choice of fields from bare claims, then the whole
 * path with a token minted and verified under one config. The last test covers the JSON body of a
 * failure.
 */
#include "api/auth/me_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "api/auth/app_tokens.h"
#include "api/auth/jwt_verifier.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace me_answer_test {

std::string answer_of(std::string_view claims) {
  // The parsed document is a temporary that lives until the end of this statement; the answer is
  // an object of its own and is used after it.
  auto answer = me_answer_from_claims(parse_json(claims).value().as_object());
  return answer ? compact_json(JsonValue(std::move(*answer))) : std::to_string(answer.error().status);
}

TEST(MeAnswerTest, FromClaims) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"sub":"a@x","user_id":"u1","email":"a@x","name":"Ann","role":"rw","ns":["d"]})",
       R"({"user_id":"u1","email":"a@x","display_name":"Ann","is_active":true,"role":"rw","ns":["d"]})"},
      {R"({"sub":"dev","role":"ro","ns":"docs"})",
       R"({"user_id":"dev","email":"dev","display_name":null,"is_active":true,"role":"ro","ns":"docs"})"},
      {R"({"user_id":"u","name":{"x":1}})",
       R"({"user_id":"u","email":null,"display_name":{"x":1},"is_active":true,"role":null,"ns":null})"},
      {R"({"user_id":5,"sub":"s","email":7})",
       R"({"user_id":"s","email":"s","display_name":null,"is_active":true,"role":null,"ns":null})"},
      {R"({"user_id":"","sub":"s"})", "401"},
      {R"({"sub":""})", "401"},
      {R"({"sub":1})", "401"},
      {"{}", "401"},
  };
  // Comparing the whole compact text also pins the key order and the explicit nulls.
  for (const auto& [claims, answer] : cases) EXPECT_EQ(answer_of(claims), answer) << claims;
}

TEST(MeAnswerTest, NeedsTokenModeAndAValidToken) {
  // A default config is not in token mode, so a roles header does not identify anyone here.
  AuthConfig header_mode;
  EXPECT_EQ(me_answer(HeaderList{{"x-marnivole-roles", "rw"}}, header_mode).error(),
            (AuthFailure{401, "Not authenticated"}));
  AuthConfig config;
  config.auth_mode = "dev";
  config.jwt_secret = "me-secret";
  config.prepare_keys();
  // Minted at the current time because verification reads the wall clock.
  const std::string token = dev_endpoint_token(config, JsonValue(JsonObject()), unix_now_seconds()).value();
  auto answer = me_answer(HeaderList{{"authorization", "Bearer " + token}}, config);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->find("user_id")->as_string(), "dev");
  // The signature is the last part of the token, so one added character spoils it while the claims
  // stay intact.
  EXPECT_EQ(me_answer(HeaderList{{"authorization", "Bearer " + token + "x"}}, config).error().status, 401);
  EXPECT_EQ(me_answer(HeaderList{}, config).error().status, 401);
}

TEST(MeAnswerTest, ErrorBody) {
  // The first argument of the second check holds real quotes and a real line feed; the raw string
  // expects their two-character escapes.
  EXPECT_EQ(auth_error_body("Not authenticated"), R"({"detail":"Not authenticated"})");
  EXPECT_EQ(auth_error_body("a \"b\"\n"), R"({"detail":"a \"b\"\n"})");
}

}  // namespace me_answer_test
}  // namespace marnivole
