/*
 * Runs a table of requests through both overloads of tick_runtime_scheduler and compares the whole
 * tick, lists and flags, with one expected result per case.
 */
#include "runtime/scheduler_tick.h"

#include <gtest/gtest.h>

#include <vector>

namespace marnivole {
namespace scheduler_tick_test {

using Tokens = std::vector<RuntimeSchedulerToken>;

// Tokens differ in token_id alone, so the ids show order and duplicates.
RuntimeSchedulerToken token(std::string id) { return RuntimeSchedulerToken{"n", 1, std::move(id), std::nullopt}; }

TEST(SchedulerTick, SplitsInOrder) {
  const Tokens abc = {token("A"), token("B"), token("C")};
  struct Case {
    const char* name;
    Tokens pending;
    std::uint64_t inflight;
    std::int64_t max_workers;
    bool cancelling;
    Tokens dispatch, left;
    bool drain, complete;
  };
  // With 1 in flight and 3 workers there is room for two: A and B go, C stays. A limit of 0 still
  // lets one token go when nothing is in flight.
  const Case cases[] = {
      {"limit 0 dispatches one", abc, 0, 0, false, {token("A")}, {token("B"), token("C")}, false, false},
      {"capacity 2", abc, 1, 3, false, {token("A"), token("B")}, {token("C")}, false, false},
      {"full", abc, 3, 3, false, {}, abc, false, false},
      {"over full", abc, 9, 3, false, {}, abc, false, false},
      {"room for all", abc, 0, 10, false, abc, {}, false, false},
      {"duplicates stay", {token("A"), token("A")}, 0, 10, false, {token("A"), token("A")}, {}, false, false},
      {"cancelling, nothing in flight", abc, 0, 10, true, {}, abc, false, false},
      {"cancelling, in flight", abc, 2, 10, true, {}, abc, true, false},
      {"cancelling, empty", {}, 0, 10, true, {}, {}, false, true},
  };
  for (const Case& c : cases) {
    RuntimeSchedulerTickRequest request{c.pending, c.inflight, c.max_workers, c.cancelling};
    RuntimeSchedulerTick expected{c.dispatch, c.left, c.drain, c.complete};
    EXPECT_EQ(tick_runtime_scheduler(request), expected) << c.name;
    // The consuming call comes last because it leaves request.pending with moved-from tokens.
    EXPECT_EQ(tick_runtime_scheduler(std::move(request)), expected) << c.name;
  }
}

}  // namespace scheduler_tick_test
}  // namespace marnivole
