/*
 * Runs the shared lane-message case tables against the SQLite store, covering projection, stored
 * values, namespaces, listing, narrow reads, read-back and counts. Each test wraps its fixture in
 * a SqliteLaneBench and hands it to one table function, which holds the expectations.
 */
#include "store-sqlite/lanes/messages.h"

#include <gtest/gtest.h>

#include "store-sqlite/lanes/test_support.h"

namespace marnivole {
namespace sqlite_lane_messages_test {

using sqlite_lane_testing::LaneTest;
using sqlite_lane_testing::SqliteLaneBench;

// The projection, listing and count cases are the shared table
// (store/lane_message_testing.h).
TEST_F(LaneTest, SharedProjectionCases) {
  // GoogleTest builds a new fixture object for each TEST_F, so the bench must be made inside the
  // test and refer to that fixture.
  SqliteLaneBench bench(*this);
  testing::run_lane_projection_cases(bench);
}

TEST_F(LaneTest, SharedStoredValueCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_stored_value_cases(bench);
}

TEST_F(LaneTest, SharedNamespaceCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_namespace_cases(bench);
}

TEST_F(LaneTest, SharedListingCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_listing_cases(bench);
}

TEST_F(LaneTest, SharedNarrowReadCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_narrow_read_cases(bench);
}

TEST_F(LaneTest, SharedReadBackCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_read_back_cases(bench);
}

TEST_F(LaneTest, SharedCountCases) {
  SqliteLaneBench bench(*this);
  testing::run_lane_count_cases(bench);
}

}  // namespace sqlite_lane_messages_test
}  // namespace marnivole
