/*
 * Checks the query readers, the integer parser, the effect builders and the repair of ill-formed
 * UTF-8 against exact values. Streamed bodies are tested with two helpers: `pieces_producer` plays
 * back a fixed list of pieces, and `produced` calls a producer to its end and records each piece.
 * The same lists are also run through `gathered_effect`, so that piecewise and whole bodies must
 * agree.
 */
#include "api/routes/api_effect.h"

#include <gtest/gtest.h>

#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "json/unicode_text.h"

namespace marnivole {
namespace api_effect_test {

TEST(QueryHelpers, IntegerTakesTheFirstCandidateThatParses) {
  struct Case {
    const char* path;
    std::int64_t expected;
  };
  // Where 50 is expected, no candidate parses and the default passed below comes back. In
  // "limit=1=2" the key ends at the first "=", leaving the value "1=2"; in "a=1?limit=2" the
  // second "?" belongs to the value of `a`. 9223372036854775808 is one past the largest value, so
  // the reader moves on to 4.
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
  // "flag" has no "=" and is passed over.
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
  // "+-1" fails because one sign at most is taken off, and the twenty nines fail on range, not on
  // a character.
  for (const char* refused : {"", "+", "-", "4 2", " 1", "1 ", "0x1", "1e3", "99999999999999999999", "+-1"}) {
    EXPECT_EQ(parse_decimal_i64(refused), std::nullopt) << refused;
  }
}

TEST(EffectHelpers, DecodedJson) {
  EXPECT_EQ(decoded_json(std::nullopt), std::nullopt);
  EXPECT_EQ(decoded_json(std::string()), std::nullopt);
  EXPECT_EQ(decoded_json(std::string("not json")), std::nullopt);
  // One document must fill the text, so a second value after it refuses the whole; the blanks
  // around the 1 below are accepted.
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
  // "b" goes in before "a" to show that keys are written in insertion order, not sorted.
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

// A producer of the given pieces, then its end (or, with `fails`, a
// failure answer whose body is `failure`).
BodyProducer pieces_producer(std::vector<std::string> pieces, bool fails = false, std::string failure = {}) {
  // The position is part of the closure, so a copy of the producer continues on its own from where
  // the copy was made.
  return [pieces = std::move(pieces), next = std::size_t{0}, fails,
          failure = std::move(failure)](std::string& out) mutable -> std::expected<bool, ApiEffectResponse> {
    if (next == pieces.size()) {
      if (fails) return std::unexpected(ApiEffectResponse{"application/json", failure, 500});
      return false;
    }
    out += pieces[next++];
    // The last piece comes together with false, with no empty call after it. With `fails` it
    // answers true instead, which brings the one further call that returns the failure.
    return next < pieces.size() || fails;
  };
}

// Every piece the well-formed producer makes (each must be UTF-8 on its
// own), then what the body ended with: "" or the failure's body.
std::pair<std::vector<std::string>, std::string> produced(BodyProducer producer) {
  std::vector<std::string> out;
  for (;;) {
    // A fresh string for each call, so a sequence split between two pieces cannot look whole.
    std::string piece;
    std::expected<bool, ApiEffectResponse> more = producer(piece);
    EXPECT_TRUE(is_valid_utf8(piece)) << piece;
    // Recorded before the result is looked at: the last piece arrives with false, and a failing
    // call still adds its piece, which should be empty.
    out.push_back(piece);
    if (!more) return {out, more.error().body};
    if (!*more) return {out, ""};
  }
}

// Bytes that are not UTF-8 never leave in an answer: replaced by U+FFFD,
// in a body whole or in pieces (a sequence split across two pieces is
// kept back and completed, one cut by the end replaced); every well-formed
// byte stays where it was.
TEST(EffectHelpers, AnswersAreWellFormedText) {
  const std::string r = "\xEF\xBF\xBD";
  {
    const std::string valid = R"({"id":"caf\u00e9","name":"caf\xC3\xA9 \xF0\x9F\x98\x80"})";
    EXPECT_EQ(well_formed_effect(json_text_effect(200, valid)).body, valid);
    // The literal is split before "b" because a hex escape would take that letter as another
    // digit. FF and C0 are replaced one by one, while E2 82, a sequence cut short by the quote,
    // becomes a single U+FFFD.
    const ApiEffectResponse fixed = well_formed_effect(json_text_effect(409, "{\"id\":\"a\xFF\xC0" "b\xE2\x82\"}"));
    EXPECT_EQ(fixed.body, "{\"id\":\"a" + r + r + "b" + r + "\"}");
    EXPECT_EQ(fixed.status, 409);
    EXPECT_EQ(fixed.content_type, "application/json");
  }
  // In the split in three, F0 9F and then F0 9F 98 are held, giving two empty pieces before the
  // four bytes leave together. When E2 82 is followed by "x", the held bytes are replaced at the
  // start of the second piece.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  } cases[] = {
      {"well-formed pieces pass as they are", {"[\"\xC3\xA9\",", "\"x\"]"}, {"[\"\xC3\xA9\",", "\"x\"]"}},
      {"a sequence split across pieces", {"[\"\xE2", "\x82\xAC\"]"}, {"[\"", "\xE2\x82\xAC\"]"}},
      {"split in three", {"\xF0\x9F", "\x98", "\x80"}, {"", "", "\xF0\x9F\x98\x80"}},
      {"a raw byte in a piece", {"[\"a\xFF\",", "\"b\"]"}, {"[\"a" + r + "\",", "\"b\"]"}},
      {"a split sequence that goes wrong", {"[\"\xE2\x82", "x\"]"}, {"[\"", r + "x\"]"}},
      {"a sequence cut by the end", {"[\"a", "\xE2\x82"}, {"[\"a", r}},
  };
  for (const auto& c : cases) {
    ApiEffectResponse effect = well_formed_effect(produced_effect("application/json", pieces_producer(c.pieces)));
    EXPECT_EQ(produced(effect.body_producer).first, c.expected) << c.name;
    // Gathered, the body is the pieces together.
    std::string whole;
    for (const std::string& piece : c.expected) whole += piece;
    // Here the pieces share one string, so this also covers a wrapper called with text already in
    // `out`.
    EXPECT_EQ(gathered_effect(well_formed_effect(produced_effect("application/json", pieces_producer(c.pieces)))).body,
              whole)
        << c.name;
  }
  // A failure after a piece: its answer is well-formed too.
  ApiEffectResponse failing = well_formed_effect(
      produced_effect("application/json", pieces_producer({"[\"\xC3"}, true, "{\"message\":\"x\xFF\"}")));
  const auto [pieces, failure] = produced(failing.body_producer);
  // The held C3 is dropped when the producer fails, so the second piece is empty rather than a
  // replacement character.
  EXPECT_EQ(pieces, (std::vector<std::string>{"[\"", ""}));
  EXPECT_EQ(failure, "{\"message\":\"x" + r + "\"}");
}

// The bound is in milliseconds: a present-day clock counted in seconds would fall far below it.
TEST(EffectHelpers, NowMsIsAfterTheEpoch) { EXPECT_GT(now_ms(), 1'600'000'000'000); }

}  // namespace api_effect_test
}  // namespace marnivole
