// The start of a workflow run, recorded at the first claim of its
// "workflow.run.execute" message: the start transition built from the
// message's admission payload.
//
// runtime_start_transition(payload P, run id R) -> RecordedRuntimeTransition
// (texts as they stand, never trimmed; a key of the wrong type counts as
// missing):
//   contract_version 1, transition_id "start-" + R, kind "start", run_id R,
//   expected_event_seq  P's "expected_event_seq" when an i64 JSON integer, else 0
//   workflow_id, conversation_id   P's strings, else ""
//   user_id             P's "user_id" string, else absent
//   user_turn_node_id   P's "turn_node_id" string, else absent
//   step_seq 0, node_id the start node (P's "start_node_id" string, else
//   "start"), token_id R, no parent, initial_state a copy of P's
//   "initial_state" object (key order kept) or {}, no state_update, no
//   update, state_schema {}, no result, wait reason or resume payload, no
//   errors, and the start frontier:
//
// runtime_start_frontier(P, R), with M = P's "start_join_mask" read as
// expected_event_seq is (else 0):
//   pending         [[start node, M, R, null]]
//   suspended       []
//   join_node_ids   the string elements of P's "join_node_ids" array, in
//                   order (others skipped; not an array: [])
//   join_outstanding  for the id at index i: bit (i mod 64) of M as an
//                   unsigned value, 1 or 0 (M = 5 over three joins: [1,0,1])
//   join_waiters    one empty list per distinct join id, by id
//
// P's own "run_id" is not used; a P that is not an object gives the
// fallbacks throughout.
//
// readable_runtime_start(P, R): that start transition when the reducer can
// record it as the run's first transition (check_start_transition in
// runtime/reducer.h), else the reducer's refusal, e.g. an "_rt_routes" entry
// of initial_state that is no route list, a join id that is empty or
// repeated, or a negative start join mask. The one reader of whether an
// admission payload can ever start its run: run submission refuses a body
// whose payload it refuses, and the claim dead-letters a message whose
// payload it refuses instead of failing every later claim of the lane.
//
// reduced_runtime_start(P, R): readable_runtime_start with the reducer's
// answer it checked (the start as the run's first transition), for a
// recording in the same transaction to take instead of reducing again.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_RUNS_RUNTIME_START_H_
#define MARNIVOLE_API_RUNS_RUNTIME_START_H_

#include <expected>
#include <string_view>

#include "json/json_value.h"
#include "runtime/frontier.h"
#include "runtime/recorded_runtime_error.h"
#include "runtime/recorded_transition.h"
#include "runtime/reduced_transition.h"

namespace marnivole {

RecordedRuntimeTransition runtime_start_transition(const JsonValue& payload, std::string_view run_id);
std::expected<RecordedRuntimeTransition, RecordedRuntimeError> readable_runtime_start(const JsonValue& payload,
                                                                                     std::string_view run_id);
RuntimeFrontier runtime_start_frontier(const JsonValue& payload, std::string_view run_id);

struct ReducedRuntimeStart {
  RecordedRuntimeTransition transition;
  ReducedRecordedTransition first_reduction;
};
std::expected<ReducedRuntimeStart, RecordedRuntimeError> reduced_runtime_start(const JsonValue& payload,
                                                                              std::string_view run_id);

}  // namespace marnivole

#endif  // MARNIVOLE_API_RUNS_RUNTIME_START_H_
