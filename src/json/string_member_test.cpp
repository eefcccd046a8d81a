/*
 * Looks up k in a table of small documents through both string_member overloads and
 * string_member_copy, and checks that they agree.
 */
#include "json/string_member.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json_reader.h"

namespace marnivole {
namespace string_member_test {

TEST(StringMember, OnlyAStringMemberOfAnObject) {
  struct Case {
    const char* document;
    const char* found;  // nullptr: none
  };
  const Case cases[] = {
      {R"({"k":"v"})", "v"},
      {R"({"k":""})", ""},
      {R"({"a":1,"k":"v","z":[]})", "v"},
      {R"({"k":1})", nullptr},
      {R"({"k":null})", nullptr},
      {R"({"k":["v"]})", nullptr},
      {R"({"K":"v"})", nullptr},
      {R"(["k","v"])", nullptr},
      {R"("k")", nullptr},
  };
  for (const Case& c : cases) {
    // Kept in a named local because the returned pointers refer into it; every row must parse,
    // since the result is dereferenced unchecked.
    const JsonValue document = *parse_json(c.document);
    const std::string* from_value = string_member(document, "k");
    if (c.found == nullptr) {
      EXPECT_EQ(from_value, nullptr) << c.document;
    } else {
      ASSERT_NE(from_value, nullptr) << c.document;
      EXPECT_EQ(*from_value, c.found);
    }
    if (const JsonObject* object = document.if_object()) {
      // Compares addresses, so both overloads must reach the same stored string.
      EXPECT_EQ(string_member(*object, "k"), from_value) << c.document;
    }
    const std::optional<std::string> copy = string_member_copy(document, "k");
    // An empty string still counts as found: the copy then holds "" rather than none.
    EXPECT_EQ(copy, c.found == nullptr ? std::nullopt : std::optional<std::string>(c.found)) << c.document;
  }
}

}  // namespace string_member_test
}  // namespace marnivole
