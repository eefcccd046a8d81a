// The run-event log: appends, listings and the latest seq.
#include "store-sqlite/runs/server_run_events.h"

#include <gtest/gtest.h>

#include "store-sqlite/runs/test_support.h"
#include "store/first_run_events_testing.h"

namespace marnivole {
namespace sqlite_run_events_test {

using sqlite_run_testing::RunsTest;

TEST_F(RunsTest, FirstEventsOfManyRunsEqualThePerRunListings) {
  testing::expect_first_run_events_equal_per_run_loop(store);
}

TEST_F(RunsTest, EventsAcrossRuns) {
  EXPECT_EQ(append("A").seq, 1);
  EXPECT_EQ(append("B").seq, 2);
  const ServerRunEvent third = append("A", "note", R"({ "kept" : "as is" })");
  EXPECT_EQ(third.seq, 3);
  auto conn = raw();
  EXPECT_EQ(latest_server_run_event_seq(*conn, "A").value(), 3);
  EXPECT_EQ(latest_server_run_event_seq(*conn, "B").value(), 2);
  EXPECT_EQ(latest_server_run_event_seq(*conn, "none").value(), 0);
  auto events = store.run(store_op::ListServerRunEvents{"A", 0, 10}).value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], third);
  EXPECT_TRUE(store.run(store_op::ListServerRunEvents{"A", 3, 10}).value().empty());
  EXPECT_EQ(store.run(store_op::ListServerRunEvents{"A", 0, 1}).value().size(), 1u);

  // One recorded transition per transition_id, across runs and types.
  const std::string payload = R"({"transition_id":"t1"})";
  append("A", "workflow.recorded_transition.v1", payload);
  auto duplicate = store.run(store_op::AppendServerRunEvent{"B", "workflow.recorded_transition.v1", payload});
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().is<DatabaseError::Engine>());
  append("B", "note", payload);
}

}  // namespace sqlite_run_events_test
}  // namespace marnivole
