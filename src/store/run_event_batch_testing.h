// Test support for the store component: the cases of ListServerRunEventBatch
// and MeasureServerRunEvents that the tests of both stores run against a
// real database. Header-only; for tests.
#ifndef MARNIVOLE_STORE_RUN_EVENT_BATCH_TESTING_H_
#define MARNIVOLE_STORE_RUN_EVENT_BATCH_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "store/store_operations.h"

namespace marnivole::testing {

// Appends the fixture's events to `store` (which must hold no events of the
// runs "batch" and "other") and checks every case.
inline void expect_run_event_batches(DatabaseStore& store) {
  // Payloads of 10, 20, ... 60 bytes, interleaved with another run's.
  std::vector<std::int64_t> seqs;
  std::vector<std::int64_t> other_seqs;
  for (int i = 1; i <= 6; ++i) {
    const std::string payload = "\"" + std::string(static_cast<std::size_t>(10 * i - 2), 'x') + "\"";
    auto appended = store.run(
        store_op::AppendServerRunEvent{.run_id = "batch", .event_type = "step", .payload_json = payload});
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    seqs.push_back(appended->seq);
    auto other =
        store.run(store_op::AppendServerRunEvent{.run_id = "other", .event_type = "step", .payload_json = "{}"});
    ASSERT_TRUE(other.has_value()) << other.error().display();
    other_seqs.push_back(other->seq);
  }
  constexpr std::int64_t kLastSeq = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  auto batch = [&](std::int64_t after_seq, std::uint64_t limit, std::uint64_t max_bytes,
                   std::int64_t up_to_seq = std::numeric_limits<std::int64_t>::max(),
                   std::uint64_t max_event_bytes = std::numeric_limits<std::uint64_t>::max()) {
    auto events = store.run(store_op::ListServerRunEventBatch{.run_id = "batch",
                                                              .after_seq = after_seq,
                                                              .limit = limit,
                                                              .max_bytes = max_bytes,
                                                              .up_to_seq = up_to_seq,
                                                              .max_event_bytes = max_event_bytes});
    EXPECT_TRUE(events.has_value()) << events.error().display();
    std::vector<std::int64_t> out;
    for (const ServerRunEvent& event : events.value_or(std::vector<ServerRunEvent>())) {
      EXPECT_EQ(event.run_id, "batch");
      out.push_back(event.seq);
    }
    return out;
  };
  const struct {
    const char* name;
    std::int64_t after_seq;
    std::uint64_t limit;
    std::uint64_t max_bytes;
    std::vector<std::int64_t> seqs;
    std::int64_t up_to_seq = kLastSeq;
    std::uint64_t max_event_bytes = kAll;
  } cases[] = {
      {"no bound", 0, kAll, kAll, seqs},
      {"the limit", 0, 2, kAll, {seqs[0], seqs[1]}},
      {"limit 0", 0, 0, kAll, {}},
      // The event that reaches the bytes bound is the last; at least one.
      {"bytes reached by the second", 0, kAll, 30, {seqs[0], seqs[1]}},
      {"bytes passed by the second", 0, kAll, 29, {seqs[0], seqs[1]}},
      {"bytes one over the first", 0, kAll, 11, {seqs[0], seqs[1]}},
      {"bytes reached by the first", 0, kAll, 10, {seqs[0]}},
      {"bytes 0 counts as 1", 0, kAll, 0, {seqs[0]}},
      {"bytes and limit", 0, 1, 1000, {seqs[0]}},
      // After a seq, the bound counts from the first event after it.
      {"after the second", seqs[1], kAll, 30, {seqs[2]}},
      {"after the second, more bytes", seqs[1], kAll, 31, {seqs[2], seqs[3]}},
      {"after a seq of the other run", other_seqs[1], 2, kAll, {seqs[2], seqs[3]}},
      {"after the last", seqs[5], kAll, kAll, {}},
      {"a negative after_seq", -5, 1, kAll, {seqs[0]}},
      // What a measured read reads: up to its last seq, and none from the
      // first payload larger than its largest on.
      {"up to a seq", 0, kAll, kAll, {seqs[0], seqs[1], seqs[2], seqs[3]}, seqs[3]},
      {"up to the first", 0, kAll, kAll, {seqs[0]}, seqs[0]},
      {"up to a seq before the run's", 0, kAll, kAll, {}, seqs[0] - 1},
      {"up to a seq, after another", seqs[1], kAll, kAll, {seqs[2]}, seqs[2]},
      {"payloads up to 30 bytes", 0, kAll, kAll, {seqs[0], seqs[1], seqs[2]}, kLastSeq, 30},
      {"payloads up to 39 bytes", seqs[1], kAll, kAll, {seqs[2]}, kLastSeq, 39},
      {"no payload small enough", 0, kAll, kAll, {}, kLastSeq, 9},
      {"both bounds and the bytes", 0, kAll, 30, {seqs[0], seqs[1]}, seqs[4], 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch(c.after_seq, c.limit, c.max_bytes, c.up_to_seq, c.max_event_bytes), c.seqs) << c.name;
  }

  // The measure of what such a read reads, without the payloads.
  const struct {
    const char* name;
    std::int64_t after_seq;
    std::uint64_t limit;
    ServerRunEventMeasure measure;
  } measures[] = {
      {"all", 0, kAll, {6, seqs[5], 60, 210}},
      {"the first two", 0, 2, {2, seqs[1], 20, 30}},
      {"after the second, two", seqs[1], 2, {2, seqs[3], 40, 70}},
      {"after the last", seqs[5], kAll, {0, 0, 0, 0}},
      {"limit 0", 0, 0, {0, 0, 0, 0}},
      {"after a seq of the other run", other_seqs[4], kAll, {1, seqs[5], 60, 60}},
  };
  for (const auto& c : measures) {
    auto measured =
        store.run(store_op::MeasureServerRunEvents{.run_id = "batch", .after_seq = c.after_seq, .limit = c.limit});
    ASSERT_TRUE(measured.has_value()) << measured.error().display();
    EXPECT_EQ(*measured, c.measure) << c.name;
  }

  // Batches that continue after the last seq read cover the run's events.
  std::vector<std::int64_t> covered;
  for (std::int64_t after = 0;;) {
    const std::vector<std::int64_t> next = batch(after, 4, 25);
    if (next.empty()) break;
    covered.insert(covered.end(), next.begin(), next.end());
    after = next.back();
  }
  EXPECT_EQ(covered, seqs);
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_RUN_EVENT_BATCH_TESTING_H_
