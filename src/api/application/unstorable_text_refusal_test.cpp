#include "api/application/nul_text_refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/capabilities/capability_testing.h"
#include "store/text_parameter_refusal.h"

namespace marnivole {
namespace nul_text_refusal_test {

constexpr std::string_view kRefusal =
    R"({"code":"MARNIVOLE_STORE_ERROR","message":"PostgreSQL operation failed: text parameter $2 contains a NUL byte"})";

ApiEffectRequest request_of(std::string_view body, std::string_view principal = R"({"sub":"u1"})") {
  return testing::effect_request("POST", "/api/workflow/runs", principal, body);
}

TEST(NulTextRefusalTest, NamesTheShallowestTextHoldingANul) {
  const struct {
    std::string_view body;
    std::string_view principal;
    std::optional<std::string> field;
  } cases[] = {
      {R"({"run_id":"r","workflow_id":"w\u0000f"})", R"({"sub":"u1"})", "workflow_id"},
      // A deeper text earlier in the body loses to a shallower one after it.
      {R"({"initial_state":{"a":"x\u0000"},"run_id":"r\u0000"})", R"({"sub":"u1"})", "run_id"},
      {R"({"args":{"run_id":"r","workflow_id":"\u0000"}})", R"({"sub":"u1"})", "args.workflow_id"},
      {R"({"nodes":[{"id":"a"},{"id":"b\u0000"}]})", R"({"sub":"u1"})", "nodes[1].id"},
      {R"({"initial_state":{"k\u0000":1}})", R"({"sub":"u1"})", "a key of initial_state"},
      {R"({"k\u0000":1})", R"({"sub":"u1"})", "a key of the body"},
      {R"("\u0000")", R"({"sub":"u1"})", "the body"},
      // Not in the body: the caller's claims.
      {R"({"claimed_by":"w"})", R"({"sub":"w\u0000"})", "token claim sub"},
      {"", R"({"sub":"u1","ns":["a","\u0000"]})", "token claim ns[1]"},
      // An escaped backslash before u0000 is no NUL; a body that is not JSON
      // has no field.
      {R"({"run_id":"\\u0000"})", R"({"sub":"u1"})", std::nullopt},
      {R"({"run_id":"\u0000")", R"({"sub":"u1"})", std::nullopt},
      {R"({"run_id":"r"})", R"({"sub":"u1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nul_text_field(request_of(c.body, c.principal)), c.field) << c.body << " " << c.principal;
  }
}

TEST(NulTextRefusalTest, OnlyTheStoresRefusalOfARequestTextBecomesTheClientsError) {
  const std::string refused =
      R"x({"code":"MARNIVOLE_INVALID_REQUEST","message":"workflow_id must not contain U+0000 (a PostgreSQL text cannot hold it)"})x";
  const std::string with_nul = R"({"run_id":"r","workflow_id":"w\u0000f"})";
  const auto answer_of = [](std::uint16_t status, std::string_view body, bool marked) {
    return ApiEffectResponse{
        .content_type = "application/json", .body = std::string(body), .status = status, .refused_nul_text = marked};
  };
  const std::string_view conflict =
      R"({"code":"MARNIVOLE_SERVICE_DECLARATION_CONFLICT","message":"PostgreSQL operation failed: text parameter $11 contains a NUL byte"})";
  const struct {
    std::string_view name;
    std::string body;
    ApiEffectResponse answer;
    std::uint16_t status;
    std::string expected_body;  // empty: the answer unchanged
  } cases[] = {
      {"a store error", with_nul, answer_of(500, kRefusal, true), 422, refused},
      {"a route's conflict", with_nul, answer_of(409, conflict, true), 422, refused},
      {"no NUL in the request", R"({"run_id":"r"})", answer_of(500, kRefusal, true), 500, ""},
      // The kind decides, not the words: an unmarked answer stays as it is.
      {"the refusal's words, unmarked", with_nul, answer_of(500, kRefusal, false), 500, ""},
      {"another store error", with_nul,
       answer_of(500, R"({"code":"MARNIVOLE_STORE_ERROR","message":"PostgreSQL operation failed: timeout"})", false),
       500, ""},
  };
  for (const auto& c : cases) {
    const ApiEffectResponse answer = refuse_nul_text(request_of(c.body), c.answer);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.expected_body.empty() ? c.answer.body : c.expected_body) << c.name;
  }
}

TEST(NulTextRefusalTest, TheStoreWordsItsRefusal) {
  EXPECT_EQ(nul_text_parameter_refusal(2), "text parameter $2 contains a NUL byte");
}

}  // namespace nul_text_refusal_test
}  // namespace marnivole
