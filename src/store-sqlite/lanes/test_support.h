// Test support of the SQLite lane tests: a message builder, a fixture with
// short forms of the lane operations and the bench the shared lane cases run
// on. Included by tests only.
#ifndef MARNIVOLE_STORE_SQLITE_LANES_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_SQLITE_LANES_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store-sqlite/core/test_support.h"
#include "store/lane_message_testing.h"
#include "store/run_control_testing.h"

namespace marnivole::sqlite_lane_testing {

// Builds a pending message that is available from the moment it is created: both times take
// created_at, 100 by default. The default namespace and inbox are the ones LaneTest::claim filters
// on, so a message given another ns or inbox lies outside what that helper asks for.
inline NewProjectedLaneMessage message(std::string id, std::string inbox = "inbox", std::int64_t created_at = 100,
                                       std::string ns = "ns", std::string conversation = "conv") {
  NewProjectedLaneMessage m;
  m.message_id = std::move(id);
  m.namespace_name = std::move(ns);
  m.inbox_id = std::move(inbox);
  m.conversation_id = std::move(conversation);
  m.recipient_id = "worker";
  m.sender_id = "server";
  m.msg_type = "workflow.step.execute";
  m.status = "pending";
  m.created_at = created_at;
  m.available_at = created_at;
  return m;
}

struct LaneTest : testing::StoreFixture {
  void project(NewProjectedLaneMessage m) { ASSERT_TRUE(store.run(store_op::ProjectLaneMessage{std::move(m)})); }
  // An unknown id marks the test as failed but does not stop it: the caller gets a default
  // message, so later checks on its fields may fail as well.
  ProjectedLaneMessage get(std::string id) {
    auto found = store.run(store_op::GetProjectedLaneMessage{id}).value();
    EXPECT_TRUE(found) << id;
    return found.value_or(ProjectedLaneMessage{});
  }
  // Claims from namespace "ns" and inbox "inbox" only, and answers the ids in the order the store
  // gave them. Leaving out ids or run_id leaves that part of the filter unset.
  std::vector<std::string> claim(std::string worker, std::uint64_t limit, std::int64_t lease = 30,
                                 std::optional<std::vector<std::string>> ids = std::nullopt,
                                 std::optional<std::string> run_id = std::nullopt) {
    LaneMessageClaimFilter filter;
    filter.namespace_name = "ns";
    filter.inbox_id = "inbox";
    filter.claimed_by = std::move(worker);
    filter.limit = limit;
    filter.lease_seconds = lease;
    filter.message_ids = std::move(ids);
    filter.run_id = std::move(run_id);
    auto claimed = store.run(store_op::ClaimProjectedLaneMessages{filter});
    EXPECT_TRUE(claimed) << claimed.error().display();
    std::vector<std::string> out;
    // EXPECT_TRUE lets the test go on after a failure, so the result is tested again before it is
    // dereferenced.
    if (claimed) {
      for (const auto& m : *claimed) out.push_back(m.message_id);
    }
    return out;
  }
  std::vector<std::string> list(LaneMessageFilter filter) {
    const auto listed = store.run(store_op::ListProjectedLaneMessages{filter, std::nullopt}).value();
    std::vector<std::string> out;
    for (const auto& m : listed) out.push_back(m.message_id);
    return out;
  }
  // Writes the claim straight into the row, past the store's claim operation, so a test can set a
  // lease that has already run out or a claim with no lease.
  void set_lease(std::string id, std::optional<std::int64_t> lease, std::string worker = "w1") {
    auto conn = raw();
    ASSERT_TRUE(conn->execute("UPDATE projected_lane_messages SET status='claimed', claimed_by=?1, lease_until=?2 "
                              "WHERE message_id=?3",
                              worker, lease, id));
  }
};

using V = std::vector<std::string>;

// The shared lane cases on this file: statements and claims through a plain
// connection, times in seconds of the fixture's clock.
struct SqliteLaneBench final : testing::LaneBench {
  explicit SqliteLaneBench(LaneTest& test) : test(test) {}
  DatabaseStore& store() override { return test.store; }
  void sql(std::string_view statement) override {
    // The shared cases write table names in braces, as in {projected_lane_messages}. SQLite's
    // tables bear those plain names, so each name is spelled as itself.
    const std::string text = testing::spell_tables(statement, [](std::string_view name) { return std::string(name); });
    ASSERT_TRUE(test.raw()->execute_batch(text.c_str())) << text;
  }
  void claim(std::string_view message_id, std::string_view worker, testing::TestLease lease) override {
    // With the clock at 1000 a live lease ends at 4600 and a run-out one at 999. One second back
    // is enough, as a lease still counts as live in the second it ends. Any other TestLease value
    // leaves the claim without a lease.
    std::optional<std::int64_t> until;
    if (lease == testing::TestLease::kLive) until = now_seconds() + 3600;
    if (lease == testing::TestLease::kRanOut) until = now_seconds() - 1;
    test.set_lease(std::string(message_id), until, std::string(worker));
  }
  void due_later(std::string_view message_id) override {
    ASSERT_TRUE(test.raw()->execute("UPDATE projected_lane_messages SET available_at=?1 WHERE message_id=?2",
                                    now_seconds() + 3600, std::string(message_id)));
  }
  bool lease_in_store_form(const StoreTime& lease) override { return lease.is_seconds(); }
  std::int64_t now_seconds() { return test.manual.clock().unix_epoch_seconds().value(); }
  // Borrowed: the bench must not outlive the test it was built on.
  LaneTest& test;
};

}  // namespace marnivole::sqlite_lane_testing

#endif  // MARNIVOLE_STORE_SQLITE_LANES_TEST_SUPPORT_H_
