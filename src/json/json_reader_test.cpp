/*
 * Holds the JSON reader to fixed answers: which texts it takes, the values it builds and the exact
 * place of each error. Tables of texts go through parse_json, whose tree or error is compared with
 * the expected one; parse_taken_json, which answers no error, is held against that tree. The pull
 * reader is driven by hand in the order its calls need: begin a container, ask for a key or
 * element, take the colon and the value, end the container, finish. The last test damages valid
 * texts at random and requires the tree, taken, pull and skipping routes to give one verdict. The
 * tests share no state.
 */
#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "json/json_pull_walk.h"
#include "json/json_writer.h"

namespace marnivole {
namespace json_reader_test {

// A syntax error with its position; `reason` is static text.
JsonError placed(std::string_view reason, std::uint64_t line, std::uint64_t column) {
  // The reason is viewed, not copied, so it has to outlive the error; the json_reason constants
  // and string literals passed here do.
  JsonError error = JsonError::Syntax{reason};
  error.line = line;
  error.column = column;
  return error;
}

// Lines count from 1. The column is the number of bytes read on the current line, so it is 0 when
// nothing on that line was read, and otherwise the 1-based place of the last byte looked at.
struct ErrorCase {
  std::string text;
  std::string_view reason;
  std::uint64_t line;
  std::uint64_t column;
};

// At the end of input the column is the length of the last line: three blanks give column 3. A
// wrong byte is counted itself, so `trux` gives 4.
TEST(JsonReaderTest, MalformedTextGivesReasonAndPosition) {
  namespace r = json_reason;
  const ErrorCase cases[] = {
      // values and literals
      {"", r::kEofValue, 1, 0},
      {"   ", r::kEofValue, 1, 3},
      {"tru", r::kEofValue, 1, 3},
      {"trux", r::kExpectedIdent, 1, 4},
      {"nulL", r::kExpectedIdent, 1, 4},
      {"fals", r::kEofValue, 1, 4},
      {"falsy", r::kExpectedIdent, 1, 5},
      {"x", r::kExpectedValue, 1, 1},
      {"  }", r::kExpectedValue, 1, 3},
      {"1 2", r::kTrailingCharacters, 1, 3},
      {"[]]", r::kTrailingCharacters, 1, 3},
      {"{} x", r::kTrailingCharacters, 1, 4},
      {"nullx", r::kTrailingCharacters, 1, 5},
      // arrays
      {"[", r::kEofList, 1, 1},
      {"[1", r::kEofList, 1, 2},
      {"[1 ", r::kEofList, 1, 3},
      {"[1,", r::kEofValue, 1, 3},
      {"[1,]", r::kTrailingComma, 1, 4},
      {"[1, ]", r::kTrailingComma, 1, 5},
      {"[1 2]", r::kExpectedListCommaOrEnd, 1, 4},
      {"[1x]", r::kExpectedListCommaOrEnd, 1, 3},
      {"[,1]", r::kExpectedValue, 1, 2},
      {"[1,,2]", r::kExpectedValue, 1, 4},
      {"[}", r::kExpectedValue, 1, 2},
      // objects
      {"{", r::kEofObject, 1, 1},
      {"{\"a\"", r::kEofObject, 1, 4},
      {"{\"a\" 1", r::kExpectedColon, 1, 6},
      {"{\"a\":", r::kEofValue, 1, 5},
      {"{\"a\":1", r::kEofObject, 1, 6},
      {"{\"a\":1,", r::kEofValue, 1, 7},
      {"{\"a\":1,}", r::kTrailingComma, 1, 8},
      {"{\"a\":1 \"b\":2}", r::kExpectedObjectCommaOrEnd, 1, 8},
      {"{\"a\":1]", r::kExpectedObjectCommaOrEnd, 1, 7},
      {"{1:2}", r::kKeyMustBeString, 1, 2},
      {"{,}", r::kKeyMustBeString, 1, 2},
      {"{\"a\":1,2}", r::kKeyMustBeString, 1, 8},
      {"{\"a", r::kEofString, 1, 3},
      // strings
      {"\"abc", r::kEofString, 1, 4},
      {"\"abc\\", r::kEofString, 1, 5},
      {"\"\\x\"", r::kInvalidEscape, 1, 3},
      {"\"\\U0041\"", r::kInvalidEscape, 1, 3},
      {"\"\\u12\"", r::kEofString, 1, 6},
      {"\"\\u12zz\"", r::kInvalidEscape, 1, 7},
      {"\"\\udc00\"", r::kLoneLeadingSurrogate, 1, 7},
      {"\"\\ud800\"", r::kUnexpectedEndOfHexEscape, 1, 8},
      {"\"\\ud800x\"", r::kUnexpectedEndOfHexEscape, 1, 8},
      {"\"\\ud800\\n\"", r::kUnexpectedEndOfHexEscape, 1, 9},
      {"\"\\ud800\\u0041\"", r::kLoneLeadingSurrogate, 1, 13},
      {"\"\\ud800\\ud800\"", r::kLoneLeadingSurrogate, 1, 13},
      {"\"\\ud800", r::kEofString, 1, 7},
      {"\"\\ud800\\", r::kEofString, 1, 8},
      {"\"a\x01\"", r::kControlCharacter, 1, 3},
      {"\"a\nb\"", r::kControlCharacter, 2, 0},
      {std::string("\"\0\"", 3), r::kControlCharacter, 1, 2},
      {"\"\xff\"", r::kInvalidCodePoint, 1, 3},
      {"\"\xc3\"", r::kInvalidCodePoint, 1, 3},
      {"\"\xed\xa0\x80\"", r::kInvalidCodePoint, 1, 5},  // encoded surrogate
      {"\"\xc3", r::kEofString, 1, 2},
      // numbers
      {"01", r::kInvalidNumber, 1, 2},
      {"-01", r::kInvalidNumber, 1, 3},
      {"-", r::kEofValue, 1, 1},
      {"-x", r::kInvalidNumber, 1, 2},
      {"[-]", r::kInvalidNumber, 1, 3},
      {"1.", r::kEofValue, 1, 2},
      {"1.x", r::kInvalidNumber, 1, 3},
      {"[1.]", r::kInvalidNumber, 1, 4},
      {"1e", r::kEofValue, 1, 2},
      {"1e+", r::kEofValue, 1, 3},
      {"1ex", r::kInvalidNumber, 1, 3},
      {"1e+x", r::kInvalidNumber, 1, 4},
      {".5", r::kExpectedValue, 1, 1},
      {"+1", r::kExpectedValue, 1, 1},
      {"1e309", r::kNumberOutOfRange, 1, 5},
      {"-1e400", r::kNumberOutOfRange, 1, 6},
      {"[1.5e999]", r::kNumberOutOfRange, 1, 8},
      {"1" + std::string(400, '0'), r::kNumberOutOfRange, 1, 401},
      {"1e99999999999", r::kNumberOutOfRange, 1, 12},
      // positions across lines: only line feeds end a line
      {"[\n1,\n]", r::kTrailingComma, 3, 1},
      {"{\n  \"a\" 1}", r::kExpectedColon, 2, 7},
      {"[\r1 2]", r::kExpectedListCommaOrEnd, 1, 5},
      {"[\"\xc3\xa9\" 2]", r::kExpectedListCommaOrEnd, 1, 7},
      {"\n\n", r::kEofValue, 3, 0},
  };
  // The text is streamed into both checks because the table rows have no names of their own.
  for (const ErrorCase& c : cases) {
    auto result = parse_json(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    // Compares reason, line and column in one go, since the expected error is built with its
    // position set.
    EXPECT_EQ(result.error(), placed(c.reason, c.line, c.column)) << c.text;
  }
}

// A positioned error appends its line and column to the text, while one made without a position
// prints the message alone.
TEST(JsonReaderTest, ErrorText) {
  EXPECT_EQ(parse_json("trux").error().to_string(), "expected ident at line 1 column 4");
  EXPECT_EQ(JsonError(JsonError::MissingField{"x"}).to_string(), "missing field `x`");
}

TEST(JsonReaderTest, NestingLimit) {
  // Runs once with arrays and once with objects, as both count towards the same depth. The object
  // opener ends in its colon, so repeating it nests each object as the value of the one before.
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"[", "]"}, {"{\"k\":", "}"}}) {
    std::string ok;
    for (int i = 0; i < kJsonMaxDepth; ++i) ok += open;
    ok += "0";
    for (int i = 0; i < kJsonMaxDepth; ++i) ok += close;
    // Exactly kJsonMaxDepth levels still read; the limit is inclusive.
    EXPECT_TRUE(parse_json(ok).has_value()) << open;

    std::string deep;
    for (int i = 0; i < kJsonMaxDepth + 1; ++i) deep += open;
    auto result = parse_json(deep + "0");
    ASSERT_FALSE(result.has_value());
    // The error points at the first byte of the opener that goes one level too deep. For arrays
    // that is the last byte of `deep`; for the five-byte object opener it lies four bytes before
    // the end.
    EXPECT_EQ(result.error(),
              placed(json_reason::kRecursionLimit, 1, deep.size() - open.size() + 1));
  }
  // Far deeper input stops at the limit without recursing.
  auto result = parse_json(std::string(1'000'000, '['));
  ASSERT_FALSE(result.has_value());
  // The fixed 128 agrees with the formula above when kJsonMaxDepth is 127: the bracket at column
  // 128 is the first one refused.
  EXPECT_EQ(result.error(), placed(json_reason::kRecursionLimit, 1, 128));
}

// A repeated key keeps the place of its first occurrence and takes the value of its last, unless
// kKeep asks for every member to stay.
TEST(JsonReaderTest, DuplicateKeys) {
  auto replaced = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(compact_json(*replaced), R"({"a":3,"b":2})");

  auto kept = parse_json(R"({"a":1,"b":2,"a":3})", JsonDuplicateKeys::kKeep);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(compact_json(*kept), R"({"a":1,"b":2,"a":3})");

  // Repeats in a large object (indexed lookup) behave the same.
  std::string text = "{";
  // Each member ends in a comma, so the repeated k5 appended afterwards completes the object: 1001
  // members in the text, 1000 distinct keys.
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":-1}";
  auto large = parse_json(text);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->as_object().size(), 1000u);
  EXPECT_EQ(*large->find("k5"), JsonValue(-1));
  // The replacing value must not move the member: k5 was the sixth key met and stays at index 5.
  EXPECT_EQ(large->as_object().member_at(5).key, "k5");

  // Kept repeats in a large object: lookup answers the first occurrence.
  auto large_kept = parse_json(text, JsonDuplicateKeys::kKeep);
  ASSERT_TRUE(large_kept.has_value());
  EXPECT_EQ(large_kept->as_object().size(), 1001u);
  EXPECT_EQ(*large_kept->find("k5"), JsonValue(5));

  // Many members of few distinct keys: the object ends small and keeps
  // working as one when it grows again and loses members.
  std::string repeats = "{";
  // Keys cycle through r0 to r9 four times. The last round runs from 30 to 39, so r3 ends as 33
  // and, with `last`, 11 members remain of 41 read.
  for (int i = 0; i < 40; ++i) repeats += "\"r" + std::to_string(i % 10) + "\":" + std::to_string(i) + ",";
  repeats += "\"last\":0}";
  auto shrunk = parse_json(repeats);
  ASSERT_TRUE(shrunk.has_value());
  JsonObject& object = shrunk->as_object();
  EXPECT_EQ(object.size(), 11u);
  EXPECT_EQ(*object.find("r3"), JsonValue(33));
  EXPECT_EQ(object.member_at(3).key, "r3");
  // Thirty new keys bring the object to 41 members and the two removals to 39, so a lookup index
  // has to follow both growth and shifted positions.
  for (int i = 0; i < 30; ++i) object.insert_or_assign("g" + std::to_string(i), JsonValue(i));
  EXPECT_TRUE(object.swap_remove("r0"));
  EXPECT_TRUE(object.shift_remove("g7"));
  EXPECT_EQ(object.size(), 39u);
  // Compares addresses, not values: a lookup left with an old position could find an equal value
  // in the wrong member and would pass a comparison of values.
  for (const JsonMember& m : object) EXPECT_EQ(object.find(m.key), &m.value) << m.key;
  EXPECT_EQ(object.find("r0"), nullptr);
  EXPECT_EQ(object.find("g7"), nullptr);
}

// The spelling and the range choose the kind: plain non-negative integers are kU64, negative ones
// kI64, and those too large for either become doubles. A fraction or an exponent makes a double
// even of a whole number, as in `1.0` and `1e2`.
TEST(JsonReaderTest, NumberKinds) {
  struct Case {
    const char* text;
    JsonKind kind;
  };
  const Case cases[] = {
      {"0", JsonKind::kU64},
      {"18446744073709551615", JsonKind::kU64},
      {"18446744073709551616", JsonKind::kDouble},
      {"-1", JsonKind::kI64},
      {"-9223372036854775808", JsonKind::kI64},
      {"-9223372036854775809", JsonKind::kDouble},
      {"-0", JsonKind::kDouble},
      {"1.0", JsonKind::kDouble},
      {"1e2", JsonKind::kDouble},
  };
  for (const Case& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse_json("18446744073709551615")->as_u64(), 18446744073709551615u);
  EXPECT_EQ(parse_json("-9223372036854775808")->as_i64(), INT64_MIN);
  // Minus zero is a double because an integer could not hold its sign.
  EXPECT_TRUE(std::signbit(parse_json("-0")->as_double()));
}

TEST(JsonReaderTest, DoubleValues) {
  struct Case {
    std::string text;
    double value;
  };
  // Results too small for a double become zero, in contrast to those too large, which are refused.
  // A zero with a huge exponent stays zero and must not be taken for out of range.
  const Case cases[] = {
      {"1.5", 1.5},
      {"-2.25e2", -225.0},
      {"0.1", 0.1},
      {"123456789012345e-22", 123456789012345e-22},
      {"1e22", 1e22},
      {"1e-22", 1e-22},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"0e999999999999", 0.0},
      {"1e-99999999999", 0.0},
      {"1e-400", 0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"18446744073709551616", 18446744073709551616.0},
      // Digits past 64 bits are dropped: the integer part raises the exponent.
      {"123456789012345678901234567890", 12345678901234567890.0 * 1e10},
      {"1.00000000000000000000000000001", 1.0},
  };
  for (const Case& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    ASSERT_TRUE(v->is_double()) << c.text;
    // Exact comparison is meant: a tolerance would hide a change in how digits and exponent are
    // combined.
    EXPECT_EQ(v->as_double(), c.value) << c.text;
  }
  // Zero and minus zero compare equal, so the sign that survives the underflow needs its own
  // check.
  EXPECT_TRUE(std::signbit(parse_json("-1e-99999999999")->as_double()));
  // Not correctly rounded by design: one division by the nearest power of ten.
  EXPECT_EQ(parse_json("1.1435030038328593e-214")->as_double(), 11435030038328593.0 / 1e230);
  // The sixteen fraction digits lower the exponent from -214 to -230, hence the divisor 1e230
  // above. The canonical text then ends in 2859 instead of the 28593 that was read, which pins the
  // inexact result.
  EXPECT_EQ(canonical_json(*parse_json("1.1435030038328593e-214"), false), "1.143503003832859e-214");
}

TEST(JsonReaderTest, Strings) {
  struct Case {
    std::string text;
    std::string value;
  };
  // Raw string literals carry the escapes to the reader undecoded, while the expected values are
  // written as the decoded bytes. A surrogate pair such as d83d, de00 becomes one four-byte UTF-8
  // sequence.
  const Case cases[] = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80 \x7f\"", "\xf0\x9f\x98\x80 \x7f"},
      {"\"" + std::string(100, 'x') + "\\n" + std::string(40, 'y') + "\"",
       std::string(100, 'x') + "\n" + std::string(40, 'y')},
      // Escapes at the start, the end and next to each other, one-character
      // escapes between \u ones, and decoded text longer than the first
      // room the decoder takes.
      {R"("\n\t\\")", "\n\t\\"},
      {R"("\u00e9\"\u00e9\/x\b")", "\xc3\xa9\"\xc3\xa9/x\b"},
      {"\"" + std::string(300, 'x') + "\\\"" + std::string(300, 'y') + "\"",
       std::string(300, 'x') + "\"" + std::string(300, 'y')},
      {[] {
         std::string text = "\"";
         // Each round is ten bytes of text and decodes to four, so escapes keep coming while the
         // decoded string grows to 800 bytes.
         for (int i = 0; i < 200; ++i) text += "ab\\r\\u0041";
         return text + "\"";
       }(),
       [] {
         std::string value;
         for (int i = 0; i < 200; ++i) value += "ab\rA";
         return value;
       }()},
  };
  for (const Case& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->as_string(), c.value) << c.text;
    // Decoded over its own text, inside an array, as a key and after one.
    const std::string in_context = "[" + c.text + ",{" + c.text + ":" + c.text + "}," + c.text + "]";
    // Here the text stands as an element, a key, a member value and a last element, so a decoder
    // that wrote past its own string would damage a neighbour and the trees would differ.
    std::optional<JsonValue> taken = parse_taken_json(in_context);
    ASSERT_TRUE(taken.has_value()) << in_context;
    EXPECT_EQ(*taken, *parse_json(in_context)) << in_context;
  }
}

// The taken route must match repeated keys after decoding them: the escaped 0061 and the plain `a`
// are one key.
TEST(JsonReaderTest, TakenTextReadsAsTheText) {
  const std::string texts[] = {
      R"({"\u0061":"\n","b":"x\"y","a":"\u00e9\ud83d\ude00"})",  // a repeated key, escaped once
      R"(["\\\\","","\/",{"k\tk":["\b\f"]}])",
      "  {\"caf\xc3\xa9\":\"\\u0041\"}\n",
      R"("\u0000x")",
  };
  for (const std::string& text : texts) {
    auto tree = parse_json(text);
    ASSERT_TRUE(tree.has_value()) << text;
    std::optional<JsonValue> taken = parse_taken_json(text);
    ASSERT_TRUE(taken.has_value()) << text;
    // Comparing the compact texts also compares the order of the members.
    EXPECT_EQ(compact_json(*taken), compact_json(*tree)) << text;
  }
  // In each of these texts a valid escape comes before the error, so the refusal happens after
  // some decoding has been done.
  for (std::string_view refused : {R"({"a\n":1} x)", R"(["\n\x"])", "[\"\\n\xff\"]", R"({"\n")"}) {
    EXPECT_FALSE(parse_taken_json(std::string(refused)).has_value()) << refused;
  }
}

// Blank, tab, carriage return and line feed are accepted before, between and after tokens, and
// none of them reaches the written text.
TEST(JsonReaderTest, WhiteSpaceAroundTokens) {
  auto v = parse_json(" \t\r\n{ \"b\" : 1 ,\n \"a\" :\t[ true , null ] }\r\n ");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact_json(*v), R"({"b":1,"a":[true,null]})");
}

// The pull reader drives typed records: walk a small record by hand.
TEST(JsonReaderTest, PullReaderWalksRecord) {
  // Leading and trailing blanks are part of the check: peek has to pass the first, finish the
  // last.
  JsonReader reader(R"( {"id": "x", "tags": ["a", "b"], "n": -3, "meta": {"k": [1]}} )");
  ASSERT_EQ(reader.peek(), '{');
  ASSERT_TRUE(reader.begin_object().has_value());
  std::vector<std::string> seen;
  for (;;) {
    auto key = reader.next_key();
    ASSERT_TRUE(key.has_value());
    // A missing key means the closing brace was reached, which is not an error; end_object is
    // still to be called after the loop.
    if (!key->has_key) break;
    // An own string, because the name is compared again after the reader has moved past the colon
    // and the value.
    const std::string name(key->key);
    seen.push_back(name);
    ASSERT_TRUE(reader.object_colon().has_value());
    if (name == "tags") {
      ASSERT_EQ(reader.peek(), '[');
      ASSERT_TRUE(reader.begin_array().has_value());
      int count = 0;
      while (*reader.next_element()) {
        auto s = reader.read_scalar();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->kind, JsonKind::kString);
        ++count;
      }
      EXPECT_TRUE(reader.end_array().has_value());
      EXPECT_EQ(count, 2);
    } else if (name == "meta") {
      // A whole subtree can be read as a value in the middle of a pull walk; the walk then goes on
      // with the next key.
      auto v = reader.read_value();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(compact_json(*v), R"({"k":[1]})");
    } else {
      auto s = reader.read_scalar();
      ASSERT_TRUE(s.has_value());
      if (name == "n") {
        EXPECT_EQ(s->kind, JsonKind::kI64);
        EXPECT_EQ(s->number.i64, -3);
      }
    }
  }
  EXPECT_TRUE(reader.end_object().has_value());
  EXPECT_TRUE(reader.finish().has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"id", "tags", "n", "meta"}));
}

TEST(JsonReaderTest, PullReaderPositions) {
  // A scalar reader meeting a container reports it without consuming it.
  JsonReader reader(R"({"a": [1]})");
  ASSERT_TRUE(reader.begin_object().has_value());
  ASSERT_TRUE(reader.next_key()->has_key);
  ASSERT_TRUE(reader.object_colon().has_value());
  auto s = reader.read_scalar();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->kind, JsonKind::kArray);
  // Offsets count from 0 and the bracket is byte 6: the blank after the colon was taken, the
  // bracket was not, so the caller can still begin the array.
  EXPECT_EQ(reader.offset(), 6u);

  // Surplus elements of a fixed-length array.
  JsonReader surplus("[1,2]");
  ASSERT_TRUE(surplus.begin_array().has_value());
  ASSERT_TRUE(*surplus.next_element());
  ASSERT_TRUE(surplus.read_scalar().has_value());
  // The comma has been passed and the place is that of the surplus element, column 4. In `[1,]`
  // below the closing bracket stands there and gives a different reason.
  EXPECT_EQ(surplus.end_array().error(), placed("trailing characters", 1, 4));
  JsonReader comma("[1,]");
  ASSERT_TRUE(comma.begin_array().has_value());
  ASSERT_TRUE(*comma.next_element());
  ASSERT_TRUE(comma.read_scalar().has_value());
  EXPECT_EQ(comma.end_array().error(), placed("trailing comma", 1, 4));

  // Unwinding after an error takes white space and the closing brace.
  JsonReader unwind(R"({"x" : 1 })");
  ASSERT_TRUE(unwind.begin_object().has_value());
  ASSERT_TRUE(unwind.next_key()->has_key);
  unwind.unwind_object();
  // After the key only the blank is taken, as a colon and not a brace follows: four bytes plus the
  // blank give column 5.
  EXPECT_EQ(unwind.error_here(JsonError::Custom{"unknown field"}).to_string(), "unknown field at line 1 column 5");
  JsonReader closing(R"({ } )");
  ASSERT_TRUE(closing.begin_object().has_value());
  closing.unwind_object();
  // Brace, blank and closing brace make 3; the blank behind the object is left alone.
  EXPECT_EQ(closing.offset(), 3u);

  // Nesting counts on from the pull reader's depth.
  const std::string deep = std::string(kJsonMaxDepth - 1, '[') + "[[0]]";
  JsonReader nested(deep);
  // Leaves room for one more level. read_value opens it with the next bracket and is refused at
  // the one after, at column kJsonMaxDepth + 1, which is 128.
  for (int i = 0; i < kJsonMaxDepth - 1; ++i) ASSERT_TRUE(nested.begin_array().has_value());
  auto value = nested.read_value();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), placed("recursion limit exceeded", 1, 128));
}

// Random damage to valid texts: never a crash, and the tree reader and the
// pull reader agree on every error and its position.
TEST(JsonReaderTest, DamagedTextsTreeAndPullAgree) {
  const std::string seeds[] = {
      R"({"a":[1,-2.5e3,true,null,"x\u00e9\ud83d\ude00"],"b":{"c":"\n"}})",
      R"([[[{"k":[]}]],0.1,18446744073709551616,-0,"\"\\"])",
      "{\n  \"key\" : \"caf\xc3\xa9\" ,\r\n  \"n\" : 1e16 }",
  };
  const char alphabet[] = "{}[],:\"\\u0123456789.eE+-tfnrulsa \n\x01\xc3\xa9\xff";
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::mt19937 rng(17);
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An earlier edit may have emptied the text, and the remainder by a size of zero below would
    // be undefined.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      // The size of the array includes the terminating zero, which is left out of the choice.
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 4) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 2:
          text.erase(at, 1);
          break;
        default:
          // Cuts the text at the chosen place, which covers input that ends inside a token; a cut
          // at 0 leaves it empty.
          text.resize(at);
          break;
      }
    }
    auto tree = parse_json(text);
    auto pull = pull_walk(text);
    ASSERT_EQ(tree.has_value(), pull.has_value()) << text;
    std::optional<JsonValue> taken = parse_taken_json(text);
    ASSERT_EQ(tree.has_value(), taken.has_value()) << text;
    // Skipped (strings checked, not decoded): the same verdict and error.
    JsonReader skipping(text);
    auto skipped = skipping.skip_value();
    // skip_value stops behind the value, so finish is needed to refuse trailing characters as
    // parse_json does.
    if (skipped) skipped = skipping.finish();
    ASSERT_EQ(tree.has_value(), skipped.has_value()) << text;
    if (!skipped) {
      ASSERT_EQ(skipped.error(), tree.error()) << text;
    }
    if (taken.has_value()) {
      ASSERT_EQ(*taken, *tree) << text;
    }
    if (!tree.has_value()) {
      ++refused;
      ASSERT_EQ(tree.error(), pull.error()) << text;
      // A column counts bytes of one line and so cannot exceed the size of the text.
      ASSERT_LE(tree.error().column, text.size());
    }
  }
  // Requires more than half of the texts to be refused; otherwise the comparison of errors would
  // have had little to work on.
  EXPECT_GT(refused, 10000);
}

}  // namespace json_reader_test
}  // namespace marnivole
