// Test support for the run operations: transitions built for the real
// reducer and stored transitions made from them. Included by tests only.
#ifndef MARNIVOLE_STORE_POSTGRES_RUN_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_POSTGRES_RUN_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "runtime/reducer.h"
#include "runtime/runtime_digest.h"

namespace marnivole::pg_testing {

// A frontier token with join mask 0.
inline RuntimeFrontierToken token(std::string node, std::string id, std::optional<std::string> parent = std::nullopt) {
  return RuntimeFrontierToken{std::move(node), 0, std::move(id), std::move(parent)};
}

// A transition of run r1 (workflow w1, conversation c1).
inline RecordedRuntimeTransition transition_of(RecordedTransitionKind kind, std::string transition_id,
                                               std::int64_t step_seq, std::int64_t expected_event_seq) {
  RecordedRuntimeTransition t;
  t.contract_version = 1;
  t.transition_id = std::move(transition_id);
  t.expected_event_seq = expected_event_seq;
  t.kind = kind;
  t.run_id = "r1";
  t.workflow_id = "w1";
  t.conversation_id = "c1";
  t.user_turn_node_id = "turn-1";
  t.step_seq = step_seq;
  return t;
}

// The start of r1 as it is stored, with another transition id when given.
inline PersistedRecordedTransition stored_start(std::string transition_id = "start-r1") {
  RecordedRuntimeTransition start = transition_of(RecordedTransitionKind::kStart, transition_id, 0, 0);
  auto reduced = reduce_recorded_transition(nullptr, start);
  EXPECT_TRUE(reduced.has_value());
  auto digest = transition_digest(start);
  EXPECT_TRUE(digest.has_value());
  return PersistedRecordedTransition{1, std::move(transition_id), digest ? *digest : "", std::nullopt, std::nullopt,
                                     reduced ? std::move(*reduced) : ReducedRecordedTransition{}};
}

}  // namespace marnivole::pg_testing

#endif  // MARNIVOLE_STORE_POSTGRES_RUN_TEST_SUPPORT_H_
