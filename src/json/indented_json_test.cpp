/*
 * Parses each input and compares its indented form with the exact expected text, covering scalars,
 * empty and nested containers, and key order.
 */
#include "json/indented_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json_reader.h"

namespace marnivole {
namespace indented_json_test {

TEST(SortedIndentedJson, Form) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"(1)", "1"},
      {R"("a\u00e9\n")", "\"a\xC3\xA9\\n\""},
      {R"({})", "{}"},
      {R"([])", "[]"},
      {R"([1,{}])", "[\n  1,\n  {}\n]"},
      // Keys in byte order at every level, however they were written.
      {R"({"b":[1,{}],"a":{"d":[],"c":"\u00e9\n"}})",
       "{\n  \"a\": {\n    \"c\": \"\xC3\xA9\\n\",\n    \"d\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}"},
      {R"({"b":1,"B":2,"ab":3,"a":4})", "{\n  \"B\": 2,\n  \"a\": 4,\n  \"ab\": 3,\n  \"b\": 1\n}"},
      {R"({"\u00e9":1,"z":2})", "{\n  \"z\": 2,\n  \"\xC3\xA9\": 1\n}"},
      {R"([[[]],{"k":null}])", "[\n  [\n    []\n  ],\n  {\n    \"k\": null\n  }\n]"},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.input);
    // Stops the test on a parse failure, since *value below needs a parsed value.
    ASSERT_TRUE(value.has_value()) << c.input;
    EXPECT_EQ(sorted_indented_json(*value), c.expected) << c.input;
  }
}

}  // namespace indented_json_test
}  // namespace marnivole
