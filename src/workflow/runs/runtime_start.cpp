/*
 * Turns a run's JSON payload into its start transition and first frontier. Missing members fall
 * back to defaults instead of failing, so building has no error path; refusals come from the check
 * or the reduction that the last two functions apply to the built transition.
 */
#include "workflow/runs/runtime_start.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "runtime/built_transition_ids.h"
#include "runtime/reducer.h"

#include "json/string_member.h"

namespace marnivole {
namespace {

// Gives 0 both for an absent key and for a value that is no i64.
std::int64_t i64_member(const JsonValue& payload, std::string_view key) {
  const JsonValue* value = payload.find(key);
  return value != nullptr ? value->get_i64().value_or(0) : 0;
}

std::string start_node(const JsonValue& payload) { return string_member_copy(payload, "start_node_id").value_or("start"); }

}  // namespace

RuntimeFrontier runtime_start_frontier(const JsonValue& payload, std::string_view run_id) {
  const std::int64_t mask = i64_member(payload, "start_join_mask");
  RuntimeFrontier frontier;
  frontier.pending.push_back(RuntimeFrontierToken{start_node(payload), mask, std::string(run_id), std::nullopt});
  if (const JsonValue* joins = payload.find("join_node_ids"); joins != nullptr && joins->is_array()) {
    for (const JsonValue& join : joins->as_array()) {
      // Non-strings are dropped, and mask bits are matched to the ids kept: in ["a",7,"b"], "b"
      // takes bit 1.
      if (join.is_string()) frontier.join_node_ids.push_back(join.as_string());
    }
  }
  const auto bits = static_cast<std::uint64_t>(mask);
  for (std::size_t i = 0; i < frontier.join_node_ids.size(); ++i) {
    // Mask 5 with three joins gives 1, 0, 1. The remainder keeps the shift below 64, beyond which
    // it is undefined.
    frontier.join_outstanding.push_back(static_cast<std::int64_t>((bits >> (i % 64)) & 1U));
    // A repeated id leaves the existing waiters entry alone, yet still adds its own outstanding
    // count.
    frontier.join_waiters.try_emplace(frontier.join_node_ids[i]);
  }
  return frontier;
}

RecordedRuntimeTransition runtime_start_transition(const JsonValue& payload, std::string_view run_id) {
  RecordedRuntimeTransition start;
  start.contract_version = 1;
  start.transition_id = start_transition_id(run_id);
  start.expected_event_seq = i64_member(payload, "expected_event_seq");
  start.kind = RecordedTransitionKind::kStart;
  start.run_id = run_id;
  // The two required ids become empty text when absent, whereas user_id and turn_node_id stay
  // unset.
  start.workflow_id = string_member_copy(payload, "workflow_id").value_or("");
  start.conversation_id = string_member_copy(payload, "conversation_id").value_or("");
  start.user_id = string_member_copy(payload, "user_id");
  start.user_turn_node_id = string_member_copy(payload, "turn_node_id");
  start.step_seq = 0;
  start.node_id = start_node(payload);
  start.token_id = std::string(run_id);
  const JsonValue* initial = payload.find("initial_state");
  start.initial_state = initial != nullptr && initial->is_object() ? initial->as_object() : JsonObject();
  start.frontier = runtime_start_frontier(payload, run_id);
  return start;
}

std::expected<RecordedRuntimeTransition, RecordedRuntimeError> readable_runtime_start(const JsonValue& payload,
                                                                                     std::string_view run_id) {
  RecordedRuntimeTransition start = runtime_start_transition(payload, run_id);
  // Checks the transition without reducing it; reduced_runtime_start goes on to the reduced
  // result.
  if (auto checked = check_start_transition(start); !checked) return std::unexpected(std::move(checked.error()));
  return start;
}

std::expected<ReducedRuntimeStart, RecordedRuntimeError> reduced_runtime_start(const JsonValue& payload,
                                                                              std::string_view run_id) {
  RecordedRuntimeTransition start = runtime_start_transition(payload, run_id);
  auto reduced = reduce_recorded_transition(nullptr, start);
  if (!reduced) return std::unexpected(std::move(reduced.error()));
  // start is moved out after the reduction has read it; keep that order.
  return ReducedRuntimeStart{std::move(start), std::move(*reduced)};
}

}  // namespace marnivole
