// JSON forms of the dispatch, retry and budget-suspension decisions.
#include "json/json_record.h"
#include "runtime/dispatch_decisions.h"

namespace marnivole {

namespace {

// Serialises a decision record; the record type is deduced from the argument, so the three public
// writers share this body.
template <class Answer>
std::string answer_text(const Answer& answer) {
  std::string out;
  // A starting capacity that spares small answers repeated growth; it is no limit, as the string
  // still grows beyond it.
  out.reserve(128);
  push_record_text(out, answer);
  return out;
}

// Reads a request, decides and writes the answer, in that order. Request must be named by the
// caller because no parameter mentions it, while Decide is deduced from the lambda.
template <class Request, class Decide>
std::expected<std::string, JsonError> decide_from_str(std::string_view text, Decide decide) {
  auto request = record_from_text<Request>(text);
  // A reading error is handed on unchanged and the decision is not run, so no answer is produced
  // from a partly read request.
  if (!request) return std::unexpected(std::move(request.error()));
  return answer_text(decide(*request));
}

}  // namespace

// The type_identity parameter is an empty tag: it selects the overload for a record type without
// needing an object of that type. The other descriptions work the same way.
const JsonRecordDescription& json_description(std::type_identity<RuntimeDispatchDecisionRequest>) {
  using R = RuntimeDispatchDecisionRequest;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Initialisation of a local static is thread-safe, which keeps concurrent first calls
  // sound.
  static const JsonRecordDescription d = json_struct<R>("RuntimeDispatchDecisionRequest", {
      json_required<&R::max_workers>("max_workers"),
      json_required<&R::inflight>("inflight"),
      json_required<&R::pending>("pending"),
      json_defaulted<&R::cancelling>("cancelling"),
  });
  return d;
}

// These keys are the external form of the decision; renaming a member is harmless to readers of
// the JSON, but changing a quoted key is not.
const JsonRecordDescription& json_description(std::type_identity<RuntimeDispatchDecision>) {
  using R = RuntimeDispatchDecision;
  static const JsonRecordDescription d = json_struct<R>("RuntimeDispatchDecision", {
      json_required<&R::worker_limit>("worker_limit"),
      json_required<&R::launch_capacity>("launch_capacity"),
      json_required<&R::should_launch>("should_launch"),
      json_required<&R::should_drain>("should_drain"),
      json_required<&R::cancellation_complete>("cancellation_complete"),
  });
  return d;
}

// The budget is described as the caller sent it; replacing 0 by 1 happens in the decision, not
// while reading.
const JsonRecordDescription& json_description(std::type_identity<RuntimeRetryDecisionRequest>) {
  using R = RuntimeRetryDecisionRequest;
  static const JsonRecordDescription d = json_struct<R>("RuntimeRetryDecisionRequest", {
      json_required<&R::retry_budget>("retry_budget"),
      json_required<&R::attempt_number>("attempt_number"),
  });
  return d;
}

// The budget written here is the effective one, so a request with budget 0 and attempt 0 is
// answered with budget 1, should_retry true and next attempt 1. The next attempt is described as
// optional because an exhausted retry has none.
const JsonRecordDescription& json_description(std::type_identity<RuntimeRetryDecision>) {
  using R = RuntimeRetryDecision;
  static const JsonRecordDescription d = json_struct<R>("RuntimeRetryDecision", {
      json_required<&R::retry_budget>("retry_budget"),
      json_required<&R::attempt_number>("attempt_number"),
      json_required<&R::should_retry>("should_retry"),
      json_required<&R::exhausted>("exhausted"),
      json_optional<&R::next_attempt_number>("next_attempt_number"),
  });
  return d;
}

// The key for time carries its unit, as the member does. A budget that should not apply still has
// its own entry here and is given as 0 or less, which the decision treats as no limit.
const JsonRecordDescription& json_description(std::type_identity<RuntimeBudgetSuspendRequest>) {
  using R = RuntimeBudgetSuspendRequest;
  static const JsonRecordDescription d = json_struct<R>("RuntimeBudgetSuspendRequest", {
      json_required<&R::token_budget>("token_budget"),
      json_required<&R::token_used>("token_used"),
      json_required<&R::time_budget_ms>("time_budget_ms"),
      json_required<&R::time_used_ms>("time_used_ms"),
      json_required<&R::rate_limit>("rate_limit"),
      json_required<&R::rate_used>("rate_used"),
      json_required<&R::step_budget>("step_budget"),
      json_required<&R::step_used>("step_used"),
      json_required<&R::call_budget>("call_budget"),
      json_required<&R::call_used>("call_used"),
      json_required<&R::cost_budget>("cost_budget"),
      json_required<&R::cost_used>("cost_used"),
  });
  return d;
}

// The reason is optional because it has a value only when should_suspend is true.
const JsonRecordDescription& json_description(std::type_identity<RuntimeBudgetSuspendDecision>) {
  using R = RuntimeBudgetSuspendDecision;
  static const JsonRecordDescription d = json_struct<R>("RuntimeBudgetSuspendDecision", {
      json_required<&R::should_suspend>("should_suspend"),
      json_optional<&R::reason>("reason"),
  });
  return d;
}

std::string runtime_dispatch_decision_json(const RuntimeDispatchDecision& decision) { return answer_text(decision); }
std::string runtime_retry_decision_json(const RuntimeRetryDecision& decision) { return answer_text(decision); }
std::string runtime_budget_suspend_decision_json(const RuntimeBudgetSuspendDecision& decision) {
  return answer_text(decision);
}

// The three entry points differ only in the request type and the decision they pass on, so their
// handling of errors and output stays identical.
std::expected<std::string, JsonError> decide_runtime_dispatch_from_str(std::string_view text) {
  return decide_from_str<RuntimeDispatchDecisionRequest>(text, [](const auto& r) { return decide_runtime_dispatch(r); });
}

std::expected<std::string, JsonError> decide_runtime_retry_from_str(std::string_view text) {
  return decide_from_str<RuntimeRetryDecisionRequest>(text, [](const auto& r) { return decide_runtime_retry(r); });
}

std::expected<std::string, JsonError> decide_runtime_budget_suspend_from_str(std::string_view text) {
  return decide_from_str<RuntimeBudgetSuspendRequest>(text,
                                                      [](const auto& r) { return decide_runtime_budget_suspend(r); });
}

}  // namespace marnivole
