#include "contracts/python_equality_key.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"
#include "json/json_testing.h"

namespace marnivole {
namespace python_equality_key_test {

using testing::json;

struct Pair {
  const char* a;
  const char* b;
  bool equal;  // python_equals
  bool keyed;  // both get a key in the scope of the two alone
};

// Pairs where a key could easily say something python_equals does not.
const Pair kPairs[] = {
    // Booleans count as 0 and 1; integers and doubles compare as numbers.
    {"1", "1.0", true, true},
    {"true", "1", true, true},
    {"true", "1.0", true, true},
    {"false", "0", true, true},
    {"false", "-0.0", true, true},
    {"0", "-0.0", true, true},
    {"0.0", "-0.0", true, true},
    {"true", "2", false, true},
    {"true", "false", false, true},
    {"-1", "-1.0", true, true},
    {"0.1", "0.1", true, true},
    {"0.3", "0.30000000000000004", false, true},
    {"1e16", "10000000000000000", true, true},
    {"1e300", "1e300", true, true},
    // Null, strings and the other kinds never meet each other.
    {"null", "null", true, true},
    {"null", "false", false, true},
    {"null", "0", false, true},
    {R"("1")", "1", false, true},
    {R"("")", "null", false, true},
    {R"("")", "[]", false, true},
    {"[]", "{}", false, true},
    {R"("True")", "true", false, true},
    {R"("a")", R"("a ")", false, true},
    {R"("\u0000")", R"("")", false, true},
    {R"("\u00e9")", R"("e\u0301")", false, true},
    // Lists item by item; the parts of a key do not run into each other.
    {"[]", "[]", true, true},
    {"[1,2]", "[1,2.0]", true, true},
    {"[1]", "[1,1]", false, true},
    {"[[1]]", "[[true]]", true, true},
    {"[1,[2]]", "[1,2]", false, true},
    {"[[1],2]", "[[1,2]]", false, true},
    {R"(["as","c"])", R"(["a","sc"])", false, true},
    {R"([null])", "[[]]", false, true},
    // Dicts ignore member order.
    {"{}", "{}", true, true},
    {R"({"a":1,"b":2})", R"({"b":2.0,"a":true})", true, true},
    {R"({"a":1})", R"({"a":1,"b":1})", false, true},
    {R"({"a":null})", R"({"b":null})", false, true},
    {R"({"as":"c"})", R"({"a":"sc"})", false, true},
    {R"({"a":{"x":[1]}})", R"({"a":{"x":[1.0]}})", true, true},
    {R"({"a":[1]})", R"([["a",1]])", false, true},
    // Integers beyond 2^53: two integers compare exactly, an integer and a
    // double after rounding the integer (2^53 + 1 rounds to 2^53).
    {"9007199254740992", "9007199254740992.0", true, true},
    {"9007199254740993", "9007199254740993", true, true},
    {"9007199254740993", "9007199254740992", false, true},
    {"9007199254740993", "9007199254740994.0", false, true},
    {"9007199254740993", "9007199254740992.0", true, false},
    {"[9007199254740993]", "[9007199254740992.0]", true, false},
    {R"({"k":9007199254740993})", R"({"k":9007199254740992.0})", true, false},
    {"18446744073709551615", "18446744073709551614", false, true},
    {"18446744073709551615", "18446744073709551616.0", true, false},
    {"18446744073709551615", "1.8446744073709552e19", true, false},
    {"-9223372036854775808", "-9223372036854775808.0", true, true},
    {"-9223372036854775807", "-9223372036854775808.0", true, false},
    {"-9223372036854775807", "-9223372036854775807", true, true},
    {"-9223372036854775807", "9223372036854775807", false, true},
    {"1152921504606846976", "1152921504606846977", false, true},
    {"1152921504606846976", "1.152921504606847e18", true, true},
};

// Distinct strings, unequal to every value of the table: they lengthen the
// lists past the length below which every pair is compared.
JsonArray padded(const JsonValue& value, int before, const char* tag) {
  JsonArray items;
  for (int i = 0; i < before; ++i) items.emplace_back(std::string(tag) + std::to_string(i));
  items.push_back(value);
  items.emplace_back(std::string(tag) + "end");
  return items;
}

TEST(PythonEqualityKey, KeysAgreeWithPythonEquals) {
  for (const Pair& pair : kPairs) {
    SCOPED_TRACE(std::string(pair.a) + " vs " + pair.b);
    const JsonValue a = json(pair.a);
    const JsonValue b = json(pair.b);
    ASSERT_EQ(python_equals(a, b), pair.equal);
    const PythonEqualityScope scope = python_equality_scope(JsonArray{a}, JsonArray{b});
    std::string key_a;
    std::string key_b;
    const bool keyed = push_python_equality_key(key_a, a, scope) && push_python_equality_key(key_b, b, scope);
    EXPECT_EQ(keyed, pair.keyed);
    if (keyed) {
      EXPECT_EQ(key_a == key_b, pair.equal);
    }
  }
}

TEST(PythonEqualityKey, ListsShareAnItemExactlyWhenAPairIsEqual) {
  for (const Pair& pair : kPairs) {
    SCOPED_TRACE(std::string(pair.a) + " vs " + pair.b);
    const JsonValue a = json(pair.a);
    const JsonValue b = json(pair.b);
    // Both orders and both lengths, so that each value is once on the side
    // whose keys are kept and once on the side looked up.
    EXPECT_EQ(python_lists_share_item(padded(a, 20, "x"), padded(b, 30, "y")), pair.equal);
    EXPECT_EQ(python_lists_share_item(padded(b, 20, "y"), padded(a, 30, "x")), pair.equal);
    EXPECT_EQ(python_lists_share_item(padded(a, 30, "x"), padded(b, 20, "y")), pair.equal);
    // Short lists, compared pair by pair.
    EXPECT_EQ(python_lists_share_item(JsonArray{a}, JsonArray{b}), pair.equal);
  }
}

TEST(PythonEqualityKey, TheScopeIsTheWholeSearch) {
  // 2^53 + 1 has a key of its own while no double 2^53 is in the search; a
  // double 2^53 anywhere in either list takes the keys of both away, and the
  // integer 2^53 keeps its key (the double's).
  const JsonValue inexact = json("9007199254740993");
  const JsonValue exact = json("9007199254740992");
  const JsonValue rounded = json("9007199254740992.0");
  const JsonArray left = padded(exact, 20, "x");
  JsonArray right = padded(inexact, 20, "y");
  EXPECT_FALSE(python_lists_share_item(left, right));
  right.push_back(rounded);
  const PythonEqualityScope scope = python_equality_scope(left, right);
  std::string key;
  EXPECT_FALSE(push_python_equality_key(key, inexact, scope));
  EXPECT_FALSE(push_python_equality_key(key, rounded, scope));
  key.clear();
  EXPECT_TRUE(push_python_equality_key(key, exact, scope));
  EXPECT_TRUE(python_lists_share_item(left, right));
  EXPECT_TRUE(python_lists_share_item(right, left));
}

TEST(PythonEqualityKey, RepeatedDictKeysAreComparedAsTheyAreLookedUp) {
  // The reader's buffered mode keeps both members; python_equals looks each
  // left key up in the right dict, so {"a":1,"a":1} equals {"a":1,"b":1},
  // but not the other way round.
  auto repeated = parse_json(R"({"a":1,"a":1})", JsonDuplicateKeys::kKeep);
  ASSERT_TRUE(repeated.has_value());
  const JsonValue other = json(R"({"a":1,"b":1})");
  ASSERT_TRUE(python_equals(*repeated, other));
  ASSERT_FALSE(python_equals(other, *repeated));
  std::string key;
  EXPECT_FALSE(push_python_equality_key(key, *repeated, PythonEqualityScope{}));
  // An item of the first list is always the left operand.
  EXPECT_TRUE(python_lists_share_item(padded(*repeated, 20, "x"), padded(other, 30, "y")));
  EXPECT_TRUE(python_lists_share_item(padded(*repeated, 30, "x"), padded(other, 20, "y")));
  EXPECT_FALSE(python_lists_share_item(padded(other, 20, "y"), padded(*repeated, 30, "x")));
  EXPECT_FALSE(python_lists_share_item(padded(other, 30, "y"), padded(*repeated, 20, "x")));
  EXPECT_TRUE(python_lists_share_item(JsonArray{*repeated}, JsonArray{other}));
  EXPECT_FALSE(python_lists_share_item(JsonArray{other}, JsonArray{*repeated}));
}

}  // namespace python_equality_key_test
}  // namespace marnivole
