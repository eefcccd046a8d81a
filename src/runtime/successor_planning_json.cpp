// JSON forms of successor planning: reading the request, writing the plan.
#include <algorithm>

#include "json/json_record.h"
#include "runtime/successor_planning.h"

namespace marnivole {

// The description is a function-local static: it is built on the first call, concurrent first
// calls are synchronised by the language, and later calls return the same object.
const JsonRecordDescription& json_description(std::type_identity<RuntimeSuccessor>) {
  using R = RuntimeSuccessor;
  static const JsonRecordDescription d = json_struct<R>("RuntimeSuccessor", {
      json_required<&R::node_id>("node_id"),
      json_required<&R::join_mask>("join_mask"),
  });
  return d;
}

// Two members need not carry a value: parent_token_id is optional and successors is defaulted. The
// member's own default is an empty list, for which planning yields no tokens and returns the
// counters as they came.
const JsonRecordDescription& json_description(std::type_identity<RuntimeSuccessorPlanRequest>) {
  using R = RuntimeSuccessorPlanRequest;
  static const JsonRecordDescription d = json_struct<R>("RuntimeSuccessorPlanRequest", {
      json_required<&R::token_id>("token_id"),
      json_optional<&R::parent_token_id>("parent_token_id"),
      json_required<&R::step_seq>("step_seq"),
      json_required<&R::current_join_mask>("current_join_mask"),
      json_required<&R::join_outstanding>("join_outstanding"),
      json_defaulted<&R::successors>("successors"),
  });
  return d;
}

// The members stand in the order in which the plan's JSON lists them, so reordering them here
// changes the text that callers receive.
const JsonRecordDescription& json_description(std::type_identity<RuntimePlannedToken>) {
  using R = RuntimePlannedToken;
  static const JsonRecordDescription d = json_struct<R>("RuntimePlannedToken", {
      json_required<&R::node_id>("node_id"),
      json_required<&R::join_mask>("join_mask"),
      json_required<&R::token_id>("token_id"),
      json_optional<&R::parent_token_id>("parent_token_id"),
      json_required<&R::spawned>("spawned"),
  });
  return d;
}

const JsonRecordDescription& json_description(std::type_identity<RuntimeSuccessorPlan>) {
  using R = RuntimeSuccessorPlan;
  static const JsonRecordDescription d = json_struct<R>("RuntimeSuccessorPlan", {
      json_required<&R::tokens>("tokens"),
      json_required<&R::join_outstanding>("join_outstanding"),
  });
  return d;
}

std::string runtime_successor_plan_json(const RuntimeSuccessorPlan& plan) {
  std::string out;
  out.reserve(128);
  push_record_text(out, plan);
  return out;
}

// Reads, plans and writes in one go. Planning has no error path, so a request that reads
// successfully yields a text.
std::expected<std::string, JsonError> plan_runtime_successors_from_str(std::string_view text) {
  auto request = record_from_text<RuntimeSuccessorPlanRequest>(text);
  // Nothing is planned from a request that did not read; the reader's error is moved out to the
  // caller as it is.
  if (!request) return std::unexpected(std::move(request.error()));
  // The answer is about as long as the request (it repeats its texts).
  std::string out;
  // The explicit std::size_t is needed because 128 is an int and std::max could not deduce one
  // common type. The reservation is no limit: the string still grows if spawned ids make the
  // answer longer.
  out.reserve(std::max<std::size_t>(128, text.size()));
  push_record_text(out, plan_runtime_successors(*request));
  return out;
}

}  // namespace marnivole
