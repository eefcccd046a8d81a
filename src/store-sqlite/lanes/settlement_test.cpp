#include "store-sqlite/lanes/settlement.h"

#include <gtest/gtest.h>

#include <limits>

#include "store-sqlite/lanes/test_support.h"

namespace marnivole {
namespace sqlite_lane_settlement_test {

using sqlite_lane_testing::LaneTest;
using sqlite_lane_testing::message;
using sqlite_lane_testing::V;

TEST_F(LaneTest, StatusLinksAndPayloadUpdates) {
  project(message("m1"));
  set_lease("m1", 100);
  EXPECT_EQ(get("m1").lease_until, StoreTime::seconds(100));
  ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageStatus{"m1", "dead-letter", R"({"e":1})"}));
  EXPECT_EQ(get("m1").claimed_by, "w1");  // dead-letter keeps the claim
  ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageStatus{"m1", "completed", std::nullopt}));
  EXPECT_FALSE(get("m1").claimed_by);
  EXPECT_FALSE(get("m1").lease_until);
  EXPECT_EQ(get("m1").error_json, R"({"e":1})");
  ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessageLinks{"m1", std::nullopt, std::nullopt, std::nullopt,
                                                                  std::nullopt}));
  EXPECT_FALSE(get("m1").inbox_tail_message_id);
  auto missing = store.run(store_op::UpdateProjectedLaneMessagePayload{"nope", "{}"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "recorded runtime transition conflict: lane message \"nope\" payload update matched 0 rows");
  ASSERT_TRUE(store.run(store_op::UpdateProjectedLaneMessagePayload{"m1", R"({"p":2})"}));
  EXPECT_EQ(get("m1").payload_json, R"({"p":2})");
}

TEST_F(LaneTest, Settlements) {
  manual.set_seconds(1000);
  project(message("m1"));
  set_lease("m1", 2000, "owner");
  ASSERT_TRUE(store.run(store_op::AckProjectedLaneMessage{"m1", "intruder"}));
  EXPECT_EQ(get("m1").status, "claimed");
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"m1", "owner", R"({"err":1})", -7}));
  ProjectedLaneMessage requeued = get("m1");
  EXPECT_EQ(requeued.status, "pending");
  EXPECT_EQ(requeued.available_at, 1000);
  EXPECT_EQ(requeued.retry_count, 1);
  EXPECT_EQ(requeued.seq, 1);
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"m1", "anyone", std::nullopt, 30}));
  requeued = get("m1");
  EXPECT_EQ(requeued.available_at, 1030);
  EXPECT_EQ(requeued.retry_count, 2);
  EXPECT_EQ(requeued.error_json, R"({"err":1})");
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{
      "m1", "anyone", std::nullopt, std::numeric_limits<std::int64_t>::max()}));
  EXPECT_EQ(get("m1").available_at, std::numeric_limits<std::int64_t>::max());
  set_lease("m1", 2000, "owner");
  ASSERT_TRUE(store.run(store_op::DeadLetterProjectedLaneMessage{"m1", "owner", std::nullopt}));
  EXPECT_EQ(get("m1").status, "dead-letter");
  EXPECT_FALSE(get("m1").claimed_by);
  ASSERT_TRUE(store.run(store_op::RequeueProjectedLaneMessage{"m1", "owner", std::nullopt, 0}));
  EXPECT_EQ(get("m1").status, "dead-letter");
  project(message("m2"));
  ASSERT_TRUE(store.run(store_op::AckProjectedLaneMessage{"m2", "anyone"}));
  EXPECT_EQ(get("m2").status, "completed");
}

}  // namespace sqlite_lane_settlement_test
}  // namespace marnivole
