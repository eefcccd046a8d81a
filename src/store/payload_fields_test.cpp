#include "store/payload_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_writer.h"

namespace marnivole {
namespace payload_fields_test {

std::string shown(const std::optional<JsonValue>& value) { return value ? compact_json(*value) : "-"; }

PayloadField any(std::vector<std::string> path) { return {std::move(path), PayloadFieldKind::kAny}; }
PayloadField integer(std::vector<std::string> path) { return {std::move(path), PayloadFieldKind::kInteger}; }

// The value of one field as the JSON reader reads the whole payload; the
// stores answer the same from the member texts they extract.
TEST(PayloadFieldsTest, ValuesAsTheReaderReadsThePayload) {
  struct Case {
    std::string payload;
    PayloadField field;
    std::string value;
  };
  const Case cases[] = {
      {R"({"a":1})", any({"a"}), "1"},
      {R"({"a":null})", any({"a"}), "null"},
      {R"({"a":null})", integer({"a"}), "-"},
      {R"({"a":{"b":[1]}})", any({"a", "b"}), "[1]"},
      {R"({"a":"x"})", any({"a", "b"}), "-"},
      {R"([{"a":1}])", any({"a"}), "-"},
      {R"("a")", any({"a"}), "-"},
      {"not json", any({"a"}), "-"},
      // A repeated key counts with its last value, at every step.
      {R"({"a":{"b":2},"a":{"c":3}})", any({"a", "b"}), "-"},
      {R"({"a":{"b":2,"b":4}})", any({"a", "b"}), "4"},
      // Integers only: no fraction, no exponent, not -0, within 64 bits.
      {R"({"a":-9223372036854775808})", integer({"a"}), "-9223372036854775808"},
      {R"({"a":18446744073709551615})", integer({"a"}), "18446744073709551615"},
      {R"({"a":18446744073709551616})", integer({"a"}), "-"},
      {R"({"a":-0})", integer({"a"}), "-"},
      {R"({"a":1.0})", integer({"a"}), "-"},
      {R"({"a":1e2})", integer({"a"}), "-"},
      {R"({"a":"1"})", integer({"a"}), "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(payload_field_values(c.payload, {}, {c.field})[0]), c.value) << c.payload;
  }
}

TEST(PayloadFieldsTest, MemberTextsOrTheWholePayload) {
  const std::vector<PayloadField> fields = {any({"a"}), integer({"b"}), any({"c"})};
  auto values = [&](std::optional<std::string_view> whole, std::vector<std::optional<std::string_view>> texts) {
    std::string out;
    for (const auto& value : payload_field_values(whole, texts, fields)) out += shown(value) + " ";
    return out;
  };
  EXPECT_EQ(values(std::nullopt, {R"({ "x" : 1 })", "7", std::nullopt}), R"({"x":1} 7 - )");
  EXPECT_EQ(values(std::nullopt, {"null", "7.5", "unreadable"}), "null - - ");
  EXPECT_EQ(values(std::nullopt, {}), "- - - ");
  // The whole payload, when given, is what the values come from.
  EXPECT_EQ(values(R"({"a":1,"b":2,"b":3})", {"9", "9", "9"}), "1 3 - ");
  EXPECT_EQ(values("not json", {"9", "9", "9"}), "- - - ");
}

TEST(PayloadFieldsTest, KeysArePlainNames) {
  EXPECT_TRUE(payload_field_keys_plain({}));
  EXPECT_TRUE(payload_field_keys_plain({any({"usage", "total_tokens"}), any({"_a1"})}));
  for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{
           {}, {""}, {"1a"}, {"a-b"}, {"a.b"}, {"a\"b"}, {"usage", "0"}, {"\xc3\xa9"}}) {
    EXPECT_FALSE(payload_field_keys_plain({any({"ok"}), any(path)})) << ::testing::PrintToString(path);
  }
}

}  // namespace payload_fields_test
}  // namespace marnivole
