// Oversized texts a caller chooses that reach the audit lists (syscall
// versions and operation names, principal subjects, approved names): the
// lists stay within their byte bounds and the answers that read them stay
// small.
#include "api/syscall/syscall_audit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "api/capabilities/audit_text.h"
#include "api/capabilities/capability_effect.h"
#include "api/capabilities/capability_testing.h"
#include "api/syscall/syscall_effect.h"
#include "json/json_writer.h"

namespace marnivole {
namespace syscall_audit_test {

using testing::json;

// The principal has no caps member and still passes the capability checks of the steps below.
constexpr std::string_view kAdmin = R"({"sub":"admin","role":"rw","ns":"workflow"})";
// The JSON text of a record whose texts and lists were cut is at most this.
constexpr std::size_t kLargestRecordText = 64 << 10;

ApiEffectResponse post_syscall(CapabilityRegistry& registry, std::string_view op, std::string_view body,
                               std::string_view principal = kAdmin) {
  const ApiEffectRequest request =
      testing::effect_request("POST", "/api/syscall/v1/" + std::string(op), principal, body);
  // The run operation answers 500, a status no case expects, so a step that reached it would fail
  // its status check.
  return syscall_effect(request, std::string(op), registry,
                        [](const SyscallRunCall&) { return effect_error(500, "UNEXPECTED", "no run operation"); });
}

ApiEffectResponse capability_route(CapabilityRegistry& registry, std::string_view method, std::string_view path,
                                   std::string_view body = "", std::string_view principal = kAdmin) {
  // The optional is dereferenced without a check, so the method and path must name a route that
  // capability_effect answers.
  return *capability_effect(testing::effect_request(method, path, principal, body), registry);
}

// The JSON writer adds the quotes and any escapes, so the result can be spliced into a body as it
// stands.
std::string json_string(std::string_view text) { return compact_json(JsonValue(std::string(text))); }

// One kind of oversized input. The step runs `repeats` times against a registry of its own and
// must answer the same status each time; the bounds are checked afterwards.
struct OversizedInput {
  std::string_view name;
  int repeats;
  std::uint16_t status;  // of every step
  // The steps capture the long texts of the test by reference, so those strings must be declared
  // before the table and outlive it.
  std::function<ApiEffectResponse(CapabilityRegistry&)> step;
  bool approves = false;  // the step changes the approvals
};

// Each case pushes large texts through one route and then measures three things: the syscall
// listing, the capability snapshot, and the byte counts of the two rings. Refused inputs are
// measured too, since a refusal may still leave an audit record behind.
TEST(SyscallAuditTest, OversizedInputsKeepTheListsAndTheirAnswersSmall) {
  const std::string megabyte(1'000'000, 'v');
  const std::string name_at_bound(kCapabilityNameBytes, 'n');
  std::string many_names = "[";
  for (int i = 0; i < 6'000; ++i) {
    if (i > 0) many_names += ',';
    // Each name stays within the name bound: at most 4 digits plus 248 letters make 252 bytes. The
    // leading number keeps the names distinct, so they can't collapse into one entry. The 409 of
    // that case therefore comes from the total size, about 1.5 MB a request, and not from a single
    // long name.
    many_names += json_string(std::to_string(i) + name_at_bound.substr(0, kCapabilityNameBytes - 8));
  }
  many_names += ']';
  const std::string big_subject = R"({"role":"rw","ns":"workflow","sub":)" + json_string(megabyte) + "}";

  const OversizedInput cases[] = {
      {"a 1 MB version of an unknown syscall", 50, 501,
       [&](CapabilityRegistry& r) { return post_syscall(r, "list_syscalls", R"({"version":)" + json_string(megabyte) + "}"); }},
      {"a 1 MB version of a syscall that runs", 20, 200,
       [&](CapabilityRegistry& r) {
         // "approve" is neither deny, grant nor revoke, so the syscall answers 200 "requested" and
         // stores nothing; what grows here is the audit list.
         return post_syscall(r, "request_approval",
                             R"({"version":)" + json_string(megabyte) + R"(,"args":{"action":"approve"}})");
       }},
      {"a 64 KiB operation name", 20, 501,
       [&](CapabilityRegistry& r) { return post_syscall(r, std::string(64 << 10, 'o'), "{}"); }},
      {"a 1 MB subject of the caller", 20, 200,
       [&](CapabilityRegistry& r) { return capability_route(r, "GET", "/api/workflow/visibility", "", big_subject); }},
      {"an approval of a 1 MB name", 100, 422,
       [&](CapabilityRegistry& r) {
         return capability_route(r, "POST", "/api/workflow/capabilities/approve",
                                 R"({"action":"a","capabilities":)" + json_string(megabyte) + "}");
       }},
      {"an approval listing a 1 MB name after a short one", 20, 422,
       [&](CapabilityRegistry& r) {
         return capability_route(r, "POST", "/api/workflow/capabilities/approve",
                                 R"({"action":"a","capabilities":["short",)" + json_string(megabyte) + "]}");
       }},
      {"a revocation of a 1 MB name", 20, 422,
       [&](CapabilityRegistry& r) {
         return capability_route(r, "POST", "/api/workflow/capabilities/revoke",
                                 R"({"capability":)" + json_string(megabyte) + "}");
       }},
      {"an approval syscall granting a 1 MB name", 20, 400,
       [&](CapabilityRegistry& r) {
         return post_syscall(r, "request_approval",
                             R"({"args":{"action":"grant","capability":)" + json_string(megabyte) + "}}");
       }},
      {"an approval of a name at the bound", 3, 202,
       [&](CapabilityRegistry& r) {
         return capability_route(r, "POST", "/api/workflow/capabilities/approve",
                                 R"({"action":"a","capabilities":)" + json_string(name_at_bound) + "}");
       },
       true},
      {"approvals of 6,000 names each, past the registry's bound", 3, 409,
       [&](CapabilityRegistry& r) {
         return capability_route(r, "POST", "/api/workflow/capabilities/approve",
                                 R"({"action":"a","capabilities":)" + many_names + "}");
       }},
  };
  for (const OversizedInput& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case keeps the sizes measured below tied to one kind of input.
    CapabilityRegistry registry;
    // The step in the message runs only when the comparison fails, because the macro evaluates the
    // streamed text on failure alone. A passing case thus takes exactly `repeats` steps.
    for (int i = 0; i < c.repeats; ++i) ASSERT_EQ(c.step(registry).status, c.status) << c.step(registry).body;

    // A limit of 10000 is the largest the route grants, so the size check sees the biggest listing
    // a caller can ask for.
    const ApiEffectResponse listing = *syscall_read_effect(
        testing::effect_request("GET", "/api/syscall/v1/audit?limit=10000", kAdmin), registry);
    ASSERT_EQ(listing.status, 200);
    // The allowance for one record is two cut texts, the version and the operation name, plus 256
    // bytes for the time, the status, the keys and the cut marks. The final 64 bytes cover the
    // envelope around the events.
    EXPECT_LE(listing.body.size(), static_cast<std::size_t>(c.repeats) * (2 * kAuditTextBytes + 256) + 64);

    const ApiEffectResponse snapshot = capability_route(registry, "GET", "/api/workflow/capabilities");
    ASSERT_EQ(snapshot.status, 200);
    const JsonValue body = json(snapshot.body);
    const JsonArray& audit_log = body.find("audit_log")->as_array();
    for (const JsonValue& record : audit_log) EXPECT_LE(compact_json(record).size(), kLargestRecordText);
    // Only the case marked `approves` may leave an approval. The case that lists "short" before a
    // 1 MB name shows that a refused list is not stored in part.
    EXPECT_EQ(body.find("approvals")->as_array().empty(), !c.approves);

    // The rings are also checked from inside, since their own byte counts are what bounds the
    // memory, whatever the routes choose to show.
    registry.with_state([](CapabilityState& state) {
      EXPECT_LE(state.audit_log.bytes(), kCapabilityAuditRingBytes);
      EXPECT_LE(state.syscall_audit_log.bytes(), kSyscallAuditRingBytes);
      for (const CapabilityAuditRecord& record : state.audit_log) {
        EXPECT_LE(audit_record_bytes(record), kLargestRecordText);
      }
      for (const SyscallAuditRecord& record : state.syscall_audit_log) {
        EXPECT_LE(audit_record_bytes(record), kLargestRecordText);
      }
    });
  }
}

TEST(SyscallAuditTest, CutTextsAreMarkedAndShortOnesKept) {
  CapabilityRegistry registry;
  // Ten bytes over the bound, so the number in the cut mark can be checked exactly.
  const std::string version(kAuditTextBytes + 10, 'v');
  post_syscall(registry, "list_syscalls", R"({"version":)" + json_string(version) + "}");
  post_syscall(registry, "list_syscalls", R"({"version":"v2"})");
  const JsonValue listing = json(
      syscall_read_effect(testing::effect_request("GET", "/api/syscall/v1/audit", kAdmin), registry)->body);
  const JsonArray& events = listing.find("events")->as_array();
  ASSERT_EQ(events.size(), 2u);
  // The text keeps its first kAuditTextBytes bytes and the mark follows them, so a cut text ends
  // up longer than the bound by the length of the mark.
  EXPECT_EQ(events[0].find("version")->as_string(), std::string(kAuditTextBytes, 'v') + "...[cut 10 bytes]");
  EXPECT_EQ(events[1].find("version")->as_string(), "v2");
  EXPECT_EQ(events[1].find("op")->as_string(), "list_syscalls");
}

TEST(SyscallAuditTest, ManyCutRecordsLeaveByBytesBeforeTheCountBound) {
  CapabilityRegistry registry;
  const std::string body = R"({"version":)" + json_string(std::string(8 << 10, 'v')) + "}";
  // 2,000 records are far below the count bound of 10,000, so any that are gone must have left
  // because of their bytes.
  for (int i = 0; i < 2'000; ++i) post_syscall(registry, "list_syscalls", body);
  registry.with_state([](CapabilityState& state) {
    EXPECT_LT(state.syscall_audit_log.size(), 2'000u);
    // The lower limit shows that the ring drops just enough of its records and does not empty
    // itself when it is full.
    EXPECT_GT(state.syscall_audit_log.size(), 500u);
    EXPECT_LE(state.syscall_audit_log.bytes(), kSyscallAuditRingBytes);
  });
}

}  // namespace syscall_audit_test
}  // namespace marnivole
