// The run-event log: appends, listings and the latest seq.
#include "store-sqlite/runs/server_run_events.h"

#include <gtest/gtest.h>

#include "store-sqlite/runs/test_support.h"
#include "store/first_run_events_testing.h"
#include "store/run_event_batch_testing.h"

namespace marnivole {
namespace sqlite_run_events_test {

using sqlite_run_testing::RunsTest;

TEST_F(RunsTest, FirstEventsOfManyRunsEqualThePerRunListings) {
  testing::expect_first_run_events_equal_per_run_loop(store);
}

// Batches by count and by payload bytes, continuing after a seq.
TEST_F(RunsTest, EventBatchesStopAtTheirLimitOrTheirBytes) { testing::expect_run_event_batches(store); }

// The payloads' fields, read in place.
TEST_F(RunsTest, EventFieldBatchesAnswerThePayloadsFields) {
  sqlite_run_testing::SqliteServerRunBench bench(*this);
  testing::expect_run_event_field_batches(store, [&](std::string_view statement) { bench.sql(statement); });
}

TEST_F(RunsTest, NarrowFirstEventsAnswerWhatTheyNarrow) {
  sqlite_run_testing::SqliteServerRunBench bench(*this);
  testing::expect_narrow_first_run_events_equal_full_reads(store,
                                                           [&](std::string_view statement) { bench.sql(statement); });
}

// Appends, listings, the latest seq and the transition-id key: the shared
// cases.
TEST_F(RunsTest, SharedEventCases) {
  sqlite_run_testing::SqliteServerRunBench bench(*this);
  testing::run_run_event_cases(bench);
}

// Seqs count from 1 across runs, without gaps.
TEST_F(RunsTest, SeqsCountFromOneAcrossRuns) {
  EXPECT_EQ(append("A").seq, 1);
  EXPECT_EQ(append("B").seq, 2);
  EXPECT_EQ(append("A", "note", R"({ "kept" : "as is" })").seq, 3);
}

}  // namespace sqlite_run_events_test
}  // namespace marnivole
