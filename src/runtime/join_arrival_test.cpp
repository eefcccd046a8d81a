/*
 * Checks join arrival at three levels: counter adjustment alone, whole arrivals on records, and
 * the JSON entry point. Two tables cover the limits of masks, counters and join indexes, and the
 * other arrival tests trace merges and a plain release with small numbers. Arrivals are run
 * through apply_runtime_join_arrival or its JSON form, so the in-place function is exercised on
 * their copies.
 */
#include "runtime/join_arrival.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace marnivole {
namespace join_arrival_test {

using Counters = std::vector<std::int64_t>;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The cases at kMin and kMax guard against signed overflow, which is undefined: lowering kMin must
// give 0 without computing kMin - 1, and raising kMax must leave it as it is.
TEST(JoinCounters, Adjustment) {
  struct Case {
    const char* name;
    Counters before;
    std::int64_t mask;
    int step;
    Counters after;
  };
  const Case cases[] = {
      {"lower bits 0 and 2", {3, 3, 3}, 0b101, -1, {2, 3, 2}},
      {"raise bit 1", {0, 0}, 0b10, +1, {0, 1}},
      {"zero mask", {1, 1}, 0, -1, {1, 1}},
      {"negative mask adjusts nothing", {1, 1}, kMin | 1, -1, {1, 1}},
      {"lower floors at zero", {0}, 1, -1, {0}},
      {"negative counter lowered", {-4}, 1, -1, {0}},
      {"negative counter raised", {-4}, 1, +1, {0}},
      {"-1 raised", {-1}, 1, +1, {0}},
      {"smallest lowered", {kMin}, 1, -1, {0}},
      {"largest raised saturates", {kMax}, 1, +1, {kMax}},
      {"bits past the list skipped", {5}, 0b110, -1, {5}},
      {"empty list", {}, 0b1, +1, {}},
      {"bit 62", Counters(63, 1), std::int64_t{1} << 62, -1, [] {
         // 63 counters are the fewest that give bit 62 an entry, and bit 62 is the highest a
         // positive mask can have. Only the last counter drops from 1 to 0.
         Counters c(63, 1);
         c[62] = 0;
         return c;
       }()},
  };
  for (const Case& c : cases) {
    Counters counters = c.before;
    adjust_runtime_join_counters(counters, c.mask, c.step);
    EXPECT_EQ(counters, c.after) << c.name;
  }
}

TEST(JoinCounters, BitOfIndex) {
  EXPECT_EQ(runtime_join_bit(0), 1);
  EXPECT_EQ(runtime_join_bit(62), std::int64_t{1} << 62);
  // Bit 63 is the sign bit, so the result is the smallest signed value. From 64 on the shift
  // itself would be undefined, and the function answers 0 instead.
  EXPECT_EQ(runtime_join_bit(63), kMin);
  EXPECT_EQ(runtime_join_bit(64), 0);
  EXPECT_EQ(runtime_join_bit(std::numeric_limits<std::uint64_t>::max()), 0);
}

RuntimeJoinWaiter waiter(std::int64_t mask, std::string id, std::optional<std::string> parent = std::nullopt) {
  return RuntimeJoinWaiter{mask, std::move(id), std::move(parent)};
}

// Two tokens are expected at joins 0 and 1, hence counters {2, 2} and masks of 3. A loses bit 0,
// lowers counter 0 to 1 and waits with mask 2. B brings counter 0 to 0, so the join completes:
// withdrawing A and B takes counter 1 from 2 to 0, and the merged mask 2 & 2 = 2 raises it to 1,
// one token now standing for both.
TEST(JoinArrival, WorkedExampleTwoSteps) {
  RuntimeJoinArrivalRequest first;
  first.join_index = 0;
  first.join_outstanding = {2, 2};
  first.arrival = waiter(3, "A", "root");
  first.merge = true;
  const RuntimeJoinArrival a = apply_runtime_join_arrival(first);
  EXPECT_EQ(a.join_outstanding, (Counters{1, 2}));
  EXPECT_EQ(a.waiters, std::vector<RuntimeJoinWaiter>{waiter(2, "A", "root")});
  EXPECT_FALSE(a.released.has_value());
  EXPECT_EQ(a.collapsed_work_items, 0u);
  EXPECT_EQ(a.outstanding, 1);

  RuntimeJoinArrivalRequest second;
  second.join_index = 0;
  second.join_outstanding = a.join_outstanding;
  second.waiters = a.waiters;
  second.arrival = waiter(3, "B", "root");
  second.merge = true;
  const RuntimeJoinArrival b = apply_runtime_join_arrival(second);
  EXPECT_EQ(b.join_outstanding, (Counters{0, 1}));
  EXPECT_TRUE(b.waiters.empty());
  // B completes the join, but the result takes the id and parent of A, the oldest waiter.
  EXPECT_EQ(b.released, waiter(2, "A", "root"));
  EXPECT_EQ(b.collapsed_work_items, 1u);
  EXPECT_EQ(b.outstanding, 0);
}

// merge keeps its default of false. T loses bit 1, so its mask goes from 0b11 to 0b01 and counter
// 1 from 3 to 2. Counter 0 stays at 4 although T still has bit 0, because the remaining
// expectations are withdrawn only when a merge completes. T is released and also listed behind W.
TEST(JoinArrival, WithoutMergeReleasesAndKeepsTheArrival) {
  RuntimeJoinArrivalRequest request;
  request.join_index = 1;
  request.join_outstanding = {4, 3};
  request.waiters = {waiter(0, "W")};
  request.arrival = waiter(0b11, "T");
  const RuntimeJoinArrival answer = apply_runtime_join_arrival(request);
  EXPECT_EQ(answer.join_outstanding, (Counters{4, 2}));
  EXPECT_EQ(answer.waiters, (std::vector<RuntimeJoinWaiter>{waiter(0, "W"), waiter(0b01, "T")}));
  EXPECT_EQ(answer.released, waiter(0b01, "T"));
  EXPECT_EQ(answer.outstanding, 2);
}

TEST(JoinArrival, IndexEdges) {
  struct Case {
    const char* name;
    std::uint64_t join_index;
    Counters counters;
    std::int64_t mask;
    bool merge;
    Counters after;
    std::int64_t arrival_mask_after;
    bool released;
    std::int64_t outstanding;
  };
  // With one counter, index 63 has no entry and reads as 0; the mask kMin | 1 loses its sign bit
  // and becomes 1. Index 64 has no bit, so the mask stays whole. In the last case -3 is not 0, so
  // the merge keeps waiting, and nothing lifts the counter to 0 because the mask holds no bit to
  // adjust.
  const Case cases[] = {
      {"mask lacks the bit", 0, {2}, 0b10, false, {2}, 0b10, true, 2},
      {"index 63 clears the sign bit only", 63, {1}, kMin | 1, false, {1}, 1, true, 0},
      {"index 64 clears nothing", 64, {1}, kMin | 1, false, {1}, kMin | 1, true, 0},
      {"huge index", std::numeric_limits<std::uint64_t>::max(), {1}, -1, false, {1}, -1, true, 0},
      {"beyond the list, merge collapses at once", 5, {1}, 0, true, {1}, 0, true, 0},
      {"negative counter stays and blocks merge", 0, {-3}, 0, true, {-3}, 0, false, -3},
  };
  for (const Case& c : cases) {
    RuntimeJoinArrivalRequest request;
    request.join_index = c.join_index;
    request.join_outstanding = c.counters;
    request.arrival = waiter(c.mask, "T");
    request.merge = c.merge;
    const RuntimeJoinArrival answer = apply_runtime_join_arrival(request);
    EXPECT_EQ(answer.join_outstanding, c.after) << c.name;
    EXPECT_EQ(answer.released.has_value(), c.released) << c.name;
    // The last case releases nothing and the completed merge leaves no waiters, so both checks are
    // conditional. Each case still has its mask compared in at least one of the two places.
    if (answer.released) {
      EXPECT_EQ(answer.released->join_mask, c.arrival_mask_after) << c.name;
    }
    if (!answer.waiters.empty()) {
      EXPECT_EQ(answer.waiters.back().join_mask, c.arrival_mask_after) << c.name;
    }
    EXPECT_EQ(answer.outstanding, c.outstanding) << c.name;
  }
}

TEST(JoinArrival, MergeAloneReleasesTheArrivalAndRestoresItsJoins) {
  RuntimeJoinArrivalRequest request;
  request.join_index = 0;
  request.join_outstanding = {1, 0, 2};
  request.arrival = waiter(0b111, "T", "P");
  request.merge = true;
  const RuntimeJoinArrival answer = apply_runtime_join_arrival(request);
  // Bit 0 cleared (counter 0 -> 0); then bits 1 and 2 go down and up: the
  // counter at 0 ends at 1.
  EXPECT_EQ(answer.join_outstanding, (Counters{0, 1, 2}));
  // The AND over a single mask is that mask, and with no earlier waiter the arrival supplies its
  // own id and parent.
  EXPECT_EQ(answer.released, waiter(0b110, "T", "P"));
  EXPECT_EQ(answer.collapsed_work_items, 0u);
  EXPECT_TRUE(answer.waiters.empty());
}

// B's negative mask moves no counter but still takes part in the AND: 0b110 & (kMin | 0b100) gives
// 0b100, and C and D leave that unchanged. Counter 2 runs 3, 2, 1, 0 through A, C and D, then back
// to 1.
TEST(JoinArrival, CollapseAndsMasksIncludingNonPositiveOnes) {
  RuntimeJoinArrivalRequest request;
  request.join_index = 0;
  request.join_outstanding = {1, 3, 3};
  request.waiters = {waiter(0b110, "A"), waiter(kMin | 0b100, "B"), waiter(0b100, "C")};
  request.arrival = waiter(0b101, "D");
  request.merge = true;
  const RuntimeJoinArrival answer = apply_runtime_join_arrival(request);
  // Lowered by A (bits 1, 2), B (negative: nothing), C (bit 2), D (bit 2);
  // merged mask 0b100 raises bit 2 again.
  EXPECT_EQ(answer.join_outstanding, (Counters{0, 2, 1}));
  EXPECT_EQ(answer.released, waiter(0b100, "A"));
  EXPECT_EQ(answer.collapsed_work_items, 3u);
  EXPECT_EQ(answer.outstanding, 0);
}

}  // namespace join_arrival_test
}  // namespace marnivole

namespace marnivole {
namespace join_arrival_test {

// The same two arrivals as the worked example on records, but without parents. The second request
// repeats the counters and waiters of the first answer, as a caller would carry them forward. A
// parent left out of the request is written as null.
TEST(JoinArrivalJson, WorkedExampleText) {
  const auto first = apply_runtime_join_arrival_from_str(
      R"({"join_index":0,"join_outstanding":[2,2],"arrival":{"join_mask":3,"token_id":"A"},"merge":true})");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first,
            R"({"join_outstanding":[1,2],"waiters":[{"join_mask":2,"token_id":"A","parent_token_id":null}],)"
            R"("released":null,"collapsed_work_items":0,"outstanding":1})");
  const auto second = apply_runtime_join_arrival_from_str(
      R"({"join_index":0,"join_outstanding":[1,2],"waiters":[{"join_mask":2,"token_id":"A","parent_token_id":null}],)"
      R"("arrival":{"join_mask":3,"token_id":"B"},"merge":true})");
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(*second,
            R"({"join_outstanding":[0,1],"waiters":[],"released":{"join_mask":2,"token_id":"A","parent_token_id":null},)"
            R"("collapsed_work_items":1,"outstanding":0})");
}

// The first two texts also lack required keys, yet the bad join_index is what gets reported, since
// its value is read before the end of the object is reached.
TEST(JoinArrivalJson, Errors) {
  EXPECT_EQ(apply_runtime_join_arrival_from_str(R"({"join_index":-1})").error().display(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(apply_runtime_join_arrival_from_str(R"({"join_index":1.0})").error().display(),
            "invalid type: floating point `1.0`, expected u64");
  // An array is accepted as a form of the waiter record, so [1] supplies join_mask and then fails
  // for want of token_id.
  EXPECT_EQ(apply_runtime_join_arrival_from_str(R"({"join_index":0,"join_outstanding":[],"arrival":[1]})").error().display(),
            "invalid length 1, expected struct RuntimeJoinWaiter with 3 elements");
}

}  // namespace join_arrival_test
}  // namespace marnivole
