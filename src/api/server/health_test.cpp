/*
 * Pins the exact text of the health report and of the reader's errors, down to field order and
 * column numbers. A fixed snapshot goes through health_body, while JSON texts in object and array
 * form go through the two from_str functions, which must refuse bad input with the same message.
 */
#include "api/server/health.h"

#include <gtest/gtest.h>

#include <string>

namespace marnivole {
namespace health_test {

HealthSnapshot defaults() {
  // Filled by position, so the values must follow the field order of HealthSnapshot; two
  // directories swapped here would still compile.
  return HealthSnapshot{"in_memory", ".marnivole", ".marnivole/conversation", ".marnivole/workflow",
                        ".marnivole/wisdom", std::nullopt};
}

TEST(Health, DefaultBodyByteForByte) {
  // The whole text is compared, so a changed default in ImplementationSnapshot, a reordered field
  // or an added space fails here.
  EXPECT_EQ(health_body(defaults(), ImplementationSnapshot{}),
            R"({"ok":true,"backend":"in_memory","persist_directory":".marnivole","conversation_persist_directory":)"
            R"(".marnivole/conversation","workflow_persist_directory":".marnivole/workflow","wisdom_persist_directory":)"
            R"(".marnivole/wisdom","pg_schema_base":null,"implementation":{"mode":"native","contract_version":1,)"
            R"("schema_version":1,"frozen_route_operations":84,"implemented_route_operations":68,)"
            R"("runtime_cutover_ready":false,"server_cutover_ready":false}})");
}

// The five required fields without their braces, so that a test can put a further key before or
// after them. The length counts too: "{" is 1 character, this text 139 and `,"x"` 4, which gives
// the column 144 expected for the unknown field in ReaderErrors.
constexpr const char* kFive =
    R"("backend":"pg","persist_directory":"a","conversation_persist_directory":"b","workflow_persist_directory":"c","wisdom_persist_directory":"d")";

TEST(Health, ResponseFromText) {
  const std::string base = std::string("{\"ok\":true,") + kFive;
  EXPECT_EQ(*health_response_from_str(std::string("{") + kFive + "}"), base + ",\"pg_schema_base\":null}");
  // pg_schema_base is read first and still written last: the order of the output does not follow
  // that of the input.
  EXPECT_EQ(*health_response_from_str(std::string("{\"pg_schema_base\":\"s\",") + kFive + "}"),
            base + ",\"pg_schema_base\":\"s\"}");
  EXPECT_EQ(*health_response_from_str(std::string("{") + kFive + ",\"pg_schema_base\":null}"),
            base + ",\"pg_schema_base\":null}");
  EXPECT_EQ(*health_response_from_str(R"(["pg","a","b","c","d"])"), base + ",\"pg_schema_base\":null}");
  EXPECT_EQ(*health_response_from_str(R"( ["pg","a","b","c","d","s"] )"), base + ",\"pg_schema_base\":\"s\"}");
  // Non-ASCII stays raw; quotes, backslashes and control characters are escaped.
  EXPECT_EQ(*cli_health_from_str(R"(["\u00e9\"\\\n","a","b","c","d"])"), "ok backend=\xC3\xA9\"\\\n");
  // The backend that the CLI form gives with a real quote, backslash and newline must have these
  // three escaped again here, or the answer would not be valid JSON.
  EXPECT_EQ(*health_response_from_str(R"(["\u00e9\"\\\n","a","b","c","d"])"),
            "{\"ok\":true,\"backend\":\"\xC3\xA9\\\"\\\\\\n\",\"persist_directory\":\"a\","
            "\"conversation_persist_directory\":\"b\",\"workflow_persist_directory\":\"c\","
            "\"wisdom_persist_directory\":\"d\",\"pg_schema_base\":null}");
  EXPECT_EQ(*cli_health_from_str(R"(["","a","b","c","d"])"), "ok backend=");
  EXPECT_EQ(*cli_health_from_str(std::string("{") + kFive + "}"), "ok backend=pg");
}

TEST(Health, ReaderErrors) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Columns count from 1 and show how far the reader had come. The second `backend` key ends at
  // column 24, so a duplicate is reported before its value is read; a missing field or a short
  // array is noticed only at the closing brace or bracket (108 and 18).
  const Case cases[] = {
      {std::string("{") + kFive + ",\"x\":1}",
       "unknown field `x`, expected one of `backend`, `persist_directory`, `conversation_persist_directory`, "
       "`workflow_persist_directory`, `wisdom_persist_directory`, `pg_schema_base` at line 1 column 144"},
      {R"({"backend":"a","backend":"b"})", "duplicate field `backend` at line 1 column 24"},
      {R"({"backend":"pg","persist_directory":"a","conversation_persist_directory":"b","wisdom_persist_directory":"d"})",
       "missing field `workflow_persist_directory` at line 1 column 108"},
      {R"({"backend":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"backend":"pg","persist_directory":"a","conversation_persist_directory":"b","workflow_persist_directory":"c","wisdom_persist_directory":"d","pg_schema_base":5})",
       "invalid type: integer `5`, expected a string at line 1 column 159"},
      {R"(["pg","a","b","c"])", "invalid length 4, expected struct HealthSnapshot with 6 elements at line 1 column 18"},
      {R"([])", "invalid length 0, expected struct HealthSnapshot with 6 elements at line 1 column 2"},
      {R"(["pg","a","b","c","d","s","t"])", "trailing characters at line 1 column 27"},
      {"5", "invalid type: integer `5`, expected struct HealthSnapshot at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct HealthSnapshot at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"(["pg","a","b","c","d"] x)", "trailing characters at line 1 column 24"},
  };
  for (const Case& c : cases) {
    auto answer = health_response_from_str(c.text);
    // Ends the test at the first text wrongly accepted, because error() may be called only when
    // there is no value.
    ASSERT_FALSE(answer.has_value()) << c.text;
    EXPECT_EQ(answer.error().to_string(), c.message) << c.text;
    auto cli = cli_health_from_str(c.text);
    ASSERT_FALSE(cli.has_value()) << c.text;
    EXPECT_EQ(cli.error().to_string(), c.message) << c.text;
  }
}

}  // namespace health_test
}  // namespace marnivole
