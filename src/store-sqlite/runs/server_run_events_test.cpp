// The run-event log: appends, listings and the latest seq.
#include "store-sqlite/runs/server_run_events.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// A field read holds every payload of its type whole, one at a time.
TEST_F(RunsTest, AFieldReadIsMeasuredByThePayloadsOfItsType) {
  testing::expect_run_event_field_measures(
      store, {{.name = "store",
               .measure = [&](const store_op::MeasureServerRunEvents& op) { return store.run(op); },
               .reads_whole = [](std::uint64_t, std::uint64_t) { return true; }}});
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

// A payload is read whole whatever its length (one spanning many overflow
// pages included), one past max_event_bytes ends the batch before it, and
// a row that holds its payload as another type than text (this store
// writes texts only) fails the read, as a column of the wrong type does.
TEST_F(RunsTest, EventBatchesReadEachPayloadWhole) {
  sqlite_run_testing::SqliteServerRunBench bench(*this);
  const std::string long_text = R"({"s":")" + std::string(300000, 'x') + R"(\"\u00e9\""})";
  append("R", "long", long_text);
  append("R", "small", "[1]");
  bench.sql("INSERT INTO server_run_events(run_id, event_type, payload_json, created_at_ms) "
            "VALUES ('R', 'empty', '', 3)");
  append("R", "last", "{}");
  auto all = store.run(store_op::ListServerRunEventBatch{.run_id = "R", .limit = 100, .max_bytes = 1 << 30});
  ASSERT_TRUE(all.has_value()) << all.error().display();
  std::vector<std::pair<std::string, std::string>> read;
  for (const ServerRunEvent& event : *all) read.emplace_back(event.event_type, event.payload_json);
  EXPECT_EQ(read, (std::vector<std::pair<std::string, std::string>>{
                      {"long", long_text}, {"small", "[1]"}, {"empty", ""}, {"last", "{}"}}));

  struct Bounded {
    std::int64_t after_seq;
    std::uint64_t max_event_bytes;
    std::size_t events;
  };
  for (const Bounded& c : {Bounded{0, long_text.size(), 4}, Bounded{0, long_text.size() - 1, 0},
                           Bounded{(*all)[0].seq, 2, 0}, Bounded{(*all)[0].seq, 3, 3}}) {
    auto bounded = store.run(store_op::ListServerRunEventBatch{
        .run_id = "R", .after_seq = c.after_seq, .limit = 100, .max_bytes = 1 << 30,
        .max_event_bytes = c.max_event_bytes});
    ASSERT_TRUE(bounded.has_value());
    EXPECT_EQ(bounded->size(), c.events) << c.after_seq << " " << c.max_event_bytes;
  }

  bench.sql("INSERT INTO server_run_events(run_id, event_type, payload_json, created_at_ms) "
            "VALUES ('T', 't', X'7B7D', 1)");
  auto refused = store.run(store_op::ListServerRunEventBatch{.run_id = "T", .limit = 100, .max_bytes = 1 << 30});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "SQLite operation failed: Invalid column type Blob at index: 3, name: payload_json");
}

// Seqs count from 1 across runs, without gaps.
TEST_F(RunsTest, SeqsCountFromOneAcrossRuns) {
  EXPECT_EQ(append("A").seq, 1);
  EXPECT_EQ(append("B").seq, 2);
  EXPECT_EQ(append("A", "note", R"({ "kept" : "as is" })").seq, 3);
}

}  // namespace sqlite_run_events_test
}  // namespace marnivole
