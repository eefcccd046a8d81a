#include "store-sqlite/lanes/messages.h"

#include <gtest/gtest.h>

#include "store-sqlite/lanes/test_support.h"

namespace marnivole {
namespace sqlite_lane_messages_test {

using sqlite_lane_testing::LaneTest;
using sqlite_lane_testing::message;
using sqlite_lane_testing::V;

TEST_F(LaneTest, ProjectionSequencesAndLinks) {
  project(message("m1"));
  project(message("m2"));
  project(message("m3", "other"));
  project(message("m4", "inbox", 100, "ns2"));
  const ProjectedLaneMessage m1 = get("m1"), m2 = get("m2"), m3 = get("m3"), m4 = get("m4");
  EXPECT_EQ(m1.seq, 1);
  EXPECT_FALSE(m1.prev_message_id);
  EXPECT_FALSE(m1.next_message_id);
  EXPECT_EQ(m1.inbox_tail_message_id, "m1");
  EXPECT_EQ(m1.conversation_tail_message_id, "m1");
  EXPECT_EQ(m2.seq, 2);
  EXPECT_EQ(m2.prev_message_id, "m1");
  EXPECT_EQ(m3.seq, 1);                // its own inbox
  EXPECT_EQ(m3.conversation_seq, 3);   // the conversation spans both inboxes
  EXPECT_EQ(m4.seq, 1);                // another namespace
  EXPECT_EQ(m1.purpose, "user_visible");
  EXPECT_EQ(m1.retry_count, 0);
  EXPECT_FALSE(m1.lease_until);

  // The same id again, other fields and namespace: nothing changes.
  NewProjectedLaneMessage again = message("m1", "inbox", 999, "ns3");
  again.purpose = "system";
  project(again);
  EXPECT_EQ(get("m1"), m1);
  project(message("m5"));
  EXPECT_EQ(get("m5").seq, 3);

  NewProjectedLaneMessage purposed = message("m6");
  purposed.purpose = "system";
  project(purposed);
  EXPECT_EQ(get("m6").purpose, "system");

  auto empty = store.run(store_op::ProjectLaneMessage{message("m7", "inbox", 1, "")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "namespace must not be empty");
  project(message("m8", "inbox", 1, " "));

  // A clear restarts the sequences and answers the count.
  EXPECT_EQ(store.run(store_op::ClearProjectedLaneMessages{"ns"}).value(), 5u);
  project(message("m9"));
  EXPECT_EQ(get("m9").seq, 1);
}

TEST_F(LaneTest, ListingFiltersOrderAndLimit) {
  project(message("b", "inbox", 200));
  project(message("a", "inbox", 100));
  NewProjectedLaneMessage correlated = message("c", "inbox", 100);
  correlated.correlation_id = "corr";
  project(correlated);
  LaneMessageFilter all;
  EXPECT_EQ(list(all), (V{"a", "c", "b"}));  // created_at, then seq
  all.newest_first = true;
  all.limit = 2;
  EXPECT_EQ(list(all), (V{"b", "c"}));
  LaneMessageFilter corr;
  corr.correlation_id = "corr";
  corr.reply_to_message_id = "whatever";
  EXPECT_EQ(list(corr), (V{"c"}));
  LaneMessageFilter bounds;
  bounds.created_at_gte = 100;
  bounds.created_at_lte = 100;
  EXPECT_EQ(list(bounds), (V{"a", "c"}));
  bounds.limit = 0;
  EXPECT_EQ(list(bounds), (V{}));
  auto by_run = store.run(store_op::ListProjectedLaneMessages{LaneMessageFilter{}, std::string("r")}).value();
  EXPECT_TRUE(by_run.empty());
}

}  // namespace sqlite_lane_messages_test
}  // namespace marnivole
