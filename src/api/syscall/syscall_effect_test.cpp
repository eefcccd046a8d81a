/*
 * Tests the syscall surface from its parts to the whole: the gate, the envelope, the two read
 * routes, and then syscall_effect with a recorder in place of the service's run operations. The
 * recorder shows which calls got through and with what fields, while the two audit lists of the
 * registry show how far a request came. A capability record means that the gate reached its last
 * check, and a syscall record means that the request was answered after its input was read.
 */
#include "api/syscall/syscall_effect.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/syscall/syscall_audit.h"
#include "api/syscall/syscall_envelope.h"
#include "api/syscall/syscall_gate.h"
#include "api/capabilities/capability_testing.h"
#include "json/json_writer.h"

namespace marnivole {
namespace syscall_effect_test {

using testing::json;

// There is no caps member, and the capability checks below let this writer through. A principal
// that does list caps is held to them, as the refusals below show.
constexpr std::string_view kWriter = R"({"sub":"w","role":"rw","ns":"workflow"})";

ApiEffectRequest request_of(std::string_view method, std::string_view path, std::string_view principal,
                            std::string_view body = "{}") {
  return testing::effect_request(method, path, principal, body);
}

// Flattens the syscall audit list to "op:status" texts, oldest first. The strings are copied out
// under the lock, so the comparisons need no lock.
std::vector<std::string> syscall_statuses(CapabilityRegistry& registry) {
  return registry.with_state([](CapabilityState& state) {
    std::vector<std::string> out;
    for (const SyscallAuditRecord& record : state.syscall_audit_log) out.push_back(record.op + ":" + record.status);
    return out;
  });
}

// Counts the other list, that of the capability checks. The tests use it to tell a refusal by role
// or namespace, which adds nothing, from one by capability, which adds a record.
std::size_t capability_records(CapabilityRegistry& registry) {
  return registry.with_state([](CapabilityState& state) { return state.audit_log.size(); });
}

// The gate looks at the role and the namespace before the capabilities, and a request that fails
// early leaves no capability record. Namespaces match as whole entries without regard to case:
// "Tenant, WORKFLOW" passes and "workflows, *x" does not, while the entry "*" passes for any
// namespace. A reader holding service.manage is refused a write but allowed a read.
TEST(SyscallGateTest, RoleNamespaceThenCapability) {
  const std::string_view manage[] = {"service.manage"};
  const struct {
    std::string_view principal;
    bool write;
    bool allowed;
    bool audited;  // reached the capability check
  } cases[] = {
      {R"({"role":"rw","ns":"Tenant, WORKFLOW"})", true, true, true},
      {R"({"role":"rw","ns":"workflow","caps":"read_graph"})", true, false, true},
      {R"({"role":"rw","ns":["*"],"caps":"service.manage"})", true, true, true},
      {R"({"role":"ro","ns":"workflow","caps":"service.manage"})", true, false, false},
      {R"({"role":"ro","ns":"workflow","caps":"service.manage"})", false, true, true},
      {R"({"role":"rw","ns":7,"caps":"service.manage"})", true, false, false},
      {R"({"role":"rw","caps":"service.manage"})", true, false, false},
      {R"({"role":"rw","ns":"workflows, *x","caps":"service.manage"})", true, false, false},
  };
  for (const auto& c : cases) {
    // A new registry for each row, so the record count is exactly 0 or 1 and not a running total.
    CapabilityRegistry registry;
    ApiEffectRequest request = request_of("POST", "/", c.principal);
    EXPECT_EQ(syscall_allowed(request, registry, "op", c.write, manage), c.allowed) << c.principal;
    EXPECT_EQ(capability_records(registry), c.audited ? 1u : 0u) << c.principal;
  }
  EXPECT_EQ(syscall_forbidden("resume").body,
            R"({"code":"MARNIVOLE_CAPABILITY_FORBIDDEN","message":"Syscall resume requires workflow namespace, role, and capability"})");
}

// The HTTP status decides before the body does. A 202 is wrapped and becomes 200, and a body that
// is not JSON becomes an empty result. A 429 whose body says "blocked" passes through unchanged
// and counts as "error". The 302 row is passed through as well, yet its audit word is "ok".
TEST(SyscallEnvelopeTest, WrapsSuccessAndNamesTheAuditWord) {
  const struct {
    std::uint16_t status;
    std::string_view body;
    std::string_view wrapped;  // empty: unchanged
    std::string_view word;
  } cases[] = {
      {202, R"({"run_id":"r"})", R"({"version":"v2","op":"o","status":"ok","result":{"run_id":"r"}})", "ok"},
      {200, "not json", R"({"version":"v2","op":"o","status":"ok","result":{}})", "ok"},
      {200, R"({"status":"blocked"})", R"({"version":"v2","op":"o","status":"ok","result":{"status":"blocked"}})",
       "blocked"},
      {404, R"({"code":"X","message":"m"})", "", "error"},
      {429, R"({"status":"blocked"})", "", "error"},
      {302, "", "", "ok"},
  };
  for (const auto& c : cases) {
    // The inner answer starts as text/plain, so the content type alone tells a wrapped answer,
    // which is application/json, from one passed through.
    ApiEffectResponse inner{.content_type = "text/plain", .body = std::string(c.body), .status = c.status};
    EXPECT_EQ(syscall_audit_status(inner), c.word) << c.body;
    const ApiEffectResponse answer = syscall_result("v2", "o", inner);
    if (c.wrapped.empty()) {
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.content_type, "text/plain");
    } else {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, c.wrapped);
      EXPECT_EQ(answer.content_type, "application/json");
    }
  }
}

TEST(SyscallReadTest, ListAndAudit) {
  CapabilityRegistry registry;
  EXPECT_FALSE(syscall_read_effect(request_of("POST", "/api/syscall/v1", kWriter), registry));
  // The route is compared exactly, so a trailing slash gets no answer, while the query in the next
  // request is ignored.
  EXPECT_FALSE(syscall_read_effect(request_of("GET", "/api/syscall/v1/", kWriter), registry));
  std::optional<ApiEffectResponse> list = syscall_read_effect(request_of("GET", "/api/syscall/v1?x", kWriter), registry);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body,
            R"({"version":"v1","ops":["spawn_process","terminate_process","send_message","receive_message",)"
            R"("mount_memory","project_view","invoke_tool","checkpoint","resume","request_approval"]})");
  // The listing above already left one record, so the list now holds 301: list_syscalls at index 0
  // and "op" + i at index i + 1.
  for (int i = 0; i < 300; ++i) syscall_audit(registry, "v1", "op" + std::to_string(i), "ok");

  // Returns the operation names of one audit listing in the order the route gives them.
  auto listed = [&](std::string_view path) {
    JsonValue body = json(syscall_read_effect(request_of("GET", path, kWriter), registry)->body);
    std::vector<std::string> ops;
    for (const JsonValue& event : body.find("events")->as_array()) ops.push_back(event.find("op")->as_string());
    return ops;
  };
  EXPECT_EQ(listed("/api/syscall/v1/audit").size(), 200u);
  // The default of 200 skips the oldest 101 of the 301 records, which are list_syscalls and op0 to
  // op99, so op100 comes first.
  EXPECT_EQ(listed("/api/syscall/v1/audit").front(), "op100");
  // A limit that is not a number falls back to the default and is not refused.
  EXPECT_EQ(listed("/api/syscall/v1/audit?limit=abc").size(), 200u);
  // -5 is clamped to 0, which gives an empty list and not an error.
  EXPECT_TRUE(listed("/api/syscall/v1/audit?limit=-5").empty());
  EXPECT_EQ(listed("/api/syscall/v1/audit?limit=2"), (std::vector<std::string>{"op298", "op299"}));
  // 20000 is clamped to 10000, still more than the 301 records held, so the listing reaches back
  // to the first one.
  std::vector<std::string> all = listed("/api/syscall/v1/audit?limit=20000");
  ASSERT_EQ(all.size(), 301u);
  EXPECT_EQ(all.front(), "list_syscalls");
  // Listing audited nothing.
  EXPECT_EQ(syscall_statuses(registry).size(), 301u);
  const JsonValue first = json(syscall_read_effect(request_of("GET", "/api/syscall/v1/audit?limit=301", kWriter),
                                                   registry)->body);
  const JsonValue& record = first.find("events")->as_array().front();
  // The position is checked as well as the name, since ts_ms must stay the first key of a record.
  EXPECT_EQ(record.as_object().member_at(0).key, "ts_ms");
  EXPECT_EQ(compact_json(*record.find("version")), R"("v1")");
  EXPECT_EQ(compact_json(*record.find("status")), R"("ok")");
}

// Stands in for the service: it keeps each call it receives and returns a preset answer. The
// preset status is 202, so a 200 from syscall_effect shows that the answer was wrapped.
struct Recorder {
  std::vector<SyscallRunCall> calls;
  ApiEffectResponse answer{.content_type = "application/json", .body = R"({"inner":true})", .status = 202};
};

// Sends one syscall through syscall_effect. The operation comes from `op`, as the path would give
// it, and not from the body.
ApiEffectResponse syscall(CapabilityRegistry& registry, Recorder& recorder, std::string_view op,
                          std::string_view body, std::string_view principal = kWriter) {
  const ApiEffectRequest request = request_of("POST", "/api/syscall/v1/" + std::string(op), principal, body);
  return syscall_effect(request, std::string(op), registry, [&](const SyscallRunCall& call) {
    recorder.calls.push_back(call);
    return recorder.answer;
  });
}

// Covers requests that fail after the gate or find no row. The step_seq values fail for different
// reasons: 2.0 is a whole number but not an integer in JSON terms here, and 9223372036854775808 is
// one more than the largest signed 64-bit value.
TEST(SyscallEffectTest, ArgumentsAuditAndWrapping) {
  CapabilityRegistry registry;
  Recorder recorder;
  const struct {
    std::string_view op;
    std::string_view body;
    std::uint16_t status;
    std::string_view message;  // of an error answer
  } cases[] = {
      {"checkpoint", "{}", 400, "run_id and integer step_seq are required"},
      {"terminate_process", "{}", 400, "run_id is required"},
      {"resume", "{}", 400, "run_id is required"},
      {"resume", R"({"args":{"run_id":7}})", 400, "run_id is required"},
      {"checkpoint", R"({"args":{"run_id":"r","step_seq":2.0}})", 400, "run_id and integer step_seq are required"},
      {"checkpoint", R"({"args":{"run_id":"r","step_seq":9223372036854775808}})", 400,
       "run_id and integer step_seq are required"},
      {"send_message", R"({"version":" v7 "})", 501, "Native application capability is not cut over"},
      {"Resume", "{}", 501, "Native application capability is not cut over"},
  };
  for (const auto& c : cases) {
    const ApiEffectResponse answer = syscall(registry, recorder, c.op, c.body);
    EXPECT_EQ(answer.status, c.status) << c.op << c.body;
    EXPECT_EQ(json(answer.body).find("message")->as_string(), c.message) << c.op << c.body;
  }
  // None of the bad arguments or unknown names may reach the service.
  EXPECT_TRUE(recorder.calls.empty());
  // A failed request is still audited under the name that was asked for, even when, like "Resume",
  // that name matches no operation.
  EXPECT_EQ(syscall_statuses(registry),
            (std::vector<std::string>{"checkpoint:error", "terminate_process:error", "resume:error", "resume:error",
                                      "checkpoint:error", "checkpoint:error", "send_message:error", "Resume:error"}));
  registry.with_state([](CapabilityState& state) {
    // The last request had the body "{}", so its version fell back to "v1". Index 6 is the
    // send_message request, whose " v7 " was trimmed.
    EXPECT_EQ(state.syscall_audit_log.back().version, "v1");
    EXPECT_EQ((state.syscall_audit_log.begin() + 6)->version, "v7");
  });

  // An unreadable body: 422, not audited.
  EXPECT_EQ(syscall(registry, recorder, "resume", "").status, 422);
  // Still the 8 records of the table above, so the unreadable request added none.
  EXPECT_EQ(syscall_statuses(registry).size(), 8u);
}

TEST(SyscallEffectTest, RunOperationsReceiveTheirCalls) {
  CapabilityRegistry registry;
  Recorder recorder;
  constexpr std::string_view kAll = R"({"sub":"w","role":"rw","ns":"workflow"})";

  // The "op" member of the body disagrees with the path on purpose. It has no effect: the call is
  // a spawn and the envelope names spawn_process.
  ApiEffectResponse answer = syscall(registry, recorder, "spawn_process",
                                     R"({"op":"nope","args":{"workflow_id":"w","run_id":"r","x":[1]}})", kAll);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"version":"v1","op":"spawn_process","status":"ok","result":{"inner":true}})");
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].kind, SyscallRunCall::Kind::kSpawn);
  // The body is the text of args alone, with its members in the order they were sent.
  EXPECT_EQ(recorder.calls[0].body, R"({"workflow_id":"w","run_id":"r","x":[1]})");

  // The resume body leaves the run id out, the other keys in their order.
  syscall(registry, recorder, "resume", R"({"args":{"suspended_node_id":"n","run_id":"r1","client_result":{}}})", kAll);
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[1].kind, SyscallRunCall::Kind::kResume);
  EXPECT_EQ(recorder.calls[1].run_id, "r1");
  EXPECT_EQ(recorder.calls[1].body, R"({"suspended_node_id":"n","client_result":{}})");

  syscall(registry, recorder, "terminate_process", R"({"args":{"run_id":"r2"}})", kAll);
  EXPECT_EQ(recorder.calls[2].kind, SyscallRunCall::Kind::kTerminate);
  EXPECT_EQ(recorder.calls[2].run_id, "r2");

  // A reader suffices here because the checkpoint row is not a write. The step_seq of -1 reaches
  // the run operation, as the dispatcher checks the type and not the range.
  syscall(registry, recorder, "checkpoint", R"({"args":{"run_id":"r3","step_seq":-1}})",
          R"({"role":"ro","ns":"workflow"})");
  EXPECT_EQ(recorder.calls[3].kind, SyscallRunCall::Kind::kCheckpoint);
  EXPECT_EQ(recorder.calls[3].step_seq, -1);

  // An inner refusal comes back unchanged and is audited "error".
  recorder.answer = ApiEffectResponse{.content_type = "application/json", .body = R"({"code":"Q"})", .status = 429};
  // The empty args are no error for a spawn: the dispatcher leaves judging the submission to the
  // run operation, which here answers 429.
  answer = syscall(registry, recorder, "spawn_process", "{}", kAll);
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.body, R"({"code":"Q"})");
  EXPECT_EQ(syscall_statuses(registry).back(), "spawn_process:error");
}

// Follows four requests through one registry. The first two stop at different points of the gate
// and the last two reach request_approval, so the capability count and the final audit list
// together show where each one ended.
TEST(SyscallEffectTest, GateRefusalsAndApprovals) {
  CapabilityRegistry registry;
  Recorder recorder;
  // A reader may not write, before any capability check.
  ApiEffectResponse answer =
      syscall(registry, recorder, "spawn_process", "{}", R"({"role":"ro","ns":"workflow"})");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(json(answer.body).find("message")->as_string(),
            "Syscall spawn_process requires workflow namespace, role, and capability");
  EXPECT_EQ(capability_records(registry), 0u);
  // A writer whose list lacks the capability: refused after the check.
  answer = syscall(registry, recorder, "request_approval", R"({"args":{"action":"grant","capability":"c"}})",
                   R"({"role":"rw","ns":"workflow","caps":"spawn_process"})");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(capability_records(registry), 1u);
  // Approvals: unwrapped, blocked is audited as such.
  answer = syscall(registry, recorder, "request_approval", R"({"args":{"action":"deny"}})");
  EXPECT_EQ(answer.status, 200);
  answer = syscall(registry, recorder, "request_approval", R"({"args":{"action":"grant","capability":"c"}})");
  EXPECT_EQ(json(answer.body).find("result")->find("status")->as_string(), "approved");
  // Approvals are answered inside the dispatcher, so even the granted one makes no call to the
  // service.
  EXPECT_TRUE(recorder.calls.empty());
  // The refusals of the gate appear in this list too, although the first of them left no
  // capability record. The deny answered 200 and is told apart from the grant by "blocked" alone.
  EXPECT_EQ(syscall_statuses(registry),
            (std::vector<std::string>{"spawn_process:error", "request_approval:error", "request_approval:blocked",
                                      "request_approval:ok"}));
}

}  // namespace syscall_effect_test
}  // namespace marnivole
