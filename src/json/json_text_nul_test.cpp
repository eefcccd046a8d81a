#include "json/json_text_nul.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"

namespace marnivole {
namespace json_text_nul_test {

// U+0000 in a string or a member name at any depth, and nothing for the same
// characters after an escaped backslash.
TEST(JsonTextNul, OnlyTheEscapeOfUPlus0000) {
  const struct {
    const char* text;
    bool nul;
  } cases[] = {
      {R"({"a":"b"})", false},
      {R"({"a":"\u0000"})", true},
      {R"({"a\u0000":1})", true},
      {R"([[{"x":["a","b\u0000c"]}]])", true},
      {R"("\u00000")", true},               // U+0000, then "0"
      {R"("\\u0000")", false},              // a backslash, then "u0000"
      {R"("\\\u0000")", true},              // a backslash, then U+0000
      {R"("\\\\u0000")", false},            // two backslashes, then "u0000"
      {R"("\u0001\u0100\u1000")", false},
      {R"("\"u0000")", false},
      {R"("\n\t\/u0000")", false},
      {R"("\\")", false},
      {R"("u0000")", false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(parse_json(c.text).has_value()) << c.text;  // a text the reader accepts
    EXPECT_EQ(json_text_holds_nul(c.text), c.nul) << c.text;
  }
}

}  // namespace json_text_nul_test
}  // namespace marnivole
