#include "contracts/python_value.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/json_reader.h"
#include "json/json_tape.h"
#include "json/json_writer.h"

namespace marnivole {
namespace {

JsonValue json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : JsonValue();
}

TEST(PythonValueTest, StrText) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"\"x\"", "x"},
      {R"([1,"a",{"b":null}])", R"([1,"a",{"b":null}])"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"1.0", "1.0"},
      {"1e16", "1e+16"},
      {"0.00001", "0.00001"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {R"(["\u00e9"])", "[\"\xc3\xa9\"]"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(python_string(json(input)), expected) << input;
}

TEST(PythonValueTest, ReprString) {
  EXPECT_EQ(python_repr_string("it's"), "'it\\'s'");
  EXPECT_EQ(python_repr_string("a\\b"), "'a\\\\b'");
  EXPECT_EQ(python_repr_string("a\nb\"c"), "'a\nb\"c'");
  EXPECT_EQ(python_repr_string(""), "''");
  EXPECT_EQ(python_repr_string("\\'"), "'\\\\\\''");
}

TEST(PythonValueTest, Truthiness) {
  for (const char* falsy : {"0", "0.0", "-0.0", "-0", "\"\"", "[]", "{}", "null", "false"}) {
    EXPECT_FALSE(json_truthy(json(falsy))) << falsy;
  }
  for (const char* truthy : {"[0]", R"({"a":null})", "\"0\"", "-1", "0.5", "true", "18446744073709551615"}) {
    EXPECT_TRUE(json_truthy(json(truthy))) << truthy;
  }
}

TEST(PythonValueTest, Equality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"true", "1", true},
      {"true", "1.0", true},
      {"false", "0", true},
      {"false", "-0.0", true},
      {"1", "1.0", true},
      {"[1,2]", "[1,2.0]", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"\"1\"", "1", false},
      {"null", "false", false},
      {"null", "null", true},
      {"[1]", "[1,1]", false},
      {"true", "2", false},
      {"true", "false", false},
      {"9007199254740993", "9007199254740992.0", true},
      {"18446744073709551615", "-1", false},
      {"-1", "-1.0", true},
      {"[]", "{}", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {"\"a\"", "\"a\"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(python_equals(json(c.a), json(c.b)), c.equal) << c.a << " == " << c.b;
    EXPECT_EQ(python_equals(json(c.b), json(c.a)), c.equal) << c.b << " == " << c.a;
  }
}

TEST(PythonValueTest, Ordering) {
  using O = PythonOrdering;
  struct Case {
    const char* left;
    const char* right;
    PythonOrdering expected;
  };
  const Case cases[] = {
      {"1", "1.5", O::kLess},
      {"true", "0.5", O::kGreater},
      {"2", "2.0", O::kEqual},
      {"false", "true", O::kLess},
      {"\"b\"", "\"ab\"", O::kGreater},
      {"\"\\u00e9\"", "\"z\"", O::kGreater},
      {"\"a\"", "\"ab\"", O::kLess},
      {"[1,2]", "[1,3]", O::kLess},
      {"[1]", "[1,0]", O::kLess},
      {"[1,\"a\"]", "[1,2]", O::kIncomparable},
      {"[1,\"a\"]", "[2,3]", O::kLess},
      {"[1,2]", "[1,2]", O::kEqual},
      {"null", "null", O::kIncomparable},
      {"{}", "{}", O::kIncomparable},
      {"18446744073709551615", "-1", O::kGreater},
      {"-9223372036854775808", "18446744073709551615", O::kLess},
      {"\"1\"", "1", O::kIncomparable},
      {"true", "\"a\"", O::kIncomparable},
      {"[]", "\"\"", O::kIncomparable},
      {"-0.0", "0", O::kEqual},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(python_compare(json(c.left), json(c.right)), c.expected) << c.left << " vs " << c.right;
  }
}

// Random values for the canonical writers: keys that share prefixes and
// collide, strings that need escapes in either mode, every number class.
class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  std::string text() {
    static constexpr std::string_view kPieces[] = {"a", "b", "key", "key_", "0", "9", "\"", "\\", "\n", "\x01",
                                                   "\x7f", "é", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "/", " ",
                                                   std::string_view("\0", 1), "long shared prefix "};
    std::string s;
    for (std::uint64_t i = below(6); i > 0; --i) s += kPieces[below(std::size(kPieces))];
    return s;
  }

  JsonValue value(int depth) {
    switch (depth > 3 ? below(6) : below(8)) {
      case 0:
        return JsonValue();
      case 1:
        return JsonValue(below(2) == 0);
      case 2:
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
        for (std::uint64_t i = 0; i < n; ++i) object.push_back_unchecked(text(), value(depth + 1));
        return JsonValue(std::move(object));
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// CanonicalTextWriter writes what push_python_json writes, from values and
// from tapes (repeated keys included: the last counts).
TEST(CanonicalTextWriterTest, WritesTheCanonicalText) {
  RandomValues random(5);
  for (int i = 0; i < 2000; ++i) {
    const JsonValue value = random.value(0);
    const std::string text = compact_json(value);  // repeated keys stay in the text
    auto tree = parse_json(text);
    ASSERT_TRUE(tree.has_value()) << text;
    JsonTape tape;
    ASSERT_TRUE(read_json_tape(text, tape).has_value());
    for (bool ascii : {false, true}) {
      const std::string expected = canonical_json(*tree, ascii);
      std::string from_value = "x";
      CanonicalTextWriter(from_value, ascii).write(*tree);
      ASSERT_EQ(from_value, "x" + expected) << text;
      std::string from_tape;
      CanonicalTextWriter(from_tape, ascii).write(tape, 0);
      ASSERT_EQ(from_tape, expected) << text;
    }
  }
}

TEST(CanonicalTextWriterTest, OrdersManyKeysInRuns) {
  // Keys of one length sort like their numbers: a few sorted runs.
  JsonObject object;
  for (int i = 0; i < 5000; ++i) object.insert_or_assign("<sid>" + std::to_string(i), JsonValue(i));
  for (int i = 99; i >= 0; --i) object.insert_or_assign("k" + std::to_string(i), JsonValue(i));
  const JsonValue value(std::move(object));
  std::string ours;
  CanonicalTextWriter(ours, false).write(value);
  EXPECT_EQ(ours, canonical_json(value, false));
}

}  // namespace
}  // namespace marnivole
