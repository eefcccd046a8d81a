/*
 * Checks three of the rule functions directly on hand-built values, with no store or database. The
 * claimed-result check runs a table of frontiers and lane payloads, while the resume and cancel
 * checks change one set of inputs between calls and compare what is built. Each test builds its
 * own state, so their order does not matter.
 */
#include "store/run_control_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"

namespace marnivole {
namespace run_control_rules_test {

// Fields are filled by position, so the argument order must follow the struct's. An omitted parent
// means none, which matches only a payload without a string parent_token_id.
RuntimeFrontierToken token(std::string node, std::int64_t mask, std::string id,
                           std::optional<std::string> parent = std::nullopt) {
  return RuntimeFrontierToken{std::move(node), mask, std::move(id), std::move(parent)};
}

TEST(RunControlRules, AWorkerEffectMustBelongToTheFirstPendingToken) {
  const RecordedWorkerHandoff handoff{"m1", "w1", "r1", "plan", "corr"};
  RecordedRuntimeState state;
  const struct {
    std::vector<RuntimeFrontierToken> pending;
    // A token_id that is not a string falls back to the run id: 7 reads as "r1", which is not the
    // pending "t1".
    const char* payload;
    bool next;
  } cases[] = {
      {{}, "{}", false},
      {{token("plan", 0, "r1")}, "{}", true},  // no token id: the run id
      {{token("plan", 5, "t1")}, R"({"token_id":"t1"})", true},  // the join mask is not compared
      {{token("plan", 0, "t1")}, R"({"token_id":7})", false},
      {{token("other", 0, "t1")}, R"({"token_id":"t1"})", false},
      {{token("plan", 0, "t1", "p")}, R"({"token_id":"t1","parent_token_id":"p"})", true},
      {{token("plan", 0, "t1", "p")}, R"({"token_id":"t1"})", false},
      {{token("plan", 0, "t1")}, R"({"token_id":"t1","parent_token_id":3})", true},  // a number is no parent
      {{token("plan", 0, "t2"), token("plan", 0, "t1")}, R"({"token_id":"t1"})", false},
      {{token("plan", 0, "r1")}, "[1]", true},
  };
  for (const auto& c : cases) {
    state.frontier.pending = c.pending;
    // The parse result is dereferenced unchecked, so every payload in the table must be valid
    // JSON.
    EXPECT_EQ(claimed_result_is_next(state, handoff, *parse_json(c.payload)), c.next) << c.payload;
  }
}

TEST(RunControlRules, TheResumedStepMessageIdDependsOnRunTokenNodeAndStepOnly) {
  RecordedRuntimeTransition resumed;
  resumed.run_id = "r1";
  resumed.conversation_id = "c1";
  resumed.node_id = "wait";
  resumed.token_id = "tok";
  RecordedTransitionResult result;
  result.reduced.state.run_id = "r1";
  // The message is for the step after the state's last one, so 4 gives step 5 in the id.
  result.reduced.state.last_step_seq = 4;
  const NewProjectedLaneMessage first = resume_step_message(resumed, result, 1700000000);
  result.reduced.state.resume_payload = JsonValue("other answer");
  result.event_seq = 99;
  const NewProjectedLaneMessage second = resume_step_message(resumed, result, 1700000001);
  EXPECT_EQ(first.message_id, second.message_id);
  // The payload carries the resume answer and the event seq, both changed above.
  EXPECT_NE(first.payload_json, second.payload_json);
  result.reduced.state.last_step_seq = 5;
  EXPECT_NE(resume_step_message(resumed, result, 1700000000).message_id, first.message_id);
  EXPECT_EQ(first.created_at, 1700000000);
  EXPECT_EQ(first.available_at, 1700000000);
}

TEST(RunControlRules, TheCancelTransition) {
  ServerRun run;
  run.run_id = "r1";
  run.workflow_id = "w1";
  run.conversation_id = "c1";
  RecordedRuntimeState state;
  // A negative step, as a fresh start leaves it, is raised to 0.
  state.last_step_seq = -1;
  state.last_node_id = "n";
  RecordedRuntimeTransition cancel = cancel_transition(run, state, 17);
  EXPECT_EQ(cancel.transition_id, "cancel-r1-17");
  EXPECT_EQ(cancel.expected_event_seq, 17);
  EXPECT_EQ(cancel.step_seq, 0);
  EXPECT_EQ(cancel.node_id, "n");
  EXPECT_EQ(cancel.token_id, std::nullopt);
  EXPECT_EQ(cancel.kind, RecordedTransitionKind::kCancel);
  state.last_step_seq = 6;
  EXPECT_EQ(cancel_transition(run, state, 17).step_seq, 6);
}

}  // namespace run_control_rules_test
}  // namespace marnivole
