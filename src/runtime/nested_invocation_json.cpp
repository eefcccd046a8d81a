// JSON forms of nested invocation planning: reading the request, writing the plan.
#include "json/json_record.h"
#include "runtime/nested_invocation.h"

namespace marnivole {

// The required entries are the plain strings of the struct and the optional entries its
// std::optional members; a change to a member's type must be matched here.
const JsonRecordDescription& json_description(std::type_identity<RuntimeNestedInvocationPlanRequest>) {
  using R = RuntimeNestedInvocationPlanRequest;
  // A function-local static is built on the first call, with initialization guarded by the
  // language, so the returned reference stays valid for later callers.
  static const JsonRecordDescription d = json_struct<R>("RuntimeNestedInvocationPlanRequest", {
      json_required<&R::parent_run_id>("parent_run_id"),
      json_required<&R::workflow_id>("workflow_id"),
      json_optional<&R::result_state_key>("result_state_key"),
      json_optional<&R::run_id>("run_id"),
      json_optional<&R::invocation_key>("invocation_key"),
      json_required<&R::parent_conversation_id>("parent_conversation_id"),
      json_optional<&R::conversation_id>("conversation_id"),
      json_required<&R::parent_turn_node_id>("parent_turn_node_id"),
      json_optional<&R::turn_node_id>("turn_node_id"),
  });
  return d;
}

const JsonRecordDescription& json_description(std::type_identity<RuntimeNestedInvocationPlan>) {
  using R = RuntimeNestedInvocationPlan;
  // The order of entries is the key order of the written plan, so moving one changes the output
  // text.
  static const JsonRecordDescription d = json_struct<R>("RuntimeNestedInvocationPlan", {
      json_required<&R::child_run_id>("child_run_id"),
      json_required<&R::conversation_id>("conversation_id"),
      json_required<&R::turn_node_id>("turn_node_id"),
      json_required<&R::result_state_key>("result_state_key"),
  });
  return d;
}

std::string runtime_nested_invocation_plan_json(const RuntimeNestedInvocationPlan& plan) {
  std::string out;
  // Affects allocation only. A 36-character run id with the other three texts empty already takes
  // 116 characters, so longer plans make the string grow.
  out.reserve(128);
  push_record_text(out, plan);
  return out;
}

std::expected<std::string, JsonError> plan_runtime_nested_invocation_from_str(std::string_view text) {
  auto request = record_from_text<RuntimeNestedInvocationPlanRequest>(text);
  // Must come before the dereference below, which is undefined on an expected that holds an error.
  if (!request) return std::unexpected(std::move(request.error()));
  return runtime_nested_invocation_plan_json(plan_runtime_nested_invocation(*request));
}

}  // namespace marnivole
