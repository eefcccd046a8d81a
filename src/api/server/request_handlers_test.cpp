/*
 * Checks the effect path, the effect answer and the route handlers by calling them directly. The
 * handler tests build a ServerState around a chosen service with state_with, make a request with
 * request, and reduce the outcome to one HttpAnswer with run, whether it was finished or handed
 * back. RecordingService counts its calls and echoes what it was given, so a test can tell both
 * whether the service was reached and what reached it.
 */
#include "api/server/request_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "json/json_writer.h"

namespace marnivole {
namespace request_handlers_test {

// The rows whose path stays unchanged cover text that is no number, an empty value, a space inside
// or in front, a sign alone, a number over the 64-bit maximum, a missing header, and targets that
// already hold "after_seq=" or do not end in "/events".
TEST(EffectPath, ResumeSuffix) {
  struct Case {
    const char* target;
    const char* last_event_id;  // nullptr: no header
    const char* path;
  };
  const Case cases[] = {
      {"/api/runs/r1/events", "42", "/api/runs/r1/events?after_seq=42"},
      {"/api/runs/r1/events", "+42", "/api/runs/r1/events?after_seq=+42"},
      {"/api/runs/r1/events", "-3", "/api/runs/r1/events?after_seq=-3"},
      {"/api/runs/r1/events", "007", "/api/runs/r1/events?after_seq=007"},
      {"/api/runs/r1/events", "9223372036854775807", "/api/runs/r1/events?after_seq=9223372036854775807"},
      {"/api/runs/r1/events", "abc", "/api/runs/r1/events"},
      {"/api/runs/r1/events", "", "/api/runs/r1/events"},
      {"/api/runs/r1/events", "4 2", "/api/runs/r1/events"},
      {"/api/runs/r1/events", "+", "/api/runs/r1/events"},
      {"/api/runs/r1/events", "12345678901234567890", "/api/runs/r1/events"},
      {"/api/runs/r1/events", " 4", "/api/runs/r1/events"},
      {"/api/runs/r1/events", nullptr, "/api/runs/r1/events"},
      {"/api/runs/r1/events?after_seq=5", "9", "/api/runs/r1/events?after_seq=5"},
      {"/api/runs/r1/events?limit=3", "9", "/api/runs/r1/events?limit=3"},
      {"/api/runs/r1/events?x=/events", "9", "/api/runs/r1/events?x=/events?after_seq=9"},
      {"/api/runs/r1/events?after_seq=1/events", "9", "/api/runs/r1/events?after_seq=1/events"},
      {"/api/runs/r1", "9", "/api/runs/r1"},
      {"/events", "1", "/events?after_seq=1"},
  };
  for (const Case& c : cases) {
    HeaderList headers;
    // A null value sends no header at all, unlike the row with "", where the header is present but
    // empty. The two spellings of the name also show that the lookup ignores case.
    if (c.last_event_id != nullptr) {
      headers.add("Other", "1");
      headers.add("Last-Event-ID", c.last_event_id);
      headers.add("last-event-id", "77");  // only the first counts
    }
    EXPECT_EQ(effect_path(c.target, headers), c.path) << c.target << " " << (c.last_event_id ? c.last_event_id : "-");
  }
}

// The statuses lie on both sides of each bound: 99 and 100, 999 and 1000. A replaced status keeps
// the body and type, whereas an invalid type replaces all three.
TEST(EffectAnswer, StatusAndContentType) {
  struct Case {
    std::uint16_t status;
    std::uint16_t answered;
  };
  for (const Case c : {Case{42, 500}, Case{99, 500}, Case{1000, 500}, Case{0, 500}, Case{100, 100}, Case{999, 999},
                       Case{200, 200}, Case{501, 501}}) {
    const HttpAnswer answer = effect_answer(ApiEffectResponse{"application/x", "body", c.status});
    EXPECT_EQ(answer.status, c.answered) << c.status;
    EXPECT_EQ(answer.body, "body");
    EXPECT_EQ(answer.content_type, "application/x");
  }
  // The explicit length 3 keeps the NUL inside the last string; built from the bare literal it
  // would end after "a" and be a valid type.
  const std::string invalid_types[] = {"text/html\r\nx-injected: 1", "a\nb", "a\x7f", std::string("a\0b", 3)};
  for (const std::string& invalid : invalid_types) {
    const HttpAnswer answer = effect_answer(ApiEffectResponse{invalid, "body", 200});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_NE(answer.body, "body");
  }
  // A tab and bytes above 0x7F are allowed within a content type, unlike the control characters
  // above.
  EXPECT_EQ(effect_answer(ApiEffectResponse{"a\tb \xC3\xA9", "", 200}).status, 200);
}

// Records the request it receives and answers with a JSON echo of it.
class RecordingService final : public ApplicationService {
 public:
  ApiEffectResponse execute(const RouteMatch&, ApiEffectRequest request) override {
    calls.fetch_add(1);
    // Kept raw beside the echo, because the answer's text is made well-formed and could not show
    // whether the bytes arrived unaltered.
    last_body = request.body;
    JsonObject echo;
    echo.insert_or_assign("method", JsonValue(request.method));
    echo.insert_or_assign("path", JsonValue(request.path));
    echo.insert_or_assign("body", JsonValue(request.body));
    echo.insert_or_assign("principal", std::move(request.principal));
    echo.insert_or_assign("contract_version", JsonValue(request.contract_version));
    echo.insert_or_assign("from_roles_header", JsonValue(request.principal_from_roles_header));
    // 207 differs from the refusal and error statuses expected in these tests, so it marks an
    // answer that the service itself gave.
    return json_effect(207, JsonValue(std::move(echo)));
  }
  std::atomic<int> calls{0};
  std::string last_body;  // read once the call is answered
};

// With trust set, the roles header that request adds can satisfy required_roles. An empty role
// list lets a request without any roles through.
std::unique_ptr<ServerState> state_with(std::shared_ptr<ApplicationService> service,
                                        std::vector<std::string> required_roles, bool trust) {
  ApiState api;
  api.required_roles = std::move(required_roles);
  api.auth.trust_roles_header = trust;
  return std::move(*router_with_application(std::move(api), std::move(service)));
}

// A handed-back call runs here on the test's own thread, so its effects are complete on return.
// The outcome is taken by value because running the call uses up the effect it holds.
HttpAnswer run(HandlerOutcome outcome) {
  if (auto* answer = std::get_if<HttpAnswer>(&outcome)) return std::move(*answer);
  return std::get<BlockingCall>(outcome)();
}

// Passing nullopt as the body plays the request over the size limit; nullopt as roles leaves the
// header out.
HttpRequest request(std::string method, std::string target, std::optional<std::string> body,
                    std::optional<std::string> roles = std::nullopt) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (roles) r.headers.add("X-Marnivole-Roles", *roles);
  r.body = std::move(body);
  return r;
}

// One state serves three requests: without a body, without roles, and with both. The call count is
// 0 after the two refusals and 1 at the end, so neither refused request reached the service.
TEST(EffectHandler, PassesTheRequestThroughTheGate) {
  auto service = std::make_shared<RecordingService>();
  auto state = state_with(service, {"rw"}, /*trust=*/true);

  // The size limit comes before the gate, the gate before the service.
  EXPECT_EQ(run(handle_request(*state, RouteHandler::kEffect, request("POST", "/x", std::nullopt))).status, 413);
  const HttpAnswer refused = run(handle_request(*state, RouteHandler::kEffect, request("POST", "/x", "not json")));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body_text(), R"({"code":"MARNIVOLE_AUTH_FORBIDDEN","message":"required role missing"})");
  EXPECT_EQ(service->calls.load(), 0);

  // The escape, the plus sign and the query must arrive undecoded in the path. The spaces around
  // the role names are trimmed, so " ro , rw " yields "ro" and "rw" and meets the required role.
  const HttpAnswer passed = run(handle_request(
      *state, RouteHandler::kEffect, request("DELETE", "/a/b%20c?q=1+2", std::string("\xFF\x00x", 3), " ro , rw ")));
  EXPECT_EQ(passed.status, 207);
  // The body reaches the service as received; the service's echo of its
  // raw byte is answered with U+FFFD in its place.
  EXPECT_EQ(service->last_body, std::string("\xFF\x00x", 3));
  // Of the three body bytes, 0xFF comes back as the three bytes of U+FFFD, the NUL as a JSON
  // escape, and "x" as itself.
  EXPECT_EQ(passed.body_text(),
            "{\"method\":\"DELETE\",\"path\":\"/a/b%20c?q=1+2\",\"body\":\"\xEF\xBF\xBD\\u0000x\","
            "\"principal\":{\"sub\":\"anonymous\",\"role\":\"rw\",\"roles\":[\"ro\",\"rw\"],\"ns\":\"workflow\"},"
            "\"contract_version\":1,\"from_roles_header\":true}");
  EXPECT_EQ(service->calls.load(), 1);
}

// The recording service, run by the frame on the I/O thread; or one whose
// call throws.
class InlineService final : public ApplicationService {
 public:
  explicit InlineService(bool throws) : throws_(throws) {}
  ApiEffectResponse execute(const RouteMatch&, ApiEffectRequest request) override {
    if (throws_) throw std::runtime_error("service failure");
    return recording.execute(RouteMatch{}, std::move(request));
  }
  // This answer makes the frame call execute inside handle_request instead of handing back a
  // BlockingCall.
  bool executes_on_io_thread() const noexcept override { return true; }
  RecordingService recording;

 private:
  bool throws_;
};

// The call count read straight after handle_request tells the two ways apart: 0 for the pooled
// service, whose call waits for run, and 1 for the inline one.
TEST(EffectHandler, AServiceOnTheIoThreadIsAnsweredAtOnceAndOthersAreHandedBack) {
  auto pooled = std::make_shared<RecordingService>();
  auto pooled_state = state_with(pooled, {}, false);
  HandlerOutcome handed_back = handle_request(*pooled_state, RouteHandler::kEffect, request("POST", "/x", "{}"));
  ASSERT_TRUE(std::holds_alternative<BlockingCall>(handed_back));
  EXPECT_EQ(pooled->calls.load(), 0);
  EXPECT_EQ(run(std::move(handed_back)).status, 207);

  auto inline_service = std::make_shared<InlineService>(false);
  auto inline_state = state_with(inline_service, {}, false);
  HandlerOutcome answered = handle_request(*inline_state, RouteHandler::kEffect, request("POST", "/x", "{}"));
  // ASSERT ends the test here on a mismatch; the std::get below would otherwise throw on the wrong
  // alternative.
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(answered));
  EXPECT_EQ(inline_service->recording.calls.load(), 1);
  EXPECT_EQ(std::get<HttpAnswer>(answered).status, 207);

  // An exception of the service is the 500 answer, as on the blocking pool,
  // never an escape into the I/O thread's loop.
  auto throwing_state = state_with(std::make_shared<InlineService>(true), {}, false);
  HandlerOutcome failed = handle_request(*throwing_state, RouteHandler::kEffect, request("POST", "/x", "{}"));
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(failed));
  EXPECT_EQ(std::get<HttpAnswer>(failed).status, 500);
}

// The empty body still counts as present, so the request passes the size check and reaches the
// service. The 501 body names the method and the full target with its query.
TEST(EffectHandler, UnavailableServiceAnswers501) {
  auto state = state_with(std::make_shared<UnavailableApplicationService>(), {}, false);
  const HttpAnswer answer =
      run(handle_request(*state, RouteHandler::kEffect, request("POST", "/api/graph/upsert?x=1", "")));
  EXPECT_EQ(answer.status, 501);
  EXPECT_EQ(answer.body_text(),
            R"({"code":"MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER","message":"Native application capability is not cut over",)"
            R"("method":"POST","path":"/api/graph/upsert?x=1","contract_version":1})");
}

// The state requires "admin" and the request brings no roles, a combination that the effect route
// refuses with 403.
TEST(HealthHandler, IsNeverGated) {
  auto state = state_with(std::make_shared<UnavailableApplicationService>(), {"admin"}, true);
  const HttpAnswer answer = run(handle_request(*state, RouteHandler::kHealth, request("GET", "/health", "")));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body_text(), state->health_body);
}

}  // namespace request_handlers_test
}  // namespace marnivole
