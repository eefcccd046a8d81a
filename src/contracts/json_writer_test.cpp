/*
 * Pins down the exact text the JSON writers produce for numbers, strings, arrays and objects. Most
 * tests walk a table whose rows pair an input with its expected text; the others build a value, or
 * a run of strings, and compare whole outputs. Two output styles recur: canonical text sorts
 * object keys and takes a flag for escaping non-ASCII characters, while compact text keeps
 * insertion order and writes exponents without a plus sign. The tests share no state, so they can
 * run in any order.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "contracts/canonical_json.h"
#include "json/json_reader.h"

namespace marnivole {
namespace {

TEST(JsonWriterTest, FloatTexts) {
  struct Case {
    double value;
    const char* canonical;
    const char* compact;
    // Owned, unlike the two pointers above, because some rows build this text at run time and a
    // pointer into such a temporary would dangle.
    std::string plain;
  };
  // Canonical and compact text stay positional from 0.00001 up to 1e15 and use an exponent at 1e-6
  // and at 1e16; plain text is positional throughout. Digits are the shortest that read back to
  // the same double, padded with zeros: 2^64 gives 18446744073709552000.0, not its exact value.
  // The literal 9007199254740993.0 is 2^53 + 1, which no double holds, so it is already ...992
  // before any writer sees it.
  const Case cases[] = {
      {0.0, "0.0", "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0", "-0.0"},
      {1.0, "1.0", "1.0", "1.0"},
      {100.0, "100.0", "100.0", "100.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {123.456, "123.456", "123.456", "123.456"},
      {-12.34, "-12.34", "-12.34", "-12.34"},
      {0.001234, "0.001234", "0.001234", "0.001234"},
      {0.00001, "0.00001", "0.00001", "0.00001"},
      {0.000015, "0.000015", "0.000015", "0.000015"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e+16", "1e16", "10000000000000000.0"},
      {1.5e16, "1.5e+16", "1.5e16", "15000000000000000.0"},
      {1e-6, "1e-6", "1e-6", "0.000001"},
      {1e-7, "1e-7", "1e-7", "0.0000001"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
      {1e-9, "1e-9", "1e-9", "0.000000001"},
      {1e-10, "1e-10", "1e-10", "0.0000000001"},
      {1e20, "1e+20", "1e20", "100000000000000000000.0"},
      {18446744073709551616.0, "1.8446744073709552e+19", "1.8446744073709552e19", "18446744073709552000.0"},
      {-9223372036854775809.0, "-9.223372036854776e+18", "-9.223372036854776e18", "-9223372036854776000.0"},
      {5e-324, "5e-324", "5e-324", "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308",
       "17976931348623157" + std::string(292, '0') + ".0"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992.0", "9007199254740992.0"},
      {2.5e-5, "0.000025", "0.000025", "0.000025"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_float_text(c.value), c.canonical) << c.canonical;
    EXPECT_EQ(compact_float_text(c.value), c.compact) << c.canonical;
    EXPECT_EQ(plain_float_text(c.value), c.plain) << c.canonical;
  }
}

TEST(JsonWriterTest, LiteralsThroughCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // A literal without fraction or exponent stays an integer while it fits 64 bits:
  // 18446744073709551615 is kept, one more becomes a double. "-0" also turns into a double, since
  // an integer has no negative zero. For a repeated key the last value wins.
  const Case cases[] = {
      {"1.0", "1.0"},
      {"1e0", "1.0"},
      {"10e-1", "1.0"},
      {"1E2", "100.0"},
      {"0.1", "0.1"},
      {"1e16", "1e+16"},
      {"1e-7", "1e-7"},
      {"0.00001", "0.00001"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"100000000000000000000", "1e+20"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"b\":1,\"a\":[true,null]}", "{\"a\":[true,null],\"b\":1}"},
      {" {\n\"b\" : 1 ,\r\n \"a\":\t[ true, null ] } ", "{\"a\":[true,null],\"b\":1}"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[{},[],\"\",false]", "[{},[],\"\",false]"},
  };
  for (const Case& c : cases) {
    auto result = canonical_json_from_str(c.text);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(*result, c.canonical) << c.text;
  }
}

TEST(JsonWriterTest, KeyOrderIsUnsignedByteOrder) {
  JsonObject object;
  // With signed bytes, 0xc3 would be negative and sort before "a". The last two keys also tell
  // byte order from UTF-16 order, where the surrogate d83d would come before fffd.
  for (const char* key : {"\xc3\xa9", "z", "b", "aa", "a", "", "\x7f", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"}) {
    object.insert_or_assign(key, JsonValue(1));
  }
  EXPECT_EQ(canonical_json(JsonValue(object), false),
            "{\"\":1,\"a\":1,\"aa\":1,\"b\":1,\"z\":1,\"\x7f\":1,\"\xc3\xa9\":1,\"\xef\xbf\xbd\":1,"
            "\"\xf0\x9f\x98\x80\":1}");
  // Large objects take the sorting path.
  JsonObject large;
  // Inserted from 99 down, so insertion order cannot pass for sorted order.
  for (int i = 99; i >= 0; --i) large.insert_or_assign("k" + std::to_string(i), JsonValue(i));
  std::string expected = "{";
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string(i));
  // Text order, not numeric: "k10" comes before "k2".
  std::sort(keys.begin(), keys.end());
  // The digits after the "k" are also the member's value, so "k42" yields "k42":42.
  for (const std::string& k : keys) expected += "\"" + k + "\":" + k.substr(1) + ",";
  // Overwrites the trailing comma left by the loop.
  expected.back() = '}';
  EXPECT_EQ(canonical_json(JsonValue(large), false), expected);
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string text;
    std::string non_ascii;
    std::string ascii;
  };
  // The slash and 0x7f stay as they are even in ASCII mode. Characters above U+FFFF become a
  // surrogate pair there: for U+1F600, subtracting 0x10000 leaves 0xf600, whose high bits 0x3d
  // give d83d and low bits 0x200 give de00. The row with control bytes passes its length, as a
  // plain literal would end at the zero byte.
  const Case cases[] = {
      {"plain /", "\"plain /\"", "\"plain /\""},
      {"\"\\", "\"\\\"\\\\\"", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\"", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\"", "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\"", "\"\\u00e9\""},
      {"\xe2\x80\xa8\xef\xbf\xbf", "\"\xe2\x80\xa8\xef\xbf\xbf\"", "\"\\u2028\\uffff\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\\ud83d\\ude00\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\"\\udbff\\udfff\""},
      // long runs go through the block scanner
      {std::string(40, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\n",
       "\"" + std::string(40, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\\n\"",
       "\"" + std::string(40, 'a') + "\\u00e9" + std::string(20, 'b') + "\\n\""},
  };
  for (const Case& c : cases) {
    std::string out;
    push_python_json_string(out, c.text, false);
    EXPECT_EQ(out, c.non_ascii);
    // The writers append, so the buffer has to be emptied between calls.
    out.clear();
    push_python_json_string(out, c.text, true);
    EXPECT_EQ(out, c.ascii);
    out.clear();
    push_compact_json_string(out, c.text);
    EXPECT_EQ(out, c.non_ascii);
  }
  // Keys are escaped like values.
  JsonObject object;
  object.insert_or_assign("\xc3\xa9\n", JsonValue("\xc3\xa9"));
  EXPECT_EQ(canonical_json(JsonValue(object), true), "{\"\\u00e9\\n\":\"\\u00e9\"}");
}

TEST(JsonWriterTest, CompactKeepsInsertionOrder) {
  JsonObject inner;
  inner.insert_or_assign("z", JsonValue(1e16));
  inner.insert_or_assign("a", JsonValue(-5));
  JsonObject object;
  object.insert_or_assign("b", JsonValue(JsonArray{JsonValue(nullptr), JsonValue(true), JsonValue("x\xc3\xa9")}));
  object.insert_or_assign("a", JsonValue(std::move(inner)));
  // The suffix is needed because the number exceeds the signed 64-bit range.
  object.insert_or_assign("c", JsonValue(18446744073709551615u));
  const JsonValue value(std::move(object));
  EXPECT_EQ(compact_json(value), "{\"b\":[null,true,\"x\xc3\xa9\"],\"a\":{\"z\":1e16,\"a\":-5},\"c\":18446744073709551615}");
  EXPECT_EQ(canonical_json(value, true),
            "{\"a\":{\"a\":-5,\"z\":1e+16},\"b\":[null,true,\"x\\u00e9\"],\"c\":18446744073709551615}");
}

TEST(JsonWriterTest, Integers) {
  std::string out;
  // The smallest value has no positive counterpart in 64 bits, so a writer that simply negated it
  // would overflow.
  push_i64(out, INT64_MIN);
  out += ' ';
  push_u64(out, UINT64_MAX);
  out += ' ';
  push_i64(out, 0);
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 0");
}

// The short path of the string entry points (strings needing no escape are
// copied in quotes) equals the general writer, for every length around the
// word sizes and every place of a byte that needs an escape.
TEST(JsonWriterStrings, ShortPathMatchesTheGeneralWriter) {
  for (std::size_t n = 0; n <= 40; ++n) {
    // 0x7f and the space need no escape but border on bytes that might be mistaken for ones that
    // do. A lone 0xc3 is incomplete UTF-8, and every writer must pass it through alike.
    for (char special : {'"', '\\', '\x01', '\x1f', '\n', '\x7f', ' ', '\xc3'}) {
      // The last round, k equal to n, leaves the text without a special byte.
      for (std::size_t k = 0; k <= n; ++k) {
        std::string text(n, 'x');
        if (k < n) text[k] = special;
        // Starting from a non-empty buffer checks that earlier output survives the append.
        std::string ours = "[1,";
        push_compact_json_string(ours, text);
        std::string canonical = "[1,";
        push_python_json_string(canonical, text, false);
        const std::string theirs = "[1," + compact_json(JsonValue(text));
        // The cast prints the byte as a number, since several of them are unprintable.
        ASSERT_EQ(ours, theirs) << n << " " << k << " " << int(special);
        ASSERT_EQ(canonical, theirs) << n << " " << k << " " << int(special);
      }
    }
  }
}

}  // namespace
}  // namespace marnivole
