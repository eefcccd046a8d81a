/*
 * Settles each field of the plan on its own, reading only the request: a given value is copied as
 * it stands, otherwise a parent value or a derived text fills in.
 */
#include "runtime/nested_invocation.h"

#include "contracts/stable_id.h"

namespace marnivole {

RuntimeNestedInvocationPlan plan_runtime_nested_invocation(const RuntimeNestedInvocationPlanRequest& request) {
  RuntimeNestedInvocationPlan plan;
  if (request.result_state_key) {
    plan.result_state_key = *request.result_state_key;
  } else {
    plan.result_state_key = "workflow_result::";
    plan.result_state_key += request.workflow_id;
  }
  // Must be settled before the child run id, which hashes the chosen node: naming the parent's
  // node explicitly yields the same id as leaving it out.
  plan.turn_node_id = request.turn_node_id.value_or(request.parent_turn_node_id);
  if (request.run_id) {
    plan.child_run_id = *request.run_id;
  } else {
    // The request's own key (not the default above) goes into the id.
    const std::string_view parts[] = {
        request.parent_run_id,
        request.workflow_id,
        request.result_state_key ? std::string_view(*request.result_state_key) : std::string_view(),
        plan.turn_node_id,
        request.invocation_key ? std::string_view(*request.invocation_key) : std::string_view(),
    };
    plan.child_run_id = uuid_hyphenated(stable_id("workflow.child_run", parts));
  }
  plan.conversation_id = request.conversation_id.value_or(request.parent_conversation_id);
  return plan;
}

}  // namespace marnivole
