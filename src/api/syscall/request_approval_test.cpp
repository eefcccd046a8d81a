/*
 * Calls request_approval_syscall directly, so neither the gate nor the syscall audit takes part.
 * One table of args runs against a single registry and compares the status and the exact JSON text
 * of each answer; the registry is then read under its lock to see what the whole sequence stored.
 * A second test repeats a grant, revokes it, grants it again and asks capability_allowed which of
 * the two decisions counts.
 */
#include "api/syscall/request_approval.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/capabilities/capability_testing.h"

namespace marnivole {
namespace request_approval_test {

using testing::json;

// The default principal carries spaces and a capital, so answers naming "caller" show that the
// fallback subject is normalized as well.
ApiEffectResponse approval(CapabilityRegistry& registry, std::string_view args,
                           std::string_view principal = R"({"sub":" Caller "})") {
  const ApiEffectRequest request = testing::effect_request("POST", "/api/syscall/v1/request_approval", principal);
  SyscallInput input{.version = "v9", .op = "request_approval", .args = testing::object(args)};
  return request_approval_syscall(request, registry, input);
}

// The args of a grant of "c" with `key` set to a text of `bytes` bytes.
std::string too_long(std::string_view key, std::size_t bytes) {
  std::string args = R"({"action":"grant",)";
  // When `key` is "capability" the short default is left out; otherwise the object would name that
  // key twice and the case would depend on how duplicates are read.
  if (key != "capability") args += R"("capability":"c",)";
  return args + "\"" + std::string(key) + R"(":")" + std::string(bytes, 'x') + R"("})";
}

TEST(RequestApprovalTest, Answers) {
  const struct {
    // Owned text, because the rows built by too_long hand over a temporary that a view would
    // outlive.
    std::string args;
    std::uint16_t status;
    std::string_view body;
  } cases[] = {
      {"{}", 400, R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"action is required"})"},
      {R"({"action":7})", 400, R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"action is required"})"},
      {R"({"action":"  "})", 400, R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"action is required"})"},
      {R"({"action":"DENY"})", 200,
       R"({"version":"v9","op":"request_approval","status":"blocked","result":{},"error":{"reason":"request denied"}})"},
      {R"({"action":"deny","reason":""})", 200,
       R"({"version":"v9","op":"request_approval","status":"blocked","result":{},"error":{"reason":""}})"},
      {R"({"action":"approve"})", 200,
       R"({"version":"v9","op":"request_approval","status":"ok","result":{"status":"requested","reason":"approval pending"}})"},
      {R"({"action":"later","reason":"why","capability":7})", 200,
       R"({"version":"v9","op":"request_approval","status":"ok","result":{"status":"requested","reason":"why"}})"},
      {R"({"action":"Grant"})", 400,
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"capability is required for grant"})"},
      {R"({"action":"revoke","capability":" "})", 400,
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"capability is required for revoke"})"},
      {R"({"action":" Grant ","capability":" Read_Graph "})", 200,
       R"({"version":"v9","op":"request_approval","status":"ok","result":{"status":"approved","approval":)"
       R"({"subject":"caller","action":"request_approval","capabilities":["read_graph"]}}})"},
      {R"({"action":"grant","capability":"x","subject":" Other ","approval_action":" Review "})", 200,
       R"({"version":"v9","op":"request_approval","status":"ok","result":{"status":"approved","approval":)"
       R"({"subject":"other","action":" review ","capabilities":["x"]}}})"},
      {R"({"action":"revoke","capability":"Tool","subject":"  "})", 200,
       R"({"version":"v9","op":"request_approval","status":"ok","result":{"status":"revoked","revocation":)"
       R"({"subject":"caller","capability":"tool"}}})"},
      // The registry's bounds on what it stores: nothing stored.
      {too_long("capability", 257), 400,
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"args.capability is longer than 256 bytes"})"},
      {too_long("subject", 1025), 400,
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"args.subject is longer than 1024 bytes"})"},
      {too_long("approval_action", 1025), 400,
       R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"args.approval_action is longer than 1024 bytes"})"},
  };
  // One registry serves the whole table, so the checks after the loop also cover the rows that
  // must store nothing: a stray entry from a deny, a request or a 400 would raise the count above
  // 2.
  CapabilityRegistry registry;
  for (const auto& c : cases) {
    const ApiEffectResponse answer = approval(registry, c.args);
    EXPECT_EQ(answer.status, c.status) << c.args;
    EXPECT_EQ(answer.body, c.body) << c.args;
  }
  registry.with_state([](CapabilityState& state) {
    ASSERT_EQ(state.approvals.size(), 2u);
    EXPECT_TRUE(state.approvals.at({"caller", "request_approval"}).contains("read_graph"));
    // The spaces stay because the approval action is lower-cased but not trimmed: " Review " is
    // stored as " review ", a different key from "review".
    EXPECT_TRUE(state.approvals.at({"other", " review "}).contains("x"));
    EXPECT_TRUE(state.revoked.at("caller").contains("tool"));
    // A record here would mean the syscall writes its own audit entry, and a dispatched request
    // would then be recorded twice.
    EXPECT_TRUE(state.audit_log.empty());  // the caller audits
  });
}

TEST(RequestApprovalTest, RepeatsAndRevocationsWin) {
  CapabilityRegistry registry;
  const std::string_view grant = R"({"action":"grant","capability":"c","subject":"s"})";
  const ApiEffectResponse first = approval(registry, grant);
  // Granting the same name again is no error: the answer is identical and the set of capabilities
  // does not grow.
  EXPECT_EQ(approval(registry, grant).body, first.body);
  approval(registry, R"({"action":"revoke","capability":"c","subject":"s"})");
  // This grant comes after the revocation. It leaves the revocation standing, which the last check
  // of the test relies on.
  approval(registry, grant);
  registry.with_state([](CapabilityState& state) {
    EXPECT_EQ(state.approvals.size(), 1u);
    EXPECT_EQ(state.approvals.begin()->second.size(), 1u);
  });
  ApiEffectRequest request;
  // The principal lists "c" among its own caps and an approval for "s" is stored, yet the
  // revocation of "c" for "s" still refuses it.
  request.principal = json(R"({"sub":"s","caps":"c"})");
  EXPECT_FALSE(capability_allowed(request, registry, "x", {"c"}));
}

}  // namespace request_approval_test
}  // namespace marnivole
