/*
 * Pins the three runtime decisions with tables and single cases, concentrating on the edges of the
 * integer ranges and on NaN. Requests are built in memory and passed directly to the decision
 * functions, so the JSON entry points play no part here.
 */
#include "runtime/dispatch_decisions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace marnivole {
namespace dispatch_decisions_test {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The rows fill the records by position, so reordering members of the request or the decision
// would silently change what a row means. A request reads max_workers, inflight, pending,
// cancelling.
TEST(DispatchDecision, Table) {
  struct Case {
    RuntimeDispatchDecisionRequest request;
    RuntimeDispatchDecision expected;
  };
  // The first rows show limits of 0 and below acting as 1. The row with 9 in flight under a limit
  // of 4 would wrap if the free count were a plain unsigned subtraction. Among the cancelling
  // rows, 0 in flight with 3 pending is neither draining nor complete.
  const Case cases[] = {
      {{0, 0, 5, false}, {1, 1, true, false, false}},
      {{-5, 0, 5, false}, {1, 1, true, false, false}},
      {{kI64Min, 0, 5, false}, {1, 1, true, false, false}},
      {{4, 1, 10, false}, {4, 3, true, false, false}},
      {{4, 1, 2, false}, {4, 2, true, false, false}},
      {{4, 9, 2, false}, {4, 0, false, false, false}},
      {{4, 0, 0, false}, {4, 0, false, false, false}},
      {{kI64Max, 0, kU64Max, false}, {kI64Max, kI64Max, true, false, false}},
      {{4, kU64Max, kU64Max, false}, {4, 0, false, false, false}},
      {{4, 0, 3, true}, {4, 0, false, false, false}},
      {{4, 2, 3, true}, {4, 0, false, true, false}},
      {{4, 2, 0, true}, {4, 0, false, true, false}},
      {{4, 0, 0, true}, {4, 0, false, false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_runtime_dispatch(c.request), c.expected)
        << c.request.max_workers << " " << c.request.inflight << " " << c.request.pending << " "
        << c.request.cancelling;
  }
}

TEST(RetryDecision, Table) {
  // One optional stands for three outputs: a value in next means should_retry is true and
  // exhausted is false, and nullopt means the opposite.
  struct Case {
    std::uint64_t budget, attempt;
    std::uint64_t effective;
    std::optional<std::uint64_t> next;
  };
  // The last two rows sit at the top of the range: attempt max - 1 may still step to max, while
  // attempt max is refused and so is never incremented.
  const Case cases[] = {
      {0, 0, 1, 1},
      {0, 1, 1, std::nullopt},
      {3, 2, 3, 3},
      {3, 3, 3, std::nullopt},
      {3, 7, 3, std::nullopt},
      {kU64Max, kU64Max - 1, kU64Max, kU64Max},
      {kU64Max, kU64Max, kU64Max, std::nullopt},
  };
  for (const Case& c : cases) {
    const RuntimeRetryDecision decision = decide_runtime_retry({c.budget, c.attempt});
    EXPECT_EQ(decision.retry_budget, c.effective);
    EXPECT_EQ(decision.attempt_number, c.attempt);
    EXPECT_EQ(decision.should_retry, c.next.has_value());
    EXPECT_EQ(decision.exhausted, !c.next.has_value());
    EXPECT_EQ(decision.next_attempt_number, c.next) << c.budget << " " << c.attempt;
  }
}

TEST(BudgetSuspend, ReasonsAndOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Starts from a request of zeros, where no budget applies, lets the case set the fields it cares
  // about, and returns only the reason.
  auto with = [](auto&& set) {
    RuntimeBudgetSuspendRequest request;
    set(request);
    return decide_runtime_budget_suspend(request).reason;
  };
  using R = RuntimeBudgetSuspendRequest;
  EXPECT_EQ(with([](R&) {}), std::nullopt);
  EXPECT_EQ(with([](R& r) { r.token_budget = 10, r.token_used = 10; }), "token");
  EXPECT_EQ(with([](R& r) { r.token_budget = 10, r.token_used = 9; }), std::nullopt);
  EXPECT_EQ(with([](R& r) { r.token_budget = 0, r.token_used = 9; }), std::nullopt);
  EXPECT_EQ(with([](R& r) { r.token_budget = -1, r.token_used = kI64Max; }), std::nullopt);
  // Both the token and the cost budget are spent here; the earlier pair in the test order must
  // win.
  EXPECT_EQ(with([](R& r) { r.token_budget = 1, r.token_used = 1, r.cost_budget = 1, r.cost_used = 2; }), "token");
  EXPECT_EQ(with([](R& r) { r.time_budget_ms = 5, r.time_used_ms = 6, r.call_budget = 1, r.call_used = 1; }),
            "time");
  EXPECT_EQ(with([](R& r) { r.rate_limit = 5, r.rate_used = 5; }), "rate");
  EXPECT_EQ(with([](R& r) { r.step_budget = 5, r.step_used = 5; }), "step");
  EXPECT_EQ(with([](R& r) { r.call_budget = 5, r.call_used = 5; }), "call");
  EXPECT_EQ(with([](R& r) { r.cost_budget = 0.5, r.cost_used = 0.5; }), "cost");
  // NaN is tried on each side in turn, because the budget and the used amount are guarded by
  // different comparisons.
  EXPECT_EQ(with([&](R& r) { r.cost_budget = nan, r.cost_used = 1; }), std::nullopt);
  EXPECT_EQ(with([&](R& r) { r.cost_budget = 1, r.cost_used = nan; }), std::nullopt);
  EXPECT_EQ(with([](R& r) { r.cost_budget = -0.5, r.cost_used = 9; }), std::nullopt);
  // The positional values fill the first pair, token_budget and token_used, so the budget is
  // exactly reached.
  EXPECT_TRUE(decide_runtime_budget_suspend(R{1, 1}).should_suspend);
  EXPECT_FALSE(decide_runtime_budget_suspend(R{}).should_suspend);
}

}  // namespace dispatch_decisions_test
}  // namespace marnivole
