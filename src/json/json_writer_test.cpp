/*
 * Checks the JSON writers in two ways. Tables of fixed expectations pin down number texts, escapes
 * and key order at their boundaries. Comparisons with the reference functions of json_testing.h,
 * and between the writers themselves, then cover generated strings and nested values. A generated
 * value is written compactly, parsed back and sent through the canonical writer as a value, as a
 * tree and as a tape, so a difference between the routes shows up. The later tests also cover
 * buffer growth and objects that a caller assembles through CanonicalWriter and its key order.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_testing.h"

namespace marnivole {
namespace json_writer_test {

using testing::canonical_from_tape;
using testing::reference_canonical_json;

// The rows sit on both sides of each switch of notation: 1e15 is fixed and 1e16 has an exponent,
// 0.000015 is fixed and 1e-6 is not. The literal 9007199254740993.0 lies halfway between two
// doubles and becomes the even one, hence the text ending in 992.
TEST(JsonWriterTest, FloatTexts) {
  struct Case {
    double value;
    const char* canonical;
    const char* compact;
    // A std::string because the long rows are built from zero runs: 5e-324 needs 323 zeros before
    // its digit, and the largest double is 17 digits followed by 292 zeros, 309 in all.
    std::string plain;
  };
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

// The extremes follow from the shortest digits: the largest float is 8 digits and 31 zeros, 39
// places for a value near 3.4e38, and the smallest denormal has its single digit in decimal place
// 45.
TEST(JsonWriterTest, PositionalFloat32) {
  struct Case {
    float value;
    std::string text;
  };
  const Case cases[] = {
      {1.0f, "1"},
      {-0.5f, "-0.5"},
      {0.25f, "0.25"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},  // the float's shortest digits, not the double's
      {16777216.0f, "16777216"},
      {1e30f, "1" + std::string(30, '0')},
      {1e-10f, "0.0000000001"},
      {std::numeric_limits<float>::max(), "34028235" + std::string(31, '0')},
      {std::numeric_limits<float>::denorm_min(), "0." + std::string(44, '0') + "1"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the text is appended and what the string held
    // before is kept.
    std::string out = "x";
    push_positional_float32(out, c.value);
    EXPECT_EQ(out, "x" + c.text) << c.text;
  }
}

// An integer literal keeps its digits while it fits 64 bits, signed or unsigned, and becomes a
// double one step beyond: 18446744073709551615 stays, 18446744073709551616 turns into
// 1.8446744073709552e+19. "-0" has to become a double as well, since an integer would lose the
// sign.
TEST(JsonWriterTest, LiteralsThroughCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
  };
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
    EXPECT_EQ(canonical_from_tape(c.text, false), c.canonical) << c.text;
  }
}

TEST(JsonWriterTest, KeyOrderIsUnsignedByteOrder) {
  JsonObject object;
  // Comparing signed chars would put the bytes from 0x80 up before "a". The last two keys also
  // tell byte order from UTF-16 order: U+FFFD sorts before U+1F600 here, but after its surrogate
  // 0xD83D. Nine keys stay within kFew, so this object is insertion-sorted.
  for (const char* key : {"\xc3\xa9", "z", "b", "aa", "a", "", "\x7f", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"}) {
    object.insert_or_assign(key, JsonValue(1));
  }
  EXPECT_EQ(canonical_json(JsonValue(object), false),
            "{\"\":1,\"a\":1,\"aa\":1,\"b\":1,\"z\":1,\"\x7f\":1,\"\xc3\xa9\":1,\"\xef\xbf\xbd\":1,"
            "\"\xf0\x9f\x98\x80\":1}");
  // Large objects take the sorting path.
  JsonObject large;
  // A hundred keys exceed kFew and reach sort_many. They are inserted from the highest number
  // down, so held order cannot pass for sorted order; as text, "k10" comes before "k2".
  for (int i = 99; i >= 0; --i) large.insert_or_assign("k" + std::to_string(i), JsonValue(i));
  std::string expected = "{";
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string(i));
  std::sort(keys.begin(), keys.end());
  // Each key carries its own value after the "k", so "k42" gives "k42":42 and the expected text
  // needs no second lookup.
  for (const std::string& k : keys) expected += "\"" + k + "\":" + k.substr(1) + ",";
  // Turns the comma left after the last member into the closing brace.
  expected.back() = '}';
  EXPECT_EQ(canonical_json(JsonValue(large), false), expected);
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string text;
    std::string non_ascii;
    std::string ascii;
  };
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
    out.clear();
    push_python_json_string(out, c.text, true);
    EXPECT_EQ(out, c.ascii);
    out.clear();
    // Compact strings share the non_ascii column because both forms escape the same characters
    // once ASCII mode is off.
    push_compact_json_string(out, c.text);
    EXPECT_EQ(out, c.non_ascii);
  }
  // Keys are escaped like values.
  JsonObject object;
  object.insert_or_assign("\xc3\xa9\n", JsonValue("\xc3\xa9"));
  EXPECT_EQ(canonical_json(JsonValue(object), true), "{\"\\u00e9\\n\":\"\\u00e9\"}");
}

// Neither object is inserted in key order, so the two texts of the one value must differ at both
// levels, and 1e16 shows the differing exponent sign as well.
TEST(JsonWriterTest, CompactKeepsInsertionOrder) {
  JsonObject inner;
  inner.insert_or_assign("z", JsonValue(1e16));
  inner.insert_or_assign("a", JsonValue(-5));
  JsonObject object;
  object.insert_or_assign("b", JsonValue(JsonArray{JsonValue(nullptr), JsonValue(true), JsonValue("x\xc3\xa9")}));
  object.insert_or_assign("a", JsonValue(std::move(inner)));
  object.insert_or_assign("c", JsonValue(18446744073709551615u));
  const JsonValue value(std::move(object));
  EXPECT_EQ(compact_json(value), "{\"b\":[null,true,\"x\xc3\xa9\"],\"a\":{\"z\":1e16,\"a\":-5},\"c\":18446744073709551615}");
  EXPECT_EQ(canonical_json(value, true),
            "{\"a\":{\"a\":-5,\"z\":1e+16},\"b\":[null,true,\"x\\u00e9\"],\"c\":18446744073709551615}");
}

// A large text is written in one buffer: into the room a caller made for
// it (the buffer never moves, so it is never held twice), and, by
// compact_json, into room made from the value's size, whatever escapes it
// needs (the text is the same either way).
TEST(JsonWriterTest, ALargeTextIsWrittenInOneBuffer) {
  const std::string plain(3 << 20, 'x');
  std::string escaped(3 << 20, 'x');
  // The step 97 is odd, so the positions alternate between even and odd and both escapes occur: a
  // newline at 0, a quote at 97, a newline at 194. Each takes two bytes in the output instead of
  // one.
  for (std::size_t i = 0; i < escaped.size(); i += 97) escaped[i] = i % 2 ? '"' : '\n';
  for (const std::string* text : std::vector<const std::string*>{&plain, &escaped}) {
    JsonObject object;
    object.insert_or_assign("state", JsonValue(*text));
    object.insert_or_assign("rows", JsonValue(JsonArray(5000, JsonValue(12345))));
    const JsonValue value(std::move(object));
    const std::string whole = compact_json(value);
    EXPECT_EQ(whole.substr(0, 10), "{\"state\":\"");
    EXPECT_EQ(parse_json(whole).value(), value);
    // Only the text without escapes has its spare capacity bounded, to less than an eighth of its
    // size; the escaped one is checked for content alone.
    if (text == &plain) {
      EXPECT_LT(whole.capacity(), whole.size() + whole.size() / 8);
    }

    std::string out = "data: ";
    // reserve() takes the total capacity, so the six bytes already held are added. For a text this
    // long json_text_reserve adds 4096 * 6 + 2 + 256 + 1 = 24835 bytes to its size, which covers
    // the largest single request of the writer near the end of the text.
    out.reserve(out.size() + json_text_reserve(whole.size()));
    // Taken after the reserve, so an unchanged address after the write means the string was not
    // reallocated.
    const char* const buffer = out.data();
    push_compact_json(out, value);
    EXPECT_EQ(out.data(), buffer);
    EXPECT_EQ(out.substr(6), whole);
  }
}

TEST(JsonWriterTest, Integers) {
  std::string out;
  // INT64_MIN has no positive counterpart in int64_t, so its digits cannot come from simply
  // negating it.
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
    // The bytes lie on both sides of the escape limits: 0x1f needs an escape and the space after
    // it does not, 0x7f stays as it is, and 0xc3 tests a byte with the high bit set.
    for (char special : {'"', '\\', '\x01', '\x1f', '\n', '\x7f', ' ', '\xc3'}) {
      // k == n leaves the text without the special byte, which is the pure copying case and the
      // only one when n is 0.
      for (std::size_t k = 0; k <= n; ++k) {
        std::string text(n, 'x');
        if (k < n) text[k] = special;
        // The prefix makes the writers start at offset 3 of a string that already has content.
        std::string ours = "[1,";
        push_compact_json_string(ours, text);
        std::string canonical = "[1,";
        push_python_json_string(canonical, text, false);
        const std::string theirs = "[1," + compact_json(JsonValue(text));
        ASSERT_EQ(ours, theirs) << n << " " << k << " " << int(special);
        ASSERT_EQ(canonical, theirs) << n << " " << k << " " << int(special);
        // The cast matters where char is signed: '\xc3' would be negative there and pass the
        // comparison.
        if (static_cast<unsigned char>(special) < 0x80) {  // valid UTF-8 for ASCII mode
          std::string ascii = "[1,";
          push_python_json_string(ascii, text, true);
          std::string reference = "[1,";
          testing::reference_string(reference, text, true);
          ASSERT_EQ(ascii, reference) << n << " " << k << " " << int(special);
        }
      }
    }
  }
}

// Random values for the canonical writers: keys that share prefixes and
// collide, strings that need escapes in either mode, every number class.
class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  // Uniform in [0, n - 1]. n must be at least 1, as n - 1 wraps around at 0 and the bound is lost.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  // Joins zero to five pieces. One text in six is empty and the pieces are few, so keys within an
  // object often repeat or share a prefix. Each piece holds whole characters, so any joining is
  // valid UTF-8.
  std::string text() {
    static constexpr std::string_view kPieces[] = {"a", "b", "key", "key_", "0", "9", "\"", "\\", "\n", "\x01",
                                                   "\x7f", "é", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "/", " ",
                                                   std::string_view("\0", 1), "long shared prefix "};
    std::string s;
    for (std::uint64_t i = below(6); i > 0; --i) s += kPieces[below(std::size(kPieces))];
    return s;
  }

  JsonValue value(int depth) {
    // Past depth 3 only the scalar cases 0 to 5 can be drawn, which ends the recursion: arrays and
    // objects occur at depths 0 to 3 and their deepest items at depth 4.
    switch (depth > 3 ? below(6) : below(8)) {
      case 0:
        return JsonValue();
      case 1:
        return JsonValue(below(2) == 0);
      case 2:
        // The random shift spreads unsigned values over all bit lengths rather than leaving nearly
        // all of them huge; the other branch gives -1 to -1000.
        return below(2) == 0 ? JsonValue(rng_() >> below(64)) : JsonValue(-static_cast<std::int64_t>(below(1000)) - 1);
      case 3: {
        static constexpr double kDoubles[] = {0.0, -0.0, 0.5, 1e16, 1.5e-7, 123.456, -2.5, 1e300};
        return JsonValue(kDoubles[below(std::size(kDoubles))]);
      }
      case 4:
      case 5:
        return JsonValue(text());
      case 6: {
        JsonArray items;
        for (std::uint64_t i = below(5); i > 0; --i) items.push_back(value(depth + 1));
        return JsonValue(std::move(items));
      }
      default: {
        JsonObject object;
        // Sometimes many members, to reach the run merging.
        const std::uint64_t n = below(8) == 0 ? 40 + below(200) : below(6);
        // Appending without a lookup keeps repeated keys, which insert_or_assign would merge. The
        // larger sizes, 40 to 239 members, are above kFew and so go through sort_many.
        for (std::uint64_t i = 0; i < n; ++i) object.push_back_unchecked(text(), value(depth + 1));
        return JsonValue(std::move(object));
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// CanonicalWriter against the reference writer, from values (repeated keys
// kept: in document order), from their parsed trees and from tapes (of a
// repeated key the last counts), in both modes.
TEST(CanonicalWriterTest, MatchesTheReference) {
  RandomValues random(5);
  for (int i = 0; i < 2000; ++i) {
    const JsonValue value = random.value(0);
    const std::string text = compact_json(value);  // repeated keys stay in the text
    auto tree = parse_json(text);
    ASSERT_TRUE(tree.has_value()) << text;
    for (bool ascii : {false, true}) {
      ASSERT_EQ(canonical_json(value, ascii), reference_canonical_json(value, ascii)) << text;
      // The expectation comes from the parsed tree, where repeated keys are already resolved, and
      // so serves both the tree and the tape. The value itself still holds its repeats and is
      // compared separately above.
      const std::string expected = reference_canonical_json(*tree, ascii);
      std::string from_tree = "x";
      push_python_json(from_tree, *tree, ascii);
      ASSERT_EQ(from_tree, "x" + expected) << text;
      ASSERT_EQ(canonical_from_tape(text, ascii), expected) << text;
    }
  }
}

TEST(CanonicalWriterTest, OrdersManyKeysInRuns) {
  // Keys of one length sort like their numbers: a few sorted runs.
  JsonObject object;
  // The order breaks only where the number gains a digit, since "10" sorts before "9": 0-9, 10-99,
  // 100-999 and 1000-4999 make four rising runs.
  for (int i = 0; i < 5000; ++i) object.insert_or_assign("<sid>" + std::to_string(i), JsonValue(i));
  for (int i = 99; i >= 0; --i) object.insert_or_assign("k" + std::to_string(i), JsonValue(i));
  // And keys sharing a long prefix, out of order.
  for (int i = 0; i < 300; ++i) {
    // 7919 shares no factor with 1000, so the 300 numbers are distinct and jump about: 0, 919,
    // 838, 757. The other keys begin differently, so no prefix is common to the object, and this
    // 22-byte one fills both sorting words; whole keys must decide.
    object.insert_or_assign("urn:doc:shared:prefix:" + std::to_string((i * 7919) % 1000), JsonValue(i));
  }
  const JsonValue value(std::move(object));
  EXPECT_EQ(canonical_json(value, false), reference_canonical_json(value, false));
  EXPECT_EQ(canonical_from_tape(compact_json(value), false), reference_canonical_json(value, false));
}

// Objects written member by member through the key order, as answers
// written from views do, nest with values written whole.
TEST(CanonicalWriterTest, CallerAssembledObjects) {
  const JsonValue inner = *parse_json(R"({"b":[1,{"y":2,"x":1}],"a":"\u00e9"})");
  std::string out = "[";
  {
    // The inner block ends the writer's life before the closing bracket is added: its destructor
    // trims the scratch bytes, and an append made earlier would land behind them.
    CanonicalWriter writer(out, /*ensure_ascii=*/true);
    CanonicalKeyOrder& order = writer.order();
    const std::size_t base = order.size();
    const std::string_view keys[] = {"z", "inner", "a"};
    // The index is the handle that comes back after sorting. Here "a" returns 2, "inner" 1 and "z"
    // 0, and the switch below picks the value by it, not by the sorted position.
    for (std::size_t i = 0; i < 3; ++i) order.add(keys[i], i);
    order.sort(base);
    writer.put('{');
    for (std::size_t i = base; i < order.size(); ++i) {
      if (i != base) writer.put(',');
      writer.write_string(order[i].key);
      writer.put(':');
      switch (order[i].index) {
        case 0:
          writer.write_u64(18446744073709551615ull);
          break;
        case 1:
          // The nested objects put their keys on the same order above this object's three and take
          // them off again, so the loop's size and positions still hold afterwards.
          writer.write(inner);
          break;
        default:
          writer.write_double(-0.0);
          break;
      }
    }
    writer.put('}');
    // Removes this object's keys, leaving the order as an enclosing object would need it.
    order.truncate(base);
  }
  out += "]";
  EXPECT_EQ(out, R"([{"a":-0.0,"inner":{"a":"\u00e9","b":[1,{"x":1,"y":2}]},"z":18446744073709551615}])");
}

}  // namespace json_writer_test
}  // namespace marnivole
