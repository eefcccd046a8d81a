/*
 * Decides how much work to launch, whether a failed attempt may run again and whether a spent
 * budget suspends a run. Each decision is computed from its request alone, with no state kept
 * between calls. The dispatch decision takes its numbers from the shared launch rule and only adds
 * the launch flag.
 */
#include "runtime/dispatch_decisions.h"

#include <algorithm>

namespace marnivole {

RuntimeLaunch runtime_launch_rule(std::int64_t max_workers, std::uint64_t inflight, std::uint64_t pending,
                                  bool cancelling) noexcept {
  RuntimeLaunch launch;
  // The cast follows the range check because a negative value cast to unsigned would become a huge
  // limit.
  launch.worker_limit = max_workers >= 1 ? static_cast<std::uint64_t>(max_workers) : 1;
  if (cancelling) {
    launch.capacity = 0;
    launch.should_drain = inflight > 0;
    // With nothing in flight but 3 pending, both flags stay false: cancellation completes only
    // once the caller passes pending as 0.
    launch.cancellation_complete = inflight == 0 && pending == 0;
    return launch;
  }
  // The comparison comes first because the subtraction is unsigned and would wrap when inflight
  // exceeds the limit. Limit 4 with 1 in flight leaves 3 free, so 10 pending units give a capacity
  // of 3.
  const std::uint64_t free = inflight >= launch.worker_limit ? 0 : launch.worker_limit - inflight;
  launch.capacity = std::min(pending, free);
  return launch;
}

RuntimeDispatchDecision decide_runtime_dispatch(const RuntimeDispatchDecisionRequest& request) noexcept {
  const RuntimeLaunch launch =
      runtime_launch_rule(request.max_workers, request.inflight, request.pending, request.cancelling);
  RuntimeDispatchDecision decision;
  decision.worker_limit = launch.worker_limit;
  decision.launch_capacity = launch.capacity;
  decision.should_launch = launch.capacity > 0;
  decision.should_drain = launch.should_drain;
  decision.cancellation_complete = launch.cancellation_complete;
  return decision;
}

RuntimeRetryDecision decide_runtime_retry(const RuntimeRetryDecisionRequest& request) noexcept {
  RuntimeRetryDecision decision;
  // From here on the effective budget is used, so a budget of 0 allows attempt 0 to retry as
  // attempt 1 and then stops.
  decision.retry_budget = request.retry_budget == 0 ? 1 : request.retry_budget;
  decision.attempt_number = request.attempt_number;
  decision.should_retry = request.attempt_number < decision.retry_budget;
  decision.exhausted = !decision.should_retry;
  // Below the budget, so below the largest value: the sum fits.
  if (decision.should_retry) decision.next_attempt_number = request.attempt_number + 1;
  return decision;
}

namespace {

bool hit(std::int64_t budget, std::int64_t used) { return budget > 0 && used >= budget; }

// Ordered comparisons: false whenever either side is NaN.
bool hit(double budget, double used) { return budget > 0.0 && used >= budget; }

}  // namespace

// The argument types pick the overload of hit: the five integer pairs compare exactly, and only
// the cost pair goes through the double version. The else-if order is the priority of reasons when
// several budgets are spent at once.
RuntimeBudgetSuspendDecision decide_runtime_budget_suspend(const RuntimeBudgetSuspendRequest& request) {
  const char* reason = nullptr;
  if (hit(request.token_budget, request.token_used)) {
    reason = "token";
  } else if (hit(request.time_budget_ms, request.time_used_ms)) {
    reason = "time";
  } else if (hit(request.rate_limit, request.rate_used)) {
    reason = "rate";
  } else if (hit(request.step_budget, request.step_used)) {
    reason = "step";
  } else if (hit(request.call_budget, request.call_used)) {
    reason = "call";
  } else if (hit(request.cost_budget, request.cost_used)) {
    reason = "cost";
  }
  RuntimeBudgetSuspendDecision decision;
  decision.should_suspend = reason != nullptr;
  if (reason != nullptr) decision.reason = reason;
  return decision;
}

}  // namespace marnivole
