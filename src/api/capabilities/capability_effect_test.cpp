/*
 * Drives capability_effect with JSON principals and bodies against a fresh registry per test, and
 * checks the answer together with what the registry then holds. Approve, revoke and the
 * capabilities route answer with a whole snapshot, so many checks read the answer's JSON; others
 * look at the state through with_state. The last test fills the registry up to its bounds in steps
 * that build on one another's counts, so their order matters.
 */
#include "api/capabilities/capability_effect.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>

#include "api/capabilities/capability_sets.h"
#include "api/capabilities/capability_testing.h"
#include "api/syscall/request_approval.h"
#include "json/json_testing.h"
#include "json/json_writer.h"

namespace marnivole {
namespace capability_effect_test {

using testing::json;

// With role "rw" and no list of its own it holds the whole catalogue, approve_action included; the
// reader below gets the five read capabilities.
constexpr std::string_view kAdmin = R"({"sub":"Admin","role":"rw"})";
constexpr std::string_view kReader = R"({"sub":"reader","role":"ro"})";


// The answer's body with every "ts_ms" set to 0.
JsonValue body_of(const ApiEffectResponse& answer) {
  JsonValue body = json(answer.body);
  if (JsonValue* log = body.find("audit_log"); log != nullptr) {
    // The route reads the real clock, so times are zeroed before a golden comparison. An answer
    // without an audit log, such as a refusal, passes through unchanged.
    for (JsonValue& record : log->as_array()) record.as_object().insert_or_assign("ts_ms", JsonValue(0));
  }
  return body;
}

std::size_t audit_size(CapabilityRegistry& registry) {
  return registry.with_state([](CapabilityState& state) { return state.audit_log.size(); });
}

// Needs at least one record in the log. The lambda returns the text by value, so the copy is made
// while the lock is held.
std::string last_action(CapabilityRegistry& registry) {
  return registry.with_state([](CapabilityState& state) { return state.audit_log.back().action; });
}

TEST(CapabilityEffectTest, DeclinesOtherPathsWithoutAuditing) {
  CapabilityRegistry registry;
  // Near misses: a trailing slash, other letter case, a shortened name and a longer path. Matching
  // is exact, so none is a route and none leaves a record.
  for (std::string_view path : {"/api/workflow/capabilities/", "/api/workflow/Capabilities", "/api/workflow/caps",
                                "/api/workflow/visibility/x"}) {
    EXPECT_FALSE(capability_effect(testing::effect_request("GET", path, kAdmin), registry).has_value()) << path;
  }
  EXPECT_EQ(audit_size(registry), 0u);
}

TEST(CapabilityEffectTest, SnapshotGolden) {
  CapabilityRegistry registry;
  std::optional<ApiEffectResponse> answer =
      capability_effect(testing::effect_request("GET", "/api/workflow/capabilities?x=1", R"({"sub":"u","caps":"project_view"})"),
                        registry);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->content_type, "application/json");
  std::string rows;
  // The rows are written out instead of being read from kCapabilityCatalog, so a change of text or
  // order in the catalogue fails here.
  for (const auto& [name, description, kind] :
       {std::tuple{"read_graph", "Read graph state", "read"}, {"write_graph", "Write graph state", "write"},
        {"send_message", "Send conversation message", "message"}, {"spawn_process", "Spawn workflow process", "process"},
        {"invoke_tool", "Invoke tool", "tool"}, {"read_security_scope", "Read security scope", "read"},
        {"project_view", "Project view", "read"}, {"approve_action", "Approve blocked action", "approve"},
        {"workflow.design.inspect", "Inspect workflow design", "read"},
        {"workflow.design.write", "Mutate workflow design", "write"}, {"workflow.run.read", "Read workflow run", "read"},
        {"workflow.run.write", "Create or mutate workflow run", "write"},
        {"service.inspect", "Inspect service state", "read"}, {"service.manage", "Manage service lifecycle", "write"},
        {"service.heartbeat", "Record service heartbeat", "write"}}) {
    rows += rows.empty() ? "" : ",";
    rows += std::string(R"({"name":")") + name + R"(","description":")" + description + R"(","action_kind":")" +
            kind + R"(","parent":null})";
  }
  // The request's own record is already in the log, because the audit runs before the snapshot is
  // built.
  EXPECT_EQ(compact_json(body_of(*answer)),
            R"({"spec":[)" + rows +
                R"(],"approvals":[],"revoked":[],"audit_log":[{"ts_ms":0,"subject":"u","action":"project_view",)"
                R"("required":["project_view"],"granted":["project_view"],"outcome":"allow","reason":"",)"
                R"("parent_capabilities":["project_view"]}],"current_subject":"u",)"
                R"("effective_capabilities":["project_view"]})");
}

TEST(CapabilityEffectTest, OtherMethodsAreAuditedFirst) {
  CapabilityRegistry registry;
  struct Case {
    std::string_view method;
    std::string_view path;
    std::string_view principal;
    std::uint16_t status;
    std::string_view action;
  };
  // The reader holds project_view and read_security_scope but not approve_action. A held
  // capability with a wrong method gives 501, while a missing one gives 403 whatever the method,
  // because the decision comes first. Lower-case "get" counts as a wrong method.
  const Case cases[] = {
      {"DELETE", "/api/workflow/capabilities", kReader, 501, "project_view"},
      {"DELETE", "/api/workflow/capabilities", R"({"caps":"x"})", 403, "project_view"},
      {"GET", "/api/workflow/capabilities/approve", kAdmin, 501, "approve_action"},
      {"get", "/api/workflow/capabilities", kReader, 501, "project_view"},
      {"POST", "/api/workflow/visibility", kReader, 501, "read_security_scope"},
      {"POST", "/api/workflow/capabilities/revoke", kReader, 403, "approve_action"},
  };
  std::size_t audited = 0;
  for (const Case& c : cases) {
    std::optional<ApiEffectResponse> answer = capability_effect(testing::effect_request(c.method, c.path, c.principal), registry);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(audit_size(registry), ++audited);
    EXPECT_EQ(last_action(registry), c.action);
  }
}

TEST(CapabilityEffectTest, VisibilityAndItsRefusal) {
  CapabilityRegistry registry;
  std::optional<ApiEffectResponse> refused =
      capability_effect(testing::effect_request("GET", "/api/workflow/visibility", R"({"caps":"read_security_scope"})"), registry);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // The message lists both required names although read_security_scope is held; the quotes are
  // escaped since this is the raw JSON body.
  EXPECT_EQ(refused->body,
            R"({"code":"MARNIVOLE_CAPABILITY_FORBIDDEN","message":"Forbidden: action 'read_security_scope' requires )"
            R"(capability [\"read_security_scope\", \"project_view\"]"})");

  std::optional<ApiEffectResponse> answer = capability_effect(
      testing::effect_request("GET", "/api/workflow/visibility", R"({"sub":"v","ns":"workflow","tenant":"North","workspace":"Ops"})"),
      registry);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // Compared without body_of, as the view carries no times. Without a role the principal counts as
  // "ro", tenant and workspace come back in lower case, and the empty project adds no part to
  // "north/ops".
  EXPECT_EQ(answer->body,
            R"({"current_subject":"v","current_role":"ro","current_capabilities":["project_view","read_graph",)"
            R"("read_security_scope","workflow.design.inspect","workflow.run.read"],"namespaces":{"storage_namespace":)"
            R"("workflow","execution_namespace":"workflow"},"security_scope":"north","storage_security_mapping":)"
            R"({"storage_namespace":"workflow","execution_namespace":"workflow","security_scope":"north",)"
            R"("security_scope_path":"north/ops","tenant":"north","workspace":"ops","project":""},)"
            R"("can_access_public":true})");
}

TEST(CapabilityEffectTest, ApproveAndRevoke) {
  CapabilityRegistry registry;
  auto post = [&](std::string_view path, std::string_view principal, std::string_view body) {
    return *capability_effect(testing::effect_request("POST", path, principal, body), registry);
  };
  constexpr std::string_view kApprove = "/api/workflow/capabilities/approve";
  constexpr std::string_view kRevoke = "/api/workflow/capabilities/revoke";
  constexpr std::string_view kSelf = R"({"sub":"self","caps":"approve_action"})";

  // Without a subject: for the caller, shown at once in its effective set.
  ApiEffectResponse answer = post(kApprove, kSelf, R"({"action":" Deploy ","capabilities":["Service.Manage"," x",""]})");
  EXPECT_EQ(answer.status, 202);
  JsonValue body = body_of(answer);
  // The action " Deploy " was trimmed and lower-cased, the names lower-cased only:
  // "Service.Manage" became "service.manage", while " x" kept its space and the empty name stayed.
  EXPECT_EQ(compact_json(*body.find("approvals")),
            R"([{"subject":"self","action":"deploy","capabilities":[""," x","service.manage"]}])");
  EXPECT_EQ(compact_json(*body.find("effective_capabilities")), R"([""," x","approve_action","service.manage"])");
  EXPECT_EQ(compact_json(*body.find("audit_log")->as_array().back().find("action")), R"("approve_action")");

  // One string is one name: neither split nor trimmed.
  answer = post(kApprove, kSelf, R"({"action":"a","subject":" Other ","capabilities":"READ_GRAPH,PROJECT_VIEW"})");
  // The entries come ordered by subject, not by time: "other" precedes "self" though it was
  // approved later. The comma stays inside one name, so neither read_graph nor project_view is
  // granted.
  EXPECT_EQ(compact_json(*body_of(answer).find("approvals")),
            R"([{"subject":"other","action":"a","capabilities":["read_graph,project_view"]},)"
            R"({"subject":"self","action":"deploy","capabilities":[""," x","service.manage"]}])");

  // A revocation of something never held is recorded and beats a later grant.
  answer = post(kRevoke, kSelf, R"({"capability":" Tool ","subject":"other"})");
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(compact_json(*body_of(answer).find("revoked")), R"([{"subject":"other","capabilities":["tool"]}])");
  post(kApprove, kSelf, R"({"action":"b","subject":"other","capabilities":"tool"})");
  // The empty list gives this principal no base set, so "tool" could come from the approval alone,
  // and its absence shows that the revocation took it out.
  EXPECT_FALSE(registry.with_state([](CapabilityState& state) {
    return effective_capabilities(json(R"({"sub":"other","caps":[]})"), state).contains("tool");
  }));
}

TEST(CapabilityEffectTest, RefusedOrInvalidRequestsChangeOnlyTheAuditLog) {
  CapabilityRegistry registry;
  struct Case {
    std::string_view path;
    std::string_view principal;
    std::string_view body;
    std::uint16_t status;
    std::string_view message;  // empty: only the status is compared
  };
  constexpr std::string_view kApprove = "/api/workflow/capabilities/approve";
  constexpr std::string_view kRevoke = "/api/workflow/capabilities/revoke";
  // The reader is refused 403 with a valid body, since the body is not parsed until the decision
  // allows. The other cases fail at the parse or at a field. JSON that is an array has no keys,
  // and [1,null] holds no string, so both end as a missing field.
  const Case cases[] = {
      {kApprove, kReader, R"({"action":"a","capabilities":"x"})", 403,
       R"(Forbidden: action 'approve_action' requires capability ["approve_action"])"},
      {kApprove, kAdmin, "", 422, ""},
      {kApprove, kAdmin, "{", 422, ""},
      {kApprove, kAdmin, R"(["action"])", 422, "action is required"},
      {kApprove, kAdmin, R"({"action":"  ","capabilities":"x"})", 422, "action is required"},
      {kApprove, kAdmin, R"({"action":7,"capabilities":"x"})", 422, "action is required"},
      {kApprove, kAdmin, R"({"action":"a"})", 422, "capabilities are required"},
      {kApprove, kAdmin, R"({"action":"a","capabilities":[1,null]})", 422, "capabilities are required"},
      {kApprove, kAdmin, R"({"action":"a","capabilities":{"x":1}})", 422, "capabilities are required"},
      {kRevoke, kAdmin, "", 422, ""},
      {kRevoke, kAdmin, R"([1])", 422, "capability is required"},
      {kRevoke, kAdmin, R"({"capability":" "})", 422, "capability is required"},
      {kRevoke, kAdmin, R"({"capabilities":"x"})", 422, "capability is required"},
  };
  std::size_t audited = 0;
  for (const Case& c : cases) {
    ApiEffectResponse answer = *capability_effect(testing::effect_request("POST", c.path, c.principal, c.body), registry);
    EXPECT_EQ(answer.status, c.status) << c.body;
    const JsonValue body = json(answer.body);
    const std::string_view code = c.status == 403 ? "MARNIVOLE_CAPABILITY_FORBIDDEN" : "MARNIVOLE_INVALID_REQUEST";
    EXPECT_EQ(body.find("code")->as_string(), code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(body.find("message")->as_string(), c.message) << c.body;
    }
    // Requests with invalid bodies are audited as well, because the audit comes before the parse.
    EXPECT_EQ(audit_size(registry), ++audited);
  }
  // The reader's own text, with its position.
  ApiEffectResponse empty = *capability_effect(testing::effect_request("POST", kApprove, kAdmin, ""), registry);
  EXPECT_NE(json(empty.body).find("message")->as_string().find(" at line 1 column"), std::string::npos);
  registry.with_state([](CapabilityState& state) {
    EXPECT_TRUE(state.approvals.empty());
    EXPECT_TRUE(state.revoked.empty());
  });
}

// What the registry stores is bounded: each text in bytes (422 naming the
// field, nothing stored; a text at its bound is stored), and the names the
// approvals and the revocations hold (409 once full, nothing stored, while
// what is held already may be approved or revoked again; the syscall keeps
// the same bound). The snapshot answered stays within the bounds.
TEST(CapabilityEffectTest, TheRegistryKeepsItsBounds) {
  CapabilityRegistry registry;
  auto post = [&](std::string_view path, const std::string& body) {
    return *capability_effect(testing::effect_request("POST", path, kAdmin, body), registry);
  };
  constexpr std::string_view kApprove = "/api/workflow/capabilities/approve";
  constexpr std::string_view kRevoke = "/api/workflow/capabilities/revoke";
  const auto text = [](std::size_t bytes) { return compact_json(JsonValue(std::string(bytes, 'x'))); };
  // The refused texts are one byte over their bound, 1025 or 257 bytes; the last two cases sit
  // exactly at 1024 and 256 and are stored.
  const struct {
    std::string_view path;
    std::string body;
    std::string_view refusal;  // empty: stored
  } texts[] = {
      {kApprove, R"({"action":)" + text(1025) + R"(,"capabilities":"c"})", "action is longer than 1024 bytes"},
      {kApprove, R"({"action":"a","subject":)" + text(1025) + R"(,"capabilities":"c"})",
       "subject is longer than 1024 bytes"},
      {kApprove, R"({"action":"a","capabilities":)" + text(257) + "}", "capabilities is longer than 256 bytes"},
      {kApprove, R"({"action":"a","capabilities":["c",7,)" + text(257) + "]}",
       "capabilities[2] is longer than 256 bytes"},
      {kRevoke, R"({"capability":)" + text(257) + "}", "capability is longer than 256 bytes"},
      {kRevoke, R"({"capability":"c","subject":)" + text(1025) + "}", "subject is longer than 1024 bytes"},
      {kApprove, R"({"action":)" + text(1024) + R"(,"subject":)" + text(1024) + R"(,"capabilities":)" + text(256) + "}",
       ""},
      {kRevoke, R"({"capability":)" + text(256) + R"(,"subject":)" + text(1024) + "}", ""},
  };
  for (const auto& c : texts) {
    const ApiEffectResponse answer = post(c.path, c.body);
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.status, 202) << answer.body;
    } else {
      EXPECT_EQ(answer.body, effect_error(422, "MARNIVOLE_INVALID_REQUEST", c.refusal).body);
    }
  }
  // Counts names per entry, as the bound does: a name approved under two actions counts twice.
  const auto held = [&] {
    return registry.with_state([](CapabilityState& state) {
      std::size_t approved = 0;
      std::size_t revoked = 0;
      for (const auto& entry : state.approvals) approved += entry.second.size();
      for (const auto& entry : state.revoked) revoked += entry.second.size();
      return std::pair{approved, revoked};
    });
  };
  // One name each, from the two cases at the bound; the refused ones, even the list that began
  // with a valid "c", stored nothing.
  ASSERT_EQ(held(), (std::pair<std::size_t, std::size_t>{1, 1}));

  // Filled up to the bound: 1023 more names over two entries, one listed twice.
  std::string names = R"(["n0","n0")";
  // Gives n0 to n999, 1000 distinct names with n0 listed twice. The closing bracket is left off so
  // that the text can be cut and closed again below.
  for (int i = 1; i < 1000; ++i) names += R"(,"n)" + std::to_string(i) + "\"";
  ASSERT_EQ(post(kApprove, R"({"action":"a","capabilities":)" + names + "]}").status, 202);
  // The text before "n23" holds n0 to n22, which is 23 names, so the total is 1 + 1000 + 23 =
  // 1024. Had the repeated n0 counted twice, these requests would have passed the bound.
  ASSERT_EQ(post(kApprove, R"({"action":"b","capabilities":)" + names.substr(0, names.find(",\"n23\"")) + "]}").status,
            202);
  ASSERT_EQ(held().first, kCapabilityRegistryNames);
  const std::string full_approvals =
      effect_error(409, "MARNIVOLE_CAPABILITY_REGISTRY_FULL", kCapabilityRegistryFullApprovals).body;
  // n1 is held under this action but "new" is not, and one new name refuses the request as a
  // whole.
  EXPECT_EQ(post(kApprove, R"({"action":"a","capabilities":["n1","new"]})").body, full_approvals);
  // n1 is held under "a", yet under "c" it would be a further name.
  EXPECT_EQ(post(kApprove, R"({"action":"c","capabilities":"n1"})").body, full_approvals);
  // Both names are held already, so nothing is added and a full registry does not refuse.
  EXPECT_EQ(post(kApprove, R"({"action":"a","capabilities":["n1","n2"]})").status, 202);
  const ApiEffectRequest grant = testing::effect_request("POST", "/api/syscall/v1/request_approval", kAdmin);
  const SyscallInput input{.version = "v1", .op = "request_approval",
                           .args = testing::object(R"({"action":"grant","capability":"new"})")};
  EXPECT_EQ(request_approval_syscall(grant, registry, input).body, full_approvals);
  EXPECT_EQ(held().first, kCapabilityRegistryNames);

  // (Filled straight into the state: each answer of the route is the whole
  // snapshot.)
  registry.with_state([](CapabilityState& state) {
    // Starts at 1 because one revocation is held already: 1023 more make 1024. No two values of i
    // give the same pair of i / 7 and i % 7, and "s0" gets r1 to r6, as i = 0 is left out.
    for (std::size_t i = 1; i < kCapabilityRegistryNames; ++i) {
      ASSERT_TRUE(add_revocation(state, "s" + std::to_string(i / 7), "r" + std::to_string(i % 7)));
    }
  });
  // A failed ASSERT_TRUE above leaves the lambda and not the test, so the total is checked here.
  ASSERT_EQ(held().second, kCapabilityRegistryNames);
  // "s0" holds r1 to r6, so r9 is new and refused, while r1 below is held and accepted.
  EXPECT_EQ(post(kRevoke, R"({"capability":"r9","subject":"s0"})").body,
            effect_error(409, "MARNIVOLE_CAPABILITY_REGISTRY_FULL", kCapabilityRegistryFullRevocations).body);
  EXPECT_EQ(post(kRevoke, R"({"capability":"r1","subject":"s0"})").status, 202);
  EXPECT_EQ(held(), (std::pair<std::size_t, std::size_t>{kCapabilityRegistryNames, kCapabilityRegistryNames}));

  // The answer holds both lists whole, and no more than their bounded texts.
  const ApiEffectResponse snapshot = *capability_effect(
      testing::effect_request("GET", "/api/workflow/capabilities", kAdmin), registry);
  const JsonValue body = json(snapshot.body);
  // The entries are the one with 1024-byte texts and the admin's two, "a" and "b"; the refused
  // action "c" left no empty entry behind.
  EXPECT_EQ(body.find("approvals")->as_array().size(), 3u);
  // The audit log has bounds of its own, so its length is taken off before the rest is held to 64
  // KiB.
  EXPECT_LT(snapshot.body.size() - compact_json(*body.find("audit_log")).size(), std::size_t{64} << 10);
}

}  // namespace capability_effect_test
}  // namespace marnivole
