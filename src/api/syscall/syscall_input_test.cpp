/*
 * Checks syscall_input from both sides: bodies that read, and bodies that are refused. Each test
 * walks a table, sends every body through post and passes "resume" as the operation name.
 */
#include "api/syscall/syscall_input.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/capabilities/capability_testing.h"
#include "json/json_writer.h"

namespace marnivole {
namespace syscall_input_test {

ApiEffectRequest post(std::string_view body) {
  return testing::effect_request("POST", "/api/syscall/v1/resume", "{}", body);
}

TEST(SyscallInputTest, Reads) {
  // The second row covers three rules at once: "  v2 " is trimmed to "v2", the body's op is
  // ignored, and args keeps "b" before "a".
  const struct {
    std::string_view body;
    std::string_view version;
    std::string_view args;
  } cases[] = {
      {"{}", "v1", "{}"},
      {R"({"version":"  v2 ","op":"other","args":{"b":1,"a":[2]}})", "v2", R"({"b":1,"a":[2]})"},
      {R"({"version":"   "})", "v1", "{}"},
      {R"({"extra":{"x":null},"version":"v3"})", "v3", "{}"},
      {R"(["v4"])", "v4", "{}"},
      {R"(["v5","x",{"k":true}])", "v5", R"({"k":true})"},
      {"[]", "v1", "{}"},
      {" \n{} ", "v1", "{}"},
  };
  for (const auto& c : cases) {
    std::expected<SyscallInput, ApiEffectResponse> input = syscall_input(post(c.body), "resume");
    // The streamed input.error() is evaluated only when the assertion fails, so a successful read
    // never touches it. The assertion also ends the test before input is dereferenced without a
    // value.
    ASSERT_TRUE(input) << c.body << " " << input.error().body;
    EXPECT_EQ(input->version, c.version) << c.body;
    EXPECT_EQ(input->op, "resume") << c.body;
    EXPECT_EQ(compact_json(JsonValue(input->args)), c.args) << c.body;
  }
}

TEST(SyscallInputTest, Refusals) {
  // An empty message leaves the text unchecked, so that row fixes only status and code. In the
  // repeated key row, column 17 is the closing quote of the second "args".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected struct SyscallInput at line 1 column 1"},
      {R"({"args":{},"args":{}})", "duplicate field `args` at line 1 column 17"},
      {R"({"version":null})", ""},
      {R"({"op":1})", ""},
      {R"({"args":null})", ""},
      {R"({"args":[]})", ""},
      {R"(["v1","op",{},4])", ""},
      {R"({} x)", ""},
  };
  for (const auto& [body, message] : cases) {
    std::expected<SyscallInput, ApiEffectResponse> input = syscall_input(post(body), "resume");
    ASSERT_FALSE(input) << body;
    EXPECT_EQ(input.error().status, 422) << body;
    const JsonValue answer = testing::json(input.error().body);
    EXPECT_EQ(answer.find("code")->as_string(), "MARNIVOLE_INVALID_REQUEST");
    if (!message.empty()) {
      EXPECT_EQ(answer.find("message")->as_string(), message) << body;
    }
  }
}

}  // namespace syscall_input_test
}  // namespace marnivole
