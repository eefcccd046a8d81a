/*
 * Checks planning through the public function, without the JSON entry point. A minimal request
 * gives the baseline, and each test changes a few fields to see which ones reach the child run id
 * and which only reach the plan. Two ids are pinned as literals, so a change to the hashed texts
 * or their order shows up here.
 */
#include "runtime/nested_invocation.h"

#include <gtest/gtest.h>

namespace marnivole {
namespace nested_invocation_test {

// Sets the four required strings and leaves every optional absent.
RuntimeNestedInvocationPlanRequest minimal() {
  RuntimeNestedInvocationPlanRequest request;
  request.parent_run_id = "run-1";
  request.workflow_id = "wf";
  request.parent_conversation_id = "conv-1";
  request.parent_turn_node_id = "turn-1";
  return request;
}

TEST(NestedInvocation, DefaultsFromTheParent) {
  const RuntimeNestedInvocationPlan plan = plan_runtime_nested_invocation(minimal());
  // uuid5(uuid5(URL, "vantelmoor"), '["workflow.child_run","run-1","wf","","turn-1",""]')
  EXPECT_EQ(plan, (RuntimeNestedInvocationPlan{"ea3c2f7b-60d9-5566-99f4-fcfda212ae3a", "conv-1", "turn-1",
                                               "workflow_result::wf"}));
}

TEST(NestedInvocation, WhatTheChildRunIdDependsOn) {
  const std::string base = plan_runtime_nested_invocation(minimal()).child_run_id;
  // Applies one change to a fresh minimal request, so changes never add up between checks.
  auto id_with = [](auto&& change) {
    RuntimeNestedInvocationPlanRequest request = minimal();
    change(request);
    return plan_runtime_nested_invocation(request).child_run_id;
  };
  using R = RuntimeNestedInvocationPlanRequest;
  // Only the fifth hashed text differs from the baseline: "k2" instead of "".
  EXPECT_EQ(id_with([](R& r) { r.invocation_key = "k2"; }), "b181320d-41f3-5a45-b460-187cbf6caeff");
  EXPECT_EQ(id_with([](R& r) { r.turn_node_id = "turn-1"; }), base);
  EXPECT_EQ(id_with([](R& r) { r.conversation_id = "other"; }), base);
  EXPECT_EQ(id_with([](R& r) { r.parent_conversation_id = "other"; }), base);
  // The plan's result_state_key is the same as by default, but the id hashes the given key, here
  // "workflow_result::wf" instead of "".
  EXPECT_NE(id_with([](R& r) { r.result_state_key = "workflow_result::wf"; }), base);
  EXPECT_NE(id_with([](R& r) { r.turn_node_id = "turn-2"; }), base);
  // An empty run_id is present, so it is used as it is and no id is derived.
  EXPECT_EQ(id_with([](R& r) { r.run_id = ""; }), "");
  EXPECT_EQ(id_with([](R& r) { r.run_id = "mine"; }), "mine");
}

TEST(NestedInvocation, GivenValuesWin) {
  RuntimeNestedInvocationPlanRequest request = minimal();
  request.result_state_key = "";
  request.conversation_id = "c2";
  request.turn_node_id = "t2";
  const RuntimeNestedInvocationPlan plan = plan_runtime_nested_invocation(request);
  EXPECT_EQ(plan.result_state_key, "");
  EXPECT_EQ(plan.conversation_id, "c2");
  EXPECT_EQ(plan.turn_node_id, "t2");
  // An empty given key hashes like an absent one.
  EXPECT_EQ(plan.child_run_id, plan_runtime_nested_invocation([&] {
              RuntimeNestedInvocationPlanRequest r = minimal();
              r.turn_node_id = "t2";
              return r;
            }()).child_run_id);
}

}  // namespace nested_invocation_test
}  // namespace marnivole
