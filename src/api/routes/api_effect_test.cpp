#include "api/routes/api_effect.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "json/json_writer.h"

namespace marnivole {
namespace api_effect_test {

TEST(QueryHelpers, IntegerTakesTheFirstCandidateThatParses) {
  struct Case {
    const char* path;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"/x?limit=abc&limit=7", 7},
      {"/x?limit=+5", 5},
      {"/x?limit=-3", -3},
      {"/x?limit=", 50},
      {"/x?limit=-", 50},
      {"/x?LIMIT=5", 50},
      {"/x?limit=5%30", 50},
      {"/x?limit=1=2", 50},
      {"/x?a=1?limit=2", 50},
      {"/x?limit", 50},
      {"/x", 50},
      {"/x?limit=9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"/x?limit=-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"/x?limit=9223372036854775808&limit=4", 4},
      {"/x?limit= 5", 50},
      {"/x??limit=6", 50},  // the query is "?limit=6": its key is "?limit"
      {"/x?a&&limit=8", 8},
  };
  for (const Case& c : cases) EXPECT_EQ(query_integer(c.path, "limit", 50), c.expected) << c.path;
}

TEST(QueryHelpers, StringAnswersTheRawFirstNonEmptyValue) {
  EXPECT_EQ(query_string("/x?flag&name=a%20b", "name"), "a%20b");
  EXPECT_EQ(query_string("/x?name=a+b", "name"), "a+b");
  EXPECT_EQ(query_string("/x?name=&name=v", "name"), "v");
  EXPECT_EQ(query_string("/x?name=a=b", "name"), "a=b");
  EXPECT_EQ(query_string("/x?name=a?b", "name"), "a?b");
  EXPECT_EQ(query_string("/x", "name"), std::nullopt);
  EXPECT_EQ(query_string("/x?name=", "name"), std::nullopt);
  EXPECT_EQ(query_string("/x?Name=1", "name"), std::nullopt);
}

TEST(QueryHelpers, DecimalIntegers) {
  EXPECT_EQ(parse_decimal_i64("0"), 0);
  EXPECT_EQ(parse_decimal_i64("+7"), 7);
  EXPECT_EQ(parse_decimal_i64("-0"), 0);
  EXPECT_EQ(parse_decimal_i64("007"), 7);
  for (const char* refused : {"", "+", "-", "4 2", " 1", "1 ", "0x1", "1e3", "99999999999999999999", "+-1"}) {
    EXPECT_EQ(parse_decimal_i64(refused), std::nullopt) << refused;
  }
}

TEST(EffectHelpers, DecodedJson) {
  EXPECT_EQ(decoded_json(std::nullopt), std::nullopt);
  EXPECT_EQ(decoded_json(std::string()), std::nullopt);
  EXPECT_EQ(decoded_json(std::string("not json")), std::nullopt);
  EXPECT_EQ(decoded_json(std::string("[1] 2")), std::nullopt);
  EXPECT_EQ(decoded_json(std::string(" 1 ")), std::optional<JsonValue>(JsonValue(1)));
}

TEST(EffectHelpers, Effects) {
  ApiEffectRequest request;
  request.method = "POST";
  request.path = "/api/graph/upsert";
  const ApiEffectResponse unavailable = unavailable_effect(request);
  EXPECT_EQ(unavailable.status, 501);
  EXPECT_EQ(unavailable.content_type, "application/json");
  EXPECT_EQ(unavailable.body,
            R"({"code":"MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER","message":"Native application capability is not cut over",)"
            R"("method":"POST","path":"/api/graph/upsert","contract_version":1})");

  const ApiEffectResponse error = effect_error(422, "MARNIVOLE_INVALID_REQUEST", "a \"b\"\n");
  EXPECT_EQ(error.status, 422);
  EXPECT_EQ(error.body, R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"a \"b\"\n"})");

  JsonObject object;
  object.insert_or_assign("b", JsonValue(1));
  object.insert_or_assign("a", JsonValue("\xC3\xA9"));
  const ApiEffectResponse json = json_effect(201, JsonValue(std::move(object)));
  EXPECT_EQ(json.body, "{\"b\":1,\"a\":\"\xC3\xA9\"}");
  EXPECT_EQ(json.status, 201);

  const ApiEffectResponse html = html_effect("<p>x</p>");
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(html.body, "<p>x</p>");
  EXPECT_EQ(html.status, 200);
}

TEST(EffectHelpers, NowMsIsAfterTheEpoch) { EXPECT_GT(now_ms(), 1'600'000'000'000); }

}  // namespace api_effect_test
}  // namespace marnivole
