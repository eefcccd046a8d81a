/*
 * Exercises the registry's ring bound, locking and exception path. Decisions go in through
 * capability_allowed, while with_state is used to seed the state directly and to read the audit
 * rings back. Each test builds its own registry, so records from one never count in another.
 */
#include "api/capabilities/capability_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/capabilities/capability_testing.h"

namespace marnivole {
namespace capability_registry_concurrency_test {

ApiEffectRequest request_of(std::string_view principal) { return testing::effect_request("GET", "/", principal); }

TEST(CapabilityRegistryTest, RingKeepsTheNewestRecords) {
  CapabilityRegistry registry;
  const ApiEffectRequest request = request_of(R"({"caps":"a"})");
  // Seven records past the capacity push out action-0 to action-6, so the oldest one left is
  // action-7.
  const std::size_t total = kAuditRingCapacity + 7;
  for (std::size_t i = 0; i < total; ++i) {
    EXPECT_TRUE(capability_allowed(request, registry, "action-" + std::to_string(i), {"a"}));
  }
  registry.with_state([&](CapabilityState& state) {
    ASSERT_EQ(state.audit_log.size(), kAuditRingCapacity);
    EXPECT_EQ(state.audit_log.front().action, "action-7");
    EXPECT_EQ(state.audit_log.back().action, "action-" + std::to_string(total - 1));
    std::size_t i = 7;
    for (const CapabilityAuditRecord& record : state.audit_log) EXPECT_EQ(record.action, "action-" + std::to_string(i++));
  });
}

TEST(CapabilityRegistryTest, SyscallRingIsBoundedToo) {
  CapabilityRegistry registry(3);
  registry.with_state([](CapabilityState& state) {
    // Pushing 0 to 4 into a ring of three leaves 2, 3 and 4, so the front is 2.
    for (int i = 0; i < 5; ++i) state.syscall_audit_log.push_back(SyscallAuditRecord{.ts_ms = i, .version = "v1", .op = "x", .status = "ok"});
    ASSERT_EQ(state.syscall_audit_log.size(), 3u);
    EXPECT_EQ(state.syscall_audit_log.front().ts_ms, 2);
  });
}

TEST(CapabilityRegistryTest, ConcurrentDecisionsAndApprovalsStayConsistent) {
  CapabilityRegistry registry;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string subject = "user" + std::to_string(t);
      const ApiEffectRequest request = request_of(R"({"caps":"base","sub":")" + subject + R"("})");
      for (int i = 0; i < kRounds; ++i) {
        registry.with_state([&](CapabilityState& state) {
          // Written straight to the map, since 8 * 200 = 1600 names would pass the 1024 that
          // add_approvals admits. The approval is under action "a" while the decision asks about
          // "check", so it counts only because approvals apply across actions.
          state.approvals[{subject, "a"}].insert("cap" + std::to_string(i));
        });
        // Its own approval is always visible to the next decision.
        EXPECT_TRUE(capability_allowed(request, registry, "check", {"base", ("cap" + std::to_string(i)).c_str()}));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  registry.with_state([&](CapabilityState& state) {
    // The total is exact only while the ring drops nothing, so its capacity and byte bound must
    // have room for all 1600 records.
    EXPECT_EQ(state.audit_log.size(), std::size_t{kThreads * kRounds});
    EXPECT_EQ(state.approvals.size(), std::size_t{kThreads});
    for (const auto& [key, names] : state.approvals) EXPECT_EQ(names.size(), std::size_t{kRounds}) << key.first;
    for (const CapabilityAuditRecord& record : state.audit_log) EXPECT_TRUE(record.allowed);
  });
}

TEST(CapabilityRegistryTest, AThrowingHolderLeavesTheRegistryUsable) {
  CapabilityRegistry registry;
  EXPECT_THROW(registry.with_state([](CapabilityState& state) {
    // The insert comes before the throw and is not rolled back, so the refusal below shows both
    // that the write was kept and that the mutex was released.
    state.revoked["s"].insert("a");
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_FALSE(capability_allowed(request_of(R"({"sub":"s","caps":"a"})"), registry, "x", {"a"}));
}

}  // namespace capability_registry_concurrency_test
}  // namespace marnivole
