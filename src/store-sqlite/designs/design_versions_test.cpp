// Workflow design snapshots and deltas on the SQLite store.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace sqlite_design_versions_test {

struct DesignVersionsTest : testing::StoreFixture {};

TEST_F(DesignVersionsTest, DesignSnapshotsAndDeltas) {
  // The seq is ten times the version, so the two columns can't be mixed up unnoticed. A failed
  // ASSERT leaves only this lambda, not the test.
  auto put = [&](std::int64_t version, std::int64_t schema) {
    ASSERT_TRUE(store.run(store_op::PutWorkflowDesignSnapshot{"wf", version, version * 10, "{}", schema}));
  };
  // Answers -1 when no snapshot matches, which no stored version here equals.
  auto version_at = [&](std::int64_t max, std::int64_t schema) -> std::int64_t {
    auto snapshot = store.run(store_op::GetWorkflowDesignSnapshot{"wf", max, schema}).value();
    return snapshot ? snapshot->version : -1;
  };
  put(1, 1);
  put(2, 1);
  put(5, 1);
  put(6, 2);
  EXPECT_EQ(version_at(4, 1), 2);
  // A bound below the lowest version finds nothing; the largest int64 bound below must bind
  // unchanged and stay within schema 1, so it answers 5 and not 6.
  EXPECT_EQ(version_at(0, 1), -1);
  EXPECT_EQ(version_at(std::numeric_limits<std::int64_t>::max(), 1), 5);
  EXPECT_EQ(version_at(9, 2), 6);
  // Moves the clock before the second put of version 5, so 777 in the row read back proves that a
  // replace renews created_at_ms.
  manual.set_ms(777);
  ASSERT_TRUE(store.run(store_op::PutWorkflowDesignSnapshot{"wf", 5, 99, R"({"x":1})", 1}));
  auto replaced = store.run(store_op::GetWorkflowDesignSnapshot{"wf", 5, 1}).value();
  EXPECT_EQ(replaced, (WorkflowDesignSnapshot{"wf", 5, 99, R"({"x":1})", 1, 777}));

  ASSERT_TRUE(store.run(store_op::PutWorkflowDesignDelta{"wf", WorkflowDesignDeltaWrite{3, 2, 30, "[1]", "[2]", 1}}));
  EXPECT_EQ(store.run(store_op::GetWorkflowDesignDelta{"wf", 3, 1}).value(),
            (WorkflowDesignDelta{"wf", 3, 2, 30, "[1]", "[2]", 1, 777}));
  // The same version under schema 2 isn't found.
  EXPECT_FALSE(store.run(store_op::GetWorkflowDesignDelta{"wf", 3, 2}).value());
  ASSERT_TRUE(store.run(store_op::ClearWorkflowDesignSnapshots{"wf"}));
  // Clearing a workflow without rows succeeds.
  ASSERT_TRUE(store.run(store_op::ClearWorkflowDesignSnapshots{"none"}));
  EXPECT_EQ(version_at(9, 1), -1);
  // The delta outlives the snapshot clear above.
  EXPECT_TRUE(store.run(store_op::GetWorkflowDesignDelta{"wf", 3, 1}).value());
  ASSERT_TRUE(store.run(store_op::ClearWorkflowDesignDeltas{"wf"}));
  EXPECT_FALSE(store.run(store_op::GetWorkflowDesignDelta{"wf", 3, 1}).value());
}

}  // namespace sqlite_design_versions_test
}  // namespace marnivole
