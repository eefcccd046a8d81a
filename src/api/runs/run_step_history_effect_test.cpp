/*
 * Pins the inspection views of a run as exact answers: which route tails count, what the list
 * views write, and what the lookups return or refuse. inspect() turns a tail, a path and a set of
 * events into a request for the whole-events reference in run_step_history_effect_testing.h; the
 * events come from recorded_run() or are built in place. Bodies are compared as whole text, so
 * member order and compact spacing count as much as the values.
 */
#include "api/runs/run_step_history_effect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/runs/run_step_history_effect_testing.h"
#include "workflow/runs/run_step_history_testing.h"

namespace marnivole {
namespace run_step_history_effect_test {

using namespace step_history_testing;

TEST(RuntimeInspectionTail, Shapes) {
  using Tail = std::vector<std::string>;
  EXPECT_TRUE(is_runtime_inspection_tail(Tail{"steps"}));
  EXPECT_TRUE(is_runtime_inspection_tail(Tail{"replay"}));
  EXPECT_TRUE(is_runtime_inspection_tail(Tail{"checkpoints"}));
  EXPECT_TRUE(is_runtime_inspection_tail(Tail{"checkpoints", "x"}));
  // An empty step still has the right shape: inspection_query refuses it later with 422, where a
  // wrong shape would end in the 501 answer.
  EXPECT_TRUE(is_runtime_inspection_tail(Tail{"checkpoints", ""}));
  // The size is tested before tail[0] is read, so an empty tail gives false and not an
  // out-of-range access.
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{}));
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{"Steps"}));
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{"steps", "1"}));
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{"replay", "1"}));
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{"checkpoints", "1", "2"}));
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{"events"}));
}

// The tail is passed apart from the path and nothing checks that they agree. Of the views, replay
// alone reads the path, for its target_step_seq.
ApiEffectResponse inspect(const std::vector<std::string>& tail, const std::vector<ServerRunEvent>& events,
                          std::string path = "/api/runs/r1") {
  ApiEffectRequest request{.method = "GET", .path = std::move(path), .body = "", .principal = JsonValue()};
  return testing::runtime_inspection_effect(request, "r1", tail, events);
}

// Step 0 at "start", step 1 at "plan" recorded twice (the second with a
// result and an error), a usage event, step 1 at "other".
std::vector<ServerRunEvent> recorded_run() {
  // Events 2 and 3 share step 1 and node "plan", so the collapse keeps event 3; event 5 has the
  // same step but another node and stays. Event 4 is of another type and gives no snapshot. The
  // lists therefore show events 1, 3 and 5.
  return {
      event(1, payload_text({.transition_id = R"("t0")", .step = "0", .node = nullptr, .state = R"({"n":0})"})),
      event(2, payload_text({.transition_id = R"("t1")", .state = R"({"n":1})"})),
      event(3, payload_text({.transition_id = R"("t1b")", .state = R"({"n":2})", .result = R"({"r":1})",
                             .errors = R"(["e"])", .server_status = R"("failed")"})),
      event(4, R"({"tokens":3})", "workflow.usage.v1"),
      event(5, payload_text({.transition_id = R"("t2")", .node = R"("other")", .state = R"({"n":3})",
                             .server_status = nullptr})),
  };
}

TEST(RuntimeInspectionEffect, StepsAndCheckpoints) {
  const ApiEffectResponse steps = inspect({"steps"}, recorded_run());
  EXPECT_EQ(steps.status, 200);
  EXPECT_EQ(steps.content_type, "application/json");
  // The status follows the errors: event 3 carries ["e"] and reads "failure". Event 1 has no
  // last_node_id, so workflow_node_id and op are both empty text.
  EXPECT_EQ(steps.body,
            R"({"run_id":"r1","steps":[)"
            R"({"node_id":"wf_step|r1|0","step_seq":0,"workflow_id":"w1","workflow_node_id":"","op":"","status":"success","duration_ms":0,"result":null,"event_seq":1,"created_at_ms":1001,"transition_id":"t0"},)"
            R"({"node_id":"wf_step|r1|1","step_seq":1,"workflow_id":"w1","workflow_node_id":"plan","op":"plan","status":"failure","duration_ms":0,"result":{"r":1},"event_seq":3,"created_at_ms":1003,"transition_id":"t1b"},)"
            R"({"node_id":"wf_step|r1|1","step_seq":1,"workflow_id":"w1","workflow_node_id":"other","op":"other","status":"success","duration_ms":0,"result":null,"event_seq":5,"created_at_ms":1005,"transition_id":"t2"}]})");
  const ApiEffectResponse checkpoints = inspect({"checkpoints"}, recorded_run());
  EXPECT_EQ(checkpoints.status, 200);
  // Here the status is the recorded server_status and not a reading of the errors; event 5 leaves
  // it out and gets empty text.
  EXPECT_EQ(checkpoints.body,
            R"({"run_id":"r1","checkpoints":[)"
            R"({"node_id":"wf_ckpt|r1|0","step_seq":0,"workflow_id":"w1","state":{"n":0},"event_seq":1,"created_at_ms":1001,"status":"running"},)"
            R"({"node_id":"wf_ckpt|r1|1","step_seq":1,"workflow_id":"w1","state":{"n":2},"event_seq":3,"created_at_ms":1003,"status":"failed"},)"
            R"({"node_id":"wf_ckpt|r1|1","step_seq":1,"workflow_id":"w1","state":{"n":3},"event_seq":5,"created_at_ms":1005,"status":""}]})");
  // No recorded transition: empty lists.
  const std::vector<ServerRunEvent> none = {event(1, "{}", "run.created")};
  EXPECT_EQ(inspect({"steps"}, none).body, R"({"run_id":"r1","steps":[]})");
  EXPECT_EQ(inspect({"checkpoints"}, {}).body, R"({"run_id":"r1","checkpoints":[]})");
}

TEST(RuntimeInspectionEffect, CheckpointAndReplayLookups) {
  struct Case {
    std::vector<std::string> tail;
    std::string path;
    int status;
    std::string body;
  };
  // Stops before the step number: each 404 case adds its number, the closing quote and the brace.
  const std::string not_found_1 = R"({"code":"MARNIVOLE_CHECKPOINT_NOT_FOUND","message":"No checkpoint for r1 at step )";
  const std::string bad_step = R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"step_seq must be an integer"})";
  const std::string bad_target =
      R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"target_step_seq is required and must be an integer"})";
  // The i64 minimum separates the two lookups. As a checkpoint step it parses and is merely not
  // found (404); as a replay target it equals the value that stands for a missing one, so it is
  // refused (422).
  const std::vector<Case> cases = {
      // The first snapshot of the step, after the collapse.
      {{"checkpoints", "1"}, "/x", 200, R"({"run_id":"r1","step_seq":1,"state":{"n":2}})"},
      {{"checkpoints", "+1"}, "/x", 200, R"({"run_id":"r1","step_seq":1,"state":{"n":2}})"},
      {{"checkpoints", "-0"}, "/x", 200, R"({"run_id":"r1","step_seq":0,"state":{"n":0}})"},
      {{"checkpoints", "3"}, "/x", 404, not_found_1 + "3\"}"},
      {{"checkpoints", "-9223372036854775808"}, "/x", 404, not_found_1 + "-9223372036854775808\"}"},
      {{"checkpoints", "7a"}, "/x", 422, bad_step},
      {{"checkpoints", "+"}, "/x", 422, bad_step},
      {{"checkpoints", "-"}, "/x", 422, bad_step},
      {{"checkpoints", " 7"}, "/x", 422, bad_step},
      {{"checkpoints", ""}, "/x", 422, bad_step},
      {{"checkpoints", "9223372036854775808"}, "/x", 422, bad_step},
      {{"replay"}, "/x?target_step_seq=1", 200, R"({"run_id":"r1","target_step_seq":1,"state":{"n":2}})"},
      {{"replay"}, "/x?target_step_seq=abc&target_step_seq=0", 200,
       R"({"run_id":"r1","target_step_seq":0,"state":{"n":0}})"},
      {{"replay"}, "/x?target_step_seq=2", 404, not_found_1 + "2\"}"},
      {{"replay"}, "/x", 422, bad_target},
      {{"replay"}, "/x?target_step_seq=abc", 422, bad_target},
      {{"replay"}, "/x?target_step_seq=", 422, bad_target},
      {{"replay"}, "/x?target_step_seq=-9223372036854775808", 422, bad_target},
  };
  for (const Case& c : cases) {
    const ApiEffectResponse answer = inspect(c.tail, recorded_run(), c.path);
    // The failure message calls tail.back(), so a case added to the table needs a tail that is not
    // empty.
    EXPECT_EQ(answer.status, c.status) << c.tail.back() << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.tail.back() << " " << c.path;
  }
  // A negative step is in no list and never found.
  const std::vector<ServerRunEvent> negative = {event(1, payload_text({.step = "-2"}))};
  // "-2" is a valid integer, so the answer is no 422; the collapse drops the negative snapshot and
  // the lookup finds nothing.
  EXPECT_EQ(inspect({"checkpoints", "-2"}, negative).status, 404);
  EXPECT_EQ(inspect({"steps"}, negative).body, R"({"run_id":"r1","steps":[]})");
}

}  // namespace run_step_history_effect_test
}  // namespace marnivole
