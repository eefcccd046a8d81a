/*
 * Runs read_object_members over small texts with callbacks that read a value, decline it or fail.
 * The first test turns each outcome into one string, so kept members, skipped values and errors
 * compare in a single table; the second checks that a callback's error stops the loop.
 */
#include "json/json_object_members.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "json/json_writer.h"

namespace marnivole {
namespace json_object_members_test {

// The members of `text` whose keys are in `wanted`, as "key=value;" in the
// order read, with what read_object_members answered; "error: ..." on an
// error.
std::string kept(std::string_view text, const std::set<std::string, std::less<>>& wanted) {
  JsonReader reader(text);
  std::string out;
  auto read = read_object_members(reader, [&](std::string_view key) -> std::expected<bool, JsonError> {
    // Answering false without touching the reader leaves the value for read_object_members to
    // skip.
    if (!wanted.contains(key)) return false;
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    out += std::string(key) + "=" + compact_json(*value) + ";";
    return true;
  });
  // An error drops the members gathered so far: {"a":1 "c":2} reads a=1 first, yet gives only the
  // error text.
  if (!read) return "error: " + read.error().display();
  // The read ends just after the value, so text behind it, such as the x in {"a":1} x, shows up
  // only here.
  if (auto finished = reader.finish(); !finished) return "error after: " + finished.error().display();
  return out + (*read ? " object" : " not an object");
}

TEST(JsonObjectMembersTest, KeepsWhatItIsAskedForAndChecksTheRest) {
  const std::set<std::string, std::less<>> wanted = {"a", "c"};
  struct Case {
    std::string_view text;
    std::string expected;
  };
  // The "a" nested inside "b" is not reported, as "b" is skipped whole, but the bad [1,}] in a
  // skipped "b" still fails.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"x":[1,{"a":2}]},"c":"t"})", R"(a=1;c="t"; object)"},
      {R"( { } )", " object"},
      {R"({"a":1,"a":[2]})", "a=1;a=[2]; object"},  // each time it stands
      {R"([{"a":1}])", " not an object"},
      {R"("a")", " not an object"},
      {R"({"b":[1,}],"a":1})", "error: " + std::string(json_reason::kExpectedValue)},
      {R"({"a":1 "c":2})", "error: " + std::string(json_reason::kExpectedObjectCommaOrEnd)},
      {R"({"a":1} x)", "error after: " + std::string(json_reason::kTrailingCharacters)},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(c.text, wanted), c.expected) << c.text;
}

TEST(JsonObjectMembersTest, AnErrorOfTheCallerEndsTheRead) {
  JsonReader reader(R"({"a":1,"b":2})");
  std::vector<std::string> seen;
  const JsonError refused = JsonError::MissingField{"x"};
  auto read = read_object_members(reader, [&](std::string_view key) -> std::expected<bool, JsonError> {
    seen.emplace_back(key);
    return std::unexpected(refused);
  });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), refused);
  // "b" is missing because the error returned for "a" ended the read before the next key.
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

}  // namespace json_object_members_test
}  // namespace marnivole
