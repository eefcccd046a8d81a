// Three small decisions the runtime asks while it runs workflow work.
//
// Dispatch: how many pending units of work to launch now under a worker
// limit, and what a cancelling run still has to do. The effective limit is
// `max_workers`, or 1 when that is 0 or negative. Not cancelling: launch the
// smaller of `pending` and the free workers (limit minus `inflight`, 0 when
// `inflight` reaches the limit). Cancelling: launch nothing; drain while work
// is in flight; cancellation is complete when nothing is in flight or
// pending. The scheduler tick (scheduler_tick.h) applies the same launch
// rule to a token list (`runtime_launch_rule`).
//
// Retry: a `retry_budget` of 0 counts as 1; attempt numbers below the budget
// may retry, with the next attempt number `attempt_number + 1` (which always
// fits, since the attempt is below the budget).
//
// Budget suspension: a pair (budget, used) is hit when budget > 0 and
// used >= budget. The pairs are tested in the order token, time, rate, step,
// call, cost; the first hit names the reason. Integers compare as signed
// 64-bit values; the cost pair compares as doubles, so a NaN never hits.
//
// The decisions cannot fail; the `_from_str` entry points read their request
// from JSON text and write the answer as compact JSON, failing only with the
// JSON reader's error.
//
// Thread-safety: pure functions; no shared state.
#ifndef MARNIVOLE_RUNTIME_DISPATCH_DECISIONS_H_
#define MARNIVOLE_RUNTIME_DISPATCH_DECISIONS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_reader.h"

namespace marnivole {

// JSON forms of the records below: runtime record rules (json_record.h).
struct JsonRecordDescription;

// ---- dispatch ----

struct RuntimeDispatchDecisionRequest {
  std::int64_t max_workers = 0;
  std::uint64_t inflight = 0;
  std::uint64_t pending = 0;
  bool cancelling = false;

  friend bool operator==(const RuntimeDispatchDecisionRequest&, const RuntimeDispatchDecisionRequest&) = default;
};

struct RuntimeDispatchDecision {
  std::uint64_t worker_limit = 1;
  std::uint64_t launch_capacity = 0;
  bool should_launch = false;
  bool should_drain = false;
  bool cancellation_complete = false;

  friend bool operator==(const RuntimeDispatchDecision&, const RuntimeDispatchDecision&) = default;
};

// The launch rule shared by the dispatch decision and the scheduler tick.
struct RuntimeLaunch {
  std::uint64_t worker_limit = 1;
  std::uint64_t capacity = 0;
  bool should_drain = false;
  bool cancellation_complete = false;
};
RuntimeLaunch runtime_launch_rule(std::int64_t max_workers, std::uint64_t inflight, std::uint64_t pending,
                                  bool cancelling) noexcept;

const JsonRecordDescription& json_description(std::type_identity<RuntimeDispatchDecisionRequest>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeDispatchDecision>);
RuntimeDispatchDecision decide_runtime_dispatch(const RuntimeDispatchDecisionRequest& request) noexcept;
std::string runtime_dispatch_decision_json(const RuntimeDispatchDecision& decision);
std::expected<std::string, JsonError> decide_runtime_dispatch_from_str(std::string_view text);

// ---- retry ----

struct RuntimeRetryDecisionRequest {
  std::uint64_t retry_budget = 0;
  std::uint64_t attempt_number = 0;

  friend bool operator==(const RuntimeRetryDecisionRequest&, const RuntimeRetryDecisionRequest&) = default;
};

struct RuntimeRetryDecision {
  std::uint64_t retry_budget = 1;  // effective budget
  std::uint64_t attempt_number = 0;
  bool should_retry = false;
  bool exhausted = true;
  std::optional<std::uint64_t> next_attempt_number;

  friend bool operator==(const RuntimeRetryDecision&, const RuntimeRetryDecision&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RuntimeRetryDecisionRequest>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeRetryDecision>);
RuntimeRetryDecision decide_runtime_retry(const RuntimeRetryDecisionRequest& request) noexcept;
std::string runtime_retry_decision_json(const RuntimeRetryDecision& decision);
std::expected<std::string, JsonError> decide_runtime_retry_from_str(std::string_view text);

// ---- budget suspension ----

struct RuntimeBudgetSuspendRequest {
  std::int64_t token_budget = 0;
  std::int64_t token_used = 0;
  std::int64_t time_budget_ms = 0;
  std::int64_t time_used_ms = 0;
  std::int64_t rate_limit = 0;
  std::int64_t rate_used = 0;
  std::int64_t step_budget = 0;
  std::int64_t step_used = 0;
  std::int64_t call_budget = 0;
  std::int64_t call_used = 0;
  double cost_budget = 0.0;
  double cost_used = 0.0;

  friend bool operator==(const RuntimeBudgetSuspendRequest&, const RuntimeBudgetSuspendRequest&) = default;
};

struct RuntimeBudgetSuspendDecision {
  bool should_suspend = false;
  // "token", "time", "rate", "step", "call" or "cost"; absent when none.
  std::optional<std::string> reason;

  friend bool operator==(const RuntimeBudgetSuspendDecision&, const RuntimeBudgetSuspendDecision&) = default;
};

const JsonRecordDescription& json_description(std::type_identity<RuntimeBudgetSuspendRequest>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeBudgetSuspendDecision>);
RuntimeBudgetSuspendDecision decide_runtime_budget_suspend(const RuntimeBudgetSuspendRequest& request);
std::string runtime_budget_suspend_decision_json(const RuntimeBudgetSuspendDecision& decision);
std::expected<std::string, JsonError> decide_runtime_budget_suspend_from_str(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_DISPATCH_DECISIONS_H_
