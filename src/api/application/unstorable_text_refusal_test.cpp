/*
 * Checks which text of a request is blamed when the PostgreSQL store refuses one, and how the
 * marked answer turns into a 422. Most tests are tables: each row gives a body, claims or a path,
 * and field_of builds the request, finds its route and asks for the name of the text. The route
 * matters because captured path segments take their names from it. The last two tests cover the
 * rewriting of whole answers and the wording of the store's own refusals.
 */
#include "api/application/unstorable_text_refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/capabilities/capability_testing.h"
#include "api/routes/router.h"
#include "store/text_parameter_refusal.h"

namespace marnivole {
namespace unstorable_text_refusal_test {

using K = UnstorableText;

// Also used for rows about other kinds of text. That is harmless there, because the mark on the
// answer selects the kind and this wording is not consulted.
constexpr std::string_view kRefusal =
    R"({"code":"MARNIVOLE_STORE_ERROR","message":"PostgreSQL operation failed: text parameter $2 contains a NUL byte"})";
constexpr std::string_view kSubmit = "/api/workflow/runs";
// Default claims, with one short valid text. They cannot be named for a NUL or for bad bytes, and
// they lose to the long texts in the length tests.
constexpr std::string_view kUnit = R"({"sub":"u1"})";

ApiEffectRequest request_of(std::string_view body, std::string_view principal = kUnit,
                            std::string_view path = kSubmit) {
  // The method has to fit the route or the lookup fails. "/api/runs/r/steps" becomes a GET, while
  // "/api/workflow/runs" and the design paths become a POST.
  const std::string_view method = path.starts_with("/api/runs/") && !path.ends_with("/resume") ? "GET" : "POST";
  return testing::effect_request(method, path, principal, body);
}

// The row of the request's path, as the frame finds it.
RouteMatch route_of(const ApiEffectRequest& request) {
  // The lookup gets the path without its query. With no '?' in it, find returns npos and substr
  // keeps the whole path.
  const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
  const RouteLookup lookup = call_router().find_call(request.method, path);
  EXPECT_EQ(lookup.outcome, RouteLookup::Outcome::kFound) << request.path;
  return lookup.match;
}

std::optional<std::string> field_of(K kind, std::string_view body, std::string_view principal = kUnit,
                                    std::string_view path = kSubmit) {
  const ApiEffectRequest request = request_of(body, principal, path);
  return unstorable_text_field(request, route_of(request), kind);
}

// The body is walked level by level. In the second row the top object queues "initial_state" and
// then "run_id"; opening "initial_state" puts "initial_state.a" behind "run_id", so "run_id" is
// reached first and ends the search.
TEST(UnstorableTextRefusalTest, NamesTheShallowestTextHoldingANul) {
  const struct {
    std::string_view body;
    std::string_view principal;
    // Paths carry real NUL bytes, so the rows build them with an explicit length, such as 19 for
    // "/api/runs/r\0x/steps"; without it the string would end at the first NUL.
    std::string path;
    std::optional<std::string> field;
  } cases[] = {
      {R"({"run_id":"r","workflow_id":"w\u0000f"})", kUnit, std::string(kSubmit), "workflow_id"},
      // A deeper text earlier in the body loses to a shallower one after it.
      {R"({"initial_state":{"a":"x\u0000"},"run_id":"r\u0000"})", kUnit, std::string(kSubmit), "run_id"},
      {R"({"args":{"run_id":"r","workflow_id":"\u0000"}})", kUnit, std::string(kSubmit), "args.workflow_id"},
      {R"({"nodes":[{"id":"a"},{"id":"b\u0000"}]})", kUnit, std::string(kSubmit), "nodes[1].id"},
      {R"({"initial_state":{"k\u0000":1}})", kUnit, std::string(kSubmit), "a key of initial_state"},
      {R"({"k\u0000":1})", kUnit, std::string(kSubmit), "a key of the body"},
      {R"("\u0000")", kUnit, std::string(kSubmit), "the body"},
      // Not in the body: a segment of the path (an MCP tool's argument
      // arrives there as it was given), a query value, the caller's claims.
      {"", kUnit, std::string("/api/runs/r\0x/steps", 19), "run_id"},
      {R"({"suspended_node_id":"n"})", kUnit, std::string("/api/workflow/runs/r\0/resume", 28), "run_id"},
      {"", kUnit, std::string("/api/runs/r/events/poll?limit=1&after_seq=\0", 43), "after_seq"},
      {R"({"claimed_by":"w"})", R"({"sub":"w\u0000"})", std::string(kSubmit), "token claim sub"},
      {"", R"({"sub":"u1","ns":["a","\u0000"]})", std::string(kSubmit), "token claim ns[1]"},
      // The body comes first, the claims last.
      {R"({"x":"\u0000"})", R"({"sub":"\u0000"})", std::string("/api/runs/\0", 11), "x"},
      {"", R"({"sub":"\u0000"})", std::string("/api/runs/\0", 11), "run_id"},
      // An escaped backslash before u0000 is no NUL; a body that is not JSON
      // has no field.
      {R"({"run_id":"\\u0000"})", kUnit, std::string(kSubmit), std::nullopt},
      {R"({"run_id":"\u0000")", kUnit, std::string(kSubmit), std::nullopt},
      {R"({"run_id":"r"})", kUnit, std::string(kSubmit), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field_of(K::kNul, c.body, c.principal, c.path), c.field) << c.body << " " << c.principal;
  }
}

// The bodies are empty, so the paths decide. The first literal is split so that "b" is not read as
// part of the hex escape. The bytes ED A0 80 would encode a surrogate, which UTF-8 forbids,
// whereas C3 A9 is a valid two-byte character. In the query row the first pair is skipped because
// of its key, although its value is bad as well, and "inbox_id" is named.
TEST(UnstorableTextRefusalTest, NamesTheFirstTextThatIsNotUtf8) {
  const struct {
    std::string path;
    std::optional<std::string> field;
  } cases[] = {
      {"/api/runs/a\xff" "b", "run_id"},
      {"/api/workflow/design/w\xed\xa0\x80/nodes", "workflow_id"},
      // A query key that is not plain text is none a route reads.
      {"/api/workflow/messages/repair-orphans?\xff=\xff&limit=5&inbox_id=a\xc0", "inbox_id"},
      {"/api/runs/r/steps?x=\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(field_of(K::kNotUtf8, "", kUnit, c.path), c.field) << c.path;
}

TEST(UnstorableTextRefusalTest, NamesTheLongestTextForAValuePastALimit) {
  const std::string id(3000, 'i');
  // One byte longer than id, so in the row that has both, the path segment (3001) replaces the
  // label (3000) found before it in the body.
  const std::string segment(3001, 's');
  const struct {
    std::string body;
    std::string principal;
    std::string path;
    std::optional<std::string> field;
  } cases[] = {
      {R"({"workflow_id":"w","run_id":")" + id + R"("})", std::string(kUnit), std::string(kSubmit), "run_id"},
      // The first of equals; member names count.
      {R"({"a":")" + id + R"(","initial_state":{")" + id + R"(":1}})", std::string(kUnit), std::string(kSubmit), "a"},
      {R"({"initial_state":{")" + id + R"(x":1}})", std::string(kUnit), std::string(kSubmit), "a key of initial_state"},
      {R"({"label":")" + id + R"("})", std::string(kUnit), "/api/workflow/design/" + segment + "/nodes", "workflow_id"},
      {"", std::string(kUnit), "/api/workflow/messages/repair-orphans?inbox_id=" + segment, "inbox_id"},
      {"", R"({"sub":")" + id + R"("})", "/api/runs/r", "token claim sub"},
      // No text at all: nothing to name.
      {"", "{}", std::string(kSubmit), std::nullopt},
  };
  // A length search has no early end: each text is compared with the longest so far and must be
  // strictly longer to replace it. That is why "a" keeps its place against a member name of the
  // same 3000 bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(field_of(K::kTooLong, c.body, c.principal, c.path), c.field) << c.path;
  }
  // With no kind given there is nothing to search for, even though this body does hold a NUL.
  EXPECT_EQ(field_of(K::kNone, R"({"run_id":"\u0000"})"), std::nullopt);
}

TEST(UnstorableTextRefusalTest, OnlyTheStoresRefusalOfARequestTextBecomesTheClientsError) {
  // The raw string needs its own delimiter: the message ends in a parenthesis followed by a quote,
  // which would close a plain R"( literal.
  const std::string refused =
      R"x({"code":"MARNIVOLE_INVALID_REQUEST","message":"workflow_id must not contain U+0000 (a PostgreSQL text cannot hold it)"})x";
  const std::string with_nul = R"({"run_id":"r","workflow_id":"w\u0000f"})";
  // The value of run_id is by far the longest text here, and its 2800 bytes are the number the
  // expected message quotes.
  const std::string long_id = R"({"run_id":")" + std::string(2800, 'r') + R"(","workflow_id":"w"})";
  const auto answer_of = [](std::uint16_t status, std::string_view body, K marked) {
    return ApiEffectResponse{
        .content_type = "application/json", .body = std::string(body), .status = status, .refused_text = marked};
  };
  // A route may word a store failure as its own 409. The mark turns it into the same 422 as the
  // plain 500.
  const std::string_view conflict =
      R"({"code":"MARNIVOLE_SERVICE_DECLARATION_CONFLICT","message":"PostgreSQL operation failed: text parameter $11 contains a NUL byte"})";
  const struct {
    std::string_view name;
    std::string body;
    std::string path;
    ApiEffectResponse answer;
    std::uint16_t status;
    std::string expected_body;  // empty: the answer unchanged
  } cases[] = {
      {"a store error", with_nul, std::string(kSubmit), answer_of(500, kRefusal, K::kNul), 422, refused},
      {"a route's conflict", with_nul, std::string(kSubmit), answer_of(409, conflict, K::kNul), 422, refused},
      {"no NUL in the request", R"({"run_id":"r"})", std::string(kSubmit), answer_of(500, kRefusal, K::kNul), 500,
       ""},
      {"bytes that are not UTF-8", "", "/api/runs/r\xff", answer_of(500, kRefusal, K::kNotUtf8), 422,
       R"x({"code":"MARNIVOLE_INVALID_REQUEST","message":"run_id must be UTF-8 (a PostgreSQL text cannot hold other bytes)"})x"},
      {"a value past a limit", long_id, std::string(kSubmit), answer_of(500, kRefusal, K::kTooLong), 422,
       R"x({"code":"MARNIVOLE_INVALID_REQUEST","message":"run_id is too long for the PostgreSQL store (2800 bytes)"})x"},
      // The kind decides, not the words: an unmarked answer stays as it is.
      {"the refusal's words, unmarked", with_nul, std::string(kSubmit), answer_of(500, kRefusal, K::kNone), 500, ""},
      {"another store error", with_nul, std::string(kSubmit),
       answer_of(500, R"({"code":"MARNIVOLE_STORE_ERROR","message":"PostgreSQL operation failed: timeout"})", K::kNone),
       500, ""},
  };
  for (const auto& c : cases) {
    const ApiEffectRequest request = request_of(c.body, kUnit, c.path);
    // c.answer is copied into the call, so its body is still intact for the comparison below.
    const ApiEffectResponse answer = refuse_unstorable_text(request, route_of(request), c.answer);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.expected_body.empty() ? c.answer.body : c.expected_body) << c.name;
  }
}

// The number passed in appears after the dollar sign. The first text is the one quoted in
// kRefusal, which ties that handwritten body to the store's wording.
TEST(UnstorableTextRefusalTest, TheStoreWordsItsRefusals) {
  EXPECT_EQ(nul_text_parameter_refusal(2), "text parameter $2 contains a NUL byte");
  EXPECT_EQ(invalid_text_parameter_refusal(3), "text parameter $3 is not valid UTF-8");
}

}  // namespace unstorable_text_refusal_test
}  // namespace marnivole
