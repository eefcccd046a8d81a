/*
 * Checks the Python-like value functions through tables of JSON texts, each parsed by the json
 * helper and compared with a fixed expected result. The cases gather where kinds meet: booleans
 * with numbers, integers with doubles, and lists whose items cannot be ordered.
 */
#include "contracts/python_value.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"
#include "json/json_testing.h"

namespace marnivole {
namespace python_value_test {

using testing::json;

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
  // Backslash then quote: each gets its own backslash, four characters between the outer quotes.
  EXPECT_EQ(python_repr_string("\\'"), "'\\\\\\''");
}

// Emptiness and zero decide, not content: [0] and "0" are truthy although the 0 inside is not.
TEST(PythonValueTest, Truthiness) {
  for (const char* falsy : {"0", "0.0", "-0.0", "-0", "\"\"", "[]", "{}", "null", "false"}) {
    EXPECT_FALSE(json_truthy(json(falsy))) << falsy;
  }
  for (const char* truthy : {"[0]", R"({"a":null})", "\"0\"", "-1", "0.5", "true", "18446744073709551615"}) {
    EXPECT_TRUE(json_truthy(json(truthy))) << truthy;
  }
}

// 9007199254740993 equals 9007199254740992.0 because the integer is rounded to a double before the
// comparison.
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
    // Equality must not depend on which side is the left operand, so each case also runs swapped.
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

}  // namespace python_value_test
}  // namespace marnivole
