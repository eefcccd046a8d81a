#include "contracts/where_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"

namespace marnivole {
namespace where_filter_test {

// metadata_filter_matches on {"metadata": {"a": field}, "where": {"a":
// {"$contains": operand}}}, both given as JSON texts.
bool contains(const std::string& field, const std::string& operand) {
  const std::string request =
      R"({"metadata":{"a":)" + field + R"(},"where":{"a":{"$contains":)" + operand + "}}}";
  auto matched = metadata_filter_matches_from_str(request);
  EXPECT_TRUE(matched.has_value()) << request;
  return matched.value_or(false);
}

std::string json_text(const std::string& text) {
  std::string out;
  push_compact_json_string(out, text);
  return out;
}

TEST(WhereFilterContains, SearchesTheOperandTextInAStringField) {
  struct Case {
    std::string field;
    std::string operand;
    bool expected;
  };
  const Case cases[] = {
      {R"("abc")", R"("")", true},
      {R"("")", R"("")", true},
      {R"("")", R"("a")", false},
      {R"("abc")", R"("abc")", true},
      {R"("abc")", R"("abcd")", false},
      {R"("xxabc")", R"("abc")", true},
      {R"("abcxx")", R"("abc")", true},
      {R"("aab")", R"("ab")", true},
      {R"("ababac")", R"("abac")", true},
      {R"("abababa")", R"("abac")", false},
      {R"("ABC")", R"("abc")", false},
      // Non-ASCII text: matches on whole characters.
      {R"("caf\u00e9 au lait")", R"("\u00e9 a")", true},
      {R"("\u00e9")", R"("\u00c3")", false},
      {R"("x\ud83d\ude00y")", R"("\ud83d\ude00")", true},
      // The operand's Python str() text.
      {R"("abc5")", "5", true},
      {R"("a None b")", "null", true},
      {R"("x True")", "true", true},
      {R"("v=1.0")", "1.0", true},
      {R"("v=1")", "1.0", false},
      {R"("[1, 'a']")", R"([1,"a"])", true},
      // Lists hold an equal item; other fields contain nothing.
      {"[1,2]", "2.0", true},
      {"[1,2]", "3", false},
      {"12", "1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains(c.field, c.operand), c.expected) << c.field << " " << c.operand;
}

TEST(WhereFilterContains, LongNeedlesThatAlmostMatch) {
  // A search that compares the needle again at every offset takes
  // quadratic time on these; the answers are those of Python's `in`.
  const std::string text(200000, 'a');
  std::string miss(100000, 'a');
  miss.back() = 'b';
  EXPECT_FALSE(contains(json_text(text), json_text(miss)));
  EXPECT_TRUE(contains(json_text(text + "b"), json_text(miss)));
  EXPECT_TRUE(contains(json_text(text), json_text(text)));

  std::string periodic;
  for (int i = 0; i < 200000; ++i) periodic += i % 7 == 0 ? 'b' : 'a';
  std::string near = periodic.substr(0, 100000);
  near[99990] = 'c';
  EXPECT_FALSE(contains(json_text(periodic), json_text(near)));
  EXPECT_TRUE(contains(json_text(periodic), json_text(periodic.substr(7 * 1000 + 3, 100000))));
}

}  // namespace where_filter_test
}  // namespace marnivole
