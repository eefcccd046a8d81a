// Test support of the SQLite lane tests: a message builder and a fixture
// with short forms of the lane operations. Included by tests only.
#ifndef MARNIVOLE_STORE_SQLITE_LANES_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_SQLITE_LANES_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store-sqlite/core/test_support.h"

namespace marnivole::sqlite_lane_testing {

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
  ProjectedLaneMessage get(std::string id) {
    auto found = store.run(store_op::GetProjectedLaneMessage{id}).value();
    EXPECT_TRUE(found) << id;
    return found.value_or(ProjectedLaneMessage{});
  }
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
  void set_lease(std::string id, std::optional<std::int64_t> lease, std::string worker = "w1") {
    auto conn = raw();
    ASSERT_TRUE(conn->execute("UPDATE projected_lane_messages SET status='claimed', claimed_by=?1, lease_until=?2 "
                              "WHERE message_id=?3",
                              worker, lease, id));
  }
};

using V = std::vector<std::string>;

}  // namespace marnivole::sqlite_lane_testing

#endif  // MARNIVOLE_STORE_SQLITE_LANES_TEST_SUPPORT_H_
