/*
 * Runs the shared settlement, guard and update tables on the SQLite store, then walks one message
 * through ack, requeue and dead-letter. The steps of that walk build on each other, so their order
 * matters.
 */
#include "store-sqlite/lanes/settlement.h"

#include <gtest/gtest.h>

#include <limits>

#include "store-sqlite/lanes/test_support.h"

namespace marnivole {
namespace sqlite_lane_settlement_test {

using sqlite_lane_testing::LaneTest;
using sqlite_lane_testing::message;
using sqlite_lane_testing::V;
using sqlite_lane_testing::SqliteLaneBench;

// The behaviour both stores share is one table (store/lane_message_testing.h);
// the cases below it are this store's own.
TEST_F(LaneTest, SharedSettlementCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_settlement_cases(bench);
}

TEST_F(LaneTest, SharedSettlementGuardCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_settlement_guard_cases(bench);
}

TEST_F(LaneTest, SharedUpdateCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_update_cases(bench);
}

TEST_F(LaneTest, Settlements) {
  // A fixed clock makes the expected available_at values exact.
  manual.set_seconds(1000);
  project(message("m1"));
  set_lease("m1", 2000, "owner");
  EXPECT_EQ(get("m1").lease_until, StoreTime::seconds(2000));  // a lease reads back as its second
  // The call succeeds although the wrong claimant changes nothing, so the status has to be checked
  // separately.
  ASSERT_TRUE(store.run(store_op::AckProjectedLaneMessage{"m1", "intruder"}));
  EXPECT_EQ(get("m1").status, "claimed");
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"m1", "owner", R"({"err":1})", -7}));
  ProjectedLaneMessage requeued = get("m1");
  EXPECT_EQ(requeued.status, "pending");
  EXPECT_EQ(requeued.available_at, 1000);
  EXPECT_EQ(requeued.retry_count, 1);
  EXPECT_EQ(requeued.seq, 1);
  // The first requeue dropped the claim, so any name is accepted now; the absent error leaves the
  // earlier one stored.
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"m1", "anyone", std::nullopt, 30}));
  requeued = get("m1");
  EXPECT_EQ(requeued.available_at, 1030);
  EXPECT_EQ(requeued.retry_count, 2);
  EXPECT_EQ(requeued.error_json, R"({"err":1})");
  // 1000 plus the largest delay would overflow, so the sum stays at the maximum.
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{
      "m1", "anyone", std::nullopt, std::numeric_limits<std::int64_t>::max()}));
  EXPECT_EQ(get("m1").available_at, std::numeric_limits<std::int64_t>::max());
  // Claims the message again so that the dead-letter has a claim to clear.
  set_lease("m1", 2000, "owner");
  ASSERT_TRUE(store.run(store_op::DeadLetterProjectedLaneMessage{"m1", "owner", std::nullopt}));
  EXPECT_EQ(get("m1").status, "dead-letter");
  EXPECT_FALSE(get("m1").claimed_by);
  // The message is unclaimed by now, so only its final status can stop this requeue.
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"m1", "owner", std::nullopt, 0}));
  EXPECT_EQ(get("m1").status, "dead-letter");
  // A message that was never claimed may be acked by anyone.
  project(message("m2"));
  ASSERT_TRUE(store.run(store_op::AckProjectedLaneMessage{"m2", "anyone"}));
  EXPECT_EQ(get("m2").status, "completed");
}

}  // namespace sqlite_lane_settlement_test
}  // namespace marnivole
