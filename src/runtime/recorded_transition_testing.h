// Test support for everything that builds recorded transitions (the reducer,
// the stores, the run routes): the plain transition of run "r1" that tests
// vary, a frontier token, and a transition as a store keeps it once
// recorded. Header-only; for tests.
#ifndef MARNIVOLE_RUNTIME_RECORDED_TRANSITION_TESTING_H_
#define MARNIVOLE_RUNTIME_RECORDED_TRANSITION_TESTING_H_

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "runtime/reducer.h"
#include "runtime/runtime_digest.h"

namespace marnivole::testing {

// A transition of run "r1" (workflow "w1", conversation "c1") at contract
// version 1 with the kind, id and sequences given and nothing else set.
inline RecordedRuntimeTransition recorded_transition(RecordedTransitionKind kind, std::string transition_id,
                                                     std::int64_t expected_event_seq = 0, std::int64_t step_seq = 0) {
  RecordedRuntimeTransition t;
  t.contract_version = 1;
  t.transition_id = std::move(transition_id);
  t.expected_event_seq = expected_event_seq;
  t.kind = kind;
  t.run_id = "r1";
  t.workflow_id = "w1";
  t.conversation_id = "c1";
  t.step_seq = step_seq;
  return t;
}

// A frontier token (join mask 0 unless given).
inline RuntimeFrontierToken frontier_token(std::string node, std::string id,
                                           std::optional<std::string> parent = std::nullopt, std::int64_t mask = 0) {
  return RuntimeFrontierToken{std::move(node), mask, std::move(id), std::move(parent)};
}

// `first` as a store keeps it once recorded as the first transition of its
// run: its digest and its reduction from no prior state. Throws if either
// fails (the test is wrong then).
inline PersistedRecordedTransition persisted_first(const RecordedRuntimeTransition& first) {
  return PersistedRecordedTransition{1, first.transition_id, transition_digest(first).value(), std::nullopt,
                                     std::nullopt, reduce_recorded_transition(nullptr, first).value()};
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_RUNTIME_RECORDED_TRANSITION_TESTING_H_
