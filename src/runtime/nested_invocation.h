// Nested invocation planning: the identity of a child run before it starts.
//
// The plan is deterministic, so a retried invocation addresses the same
// child run:
//   result_state_key = the given key, else "workflow_result::{workflow_id}";
//   turn_node_id     = the given one, else `parent_turn_node_id`;
//   child_run_id     = the given `run_id` unchanged, else the stable id of
//                      kind "workflow.child_run" and the texts
//                      [parent_run_id, workflow_id, given result_state_key
//                      or "", turn_node_id as chosen, invocation_key or ""],
//                      hyphenated lowercase (36 characters);
//   conversation_id  = the given one, else `parent_conversation_id`.
// Conversation ids take no part in the child run id. No text is tested for
// emptiness or form: an empty string is a present value.
//
// `plan_runtime_nested_invocation` cannot fail. The `_from_str` entry point
// reads a RuntimeNestedInvocationPlanRequest from JSON text and writes the
// plan as compact JSON; its only failures are the JSON reader's.
//
// Thread-safety: pure functions; no shared state.
#ifndef MARNIVOLE_RUNTIME_NESTED_INVOCATION_H_
#define MARNIVOLE_RUNTIME_NESTED_INVOCATION_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_reader.h"

namespace marnivole {

struct JsonRecordDescription;

struct RuntimeNestedInvocationPlanRequest {
  std::string parent_run_id;
  std::string workflow_id;
  std::optional<std::string> result_state_key;
  std::optional<std::string> run_id;
  std::optional<std::string> invocation_key;
  std::string parent_conversation_id;
  std::optional<std::string> conversation_id;
  std::string parent_turn_node_id;
  std::optional<std::string> turn_node_id;

  friend bool operator==(const RuntimeNestedInvocationPlanRequest&,
                         const RuntimeNestedInvocationPlanRequest&) = default;
};

struct RuntimeNestedInvocationPlan {
  std::string child_run_id;
  std::string conversation_id;
  std::string turn_node_id;
  std::string result_state_key;

  friend bool operator==(const RuntimeNestedInvocationPlan&, const RuntimeNestedInvocationPlan&) = default;
};

// JSON forms of the records above (runtime record rules, json_record.h).
const JsonRecordDescription& json_description(std::type_identity<RuntimeNestedInvocationPlanRequest>);
const JsonRecordDescription& json_description(std::type_identity<RuntimeNestedInvocationPlan>);

RuntimeNestedInvocationPlan plan_runtime_nested_invocation(const RuntimeNestedInvocationPlanRequest& request);

// {"child_run_id":..,"conversation_id":..,"turn_node_id":..,"result_state_key":..}
std::string runtime_nested_invocation_plan_json(const RuntimeNestedInvocationPlan& plan);

std::expected<std::string, JsonError> plan_runtime_nested_invocation_from_str(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_NESTED_INVOCATION_H_
