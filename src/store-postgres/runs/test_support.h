// Test support for the run operations: the transitions of run r1 the tests
// apply, built on runtime/recorded_transition_testing.h. Included by tests
// only.
#ifndef MARNIVOLE_STORE_POSTGRES_RUNS_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_POSTGRES_RUNS_TEST_SUPPORT_H_

#include <cstdint>
#include <string>

#include "runtime/recorded_transition_testing.h"

namespace marnivole::pg_testing {

using testing::frontier_token;

// A transition of r1 (workflow w1, conversation c1) with user turn "turn-1".
inline RecordedRuntimeTransition transition_of(RecordedTransitionKind kind, std::string transition_id,
                                               std::int64_t step_seq, std::int64_t expected_event_seq) {
  RecordedRuntimeTransition t =
      testing::recorded_transition(kind, std::move(transition_id), expected_event_seq, step_seq);
  t.user_turn_node_id = "turn-1";
  return t;
}

// The start of r1 as it is stored, with another transition id when given.
inline PersistedRecordedTransition stored_start(std::string transition_id = "start-r1") {
  return testing::persisted_first(transition_of(RecordedTransitionKind::kStart, std::move(transition_id), 0, 0));
}

}  // namespace marnivole::pg_testing

#endif  // MARNIVOLE_STORE_POSTGRES_RUNS_TEST_SUPPORT_H_
