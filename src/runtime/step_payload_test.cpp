/*
 * Pins the step message down to the byte and checks the small functions that supply its protocol,
 * op and sequence number. Two helpers build a bare recorded state and a payload from it. The first
 * tests compare the record's text with literals written out by hand, and the writer test then
 * takes the record's text as its yardstick, so the literals vouch for the writer indirectly. The
 * last two tests call the helper functions directly with small state objects.
 */
#include "runtime/step_payload.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace step_payload_test {

// Leaves the turn node, the routes and the state object at their defaults, which is why the texts
// built from it show a null turn_node_id, an empty runtime_routes and an empty state.
RecordedRuntimeState run_state() {
  RecordedRuntimeState state;
  state.contract_version = 1;
  state.run_id = "run-1";
  state.workflow_id = "wf-1";
  state.conversation_id = "conv-1";
  return state;
}

// The default std::nullopt leaves resume_effect disengaged; passing JsonValue() engages it with
// null, which is a different message. The closing 0, 1, 3 are join mask, step_seq and
// expected_event_seq.
RuntimeStepExecutePayload example(const RecordedRuntimeState& state,
                                  std::optional<JsonValue> resume_effect = std::nullopt) {
  return RuntimeStepExecutePayload::from_recorded_state(state, "node-1", "tok-1", std::nullopt, JsonValue("noop"),
                                                        std::move(resume_effect), 0, 1, 3);
}

TEST(StepPayload, ExactText) {
  EXPECT_EQ(step_payload_text(example(run_state())),
            R"({"contract_version":1,"kind":"workflow.step.execute","worker_protocol":"sync-v1","run_id":"run-1",)"
            R"("workflow_id":"wf-1","conversation_id":"conv-1","turn_node_id":null,"node_id":"node-1","op":"noop",)"
            R"("runtime_routes":[],"join_mask":0,"token_id":"tok-1","parent_token_id":null,"step_seq":1,)"
            R"("expected_event_seq":3,"state":{}})");
}

TEST(StepPayload, ResumeEffectAbsentNullOrValue) {
  const std::string base = step_payload_text(example(run_state()));
  // Cuts off the closing brace. resume_effect is the last key, so the expected text is this stem,
  // then the extra member, then the brace again.
  const std::string stem = base.substr(0, base.size() - 1);
  EXPECT_EQ(step_payload_text(example(run_state(), JsonValue())), stem + R"(,"resume_effect":null})");
  EXPECT_EQ(step_payload_text(example(run_state(), JsonValue("yes"))), stem + R"(,"resume_effect":"yes"})");
}

TEST(StepPayload, CopiesStateRoutesAndIds) {
  RecordedRuntimeState state = run_state();
  state.user_turn_node_id = "turn";
  // The keys z, _rt_node_ops, a are deliberately not in alphabetical order: a state written in
  // sorted order would fail the comparison.
  state.state = parse_json(R"({"z":1,"_rt_node_ops":{"node-1":{"op":"x"}},"a":[2]})")->as_object();
  // Only the two node ids are set. The other eight keys in the expected route come from the
  // struct's defaults, such as multiplicity "one" and priority 100.
  RuntimeStaticRoute route;
  route.source_node_id = "node-1";
  route.target_node_id = "b";
  state.static_routes = {route};
  // The op is looked up in the same state that is copied into the message, so {"op":"x"} shows up
  // twice in the text: once as op and once inside state.
  auto payload = RuntimeStepExecutePayload::from_recorded_state(
      state, "node-1", "tok-2", std::string("tok-1"), runtime_step_op(state.state, "node-1"), std::nullopt, 5, 9, 11);
  const std::string text = step_payload_text(payload);
  EXPECT_EQ(text,
            R"({"contract_version":1,"kind":"workflow.step.execute","worker_protocol":"sync-v1","run_id":"run-1",)"
            R"("workflow_id":"wf-1","conversation_id":"conv-1","turn_node_id":"turn","node_id":"node-1",)"
            R"("op":{"op":"x"},"runtime_routes":[{"edge_id":"","source_node_id":"node-1","target_node_id":"b",)"
            R"("aliases":[],"join_mask":0,"predicate":null,"multiplicity":"one","is_default":false,"priority":100,)"
            R"("source_fanout":true}],"join_mask":5,"token_id":"tok-2","parent_token_id":"tok-1","step_seq":9,)"
            R"("expected_event_seq":11,"state":{"z":1,"_rt_node_ops":{"node-1":{"op":"x"}},"a":[2]}})");
}

// The writer's texts are the record's texts, and its sizes their lengths,
// for every shape of the members it writes once (routes with every field, a
// state with escapes, non-ASCII text, numbers and nesting) and of those it
// writes per step.
TEST(StepPayload, TheWriterWritesWhatTheRecordWrites) {
  RecordedRuntimeState state = run_state();
  state.user_turn_node_id = "turn";
  // The escapes stand in raw string literals, so the JSON reader decodes them, not the C++
  // compiler. The numbers include the smallest signed and the largest unsigned 64-bit integer.
  state.state = parse_json(R"({"_rt_worker_protocol":"async-v2","q":"\"\u0001\u2028é😀",)"
                           R"("n":[-0.0,1e300,-9223372036854775808,18446744073709551615,2.5],)"
                           R"("_rt_node_ops":{"b":{"tool":"x"},"c":null},"o":{"":[{}]}})")
                    ->as_object();
  RuntimeStaticRoute plain;
  plain.source_node_id = "a";
  plain.target_node_id = "b";
  // Starts from the plain route and moves each of the other eight fields off its default, so a
  // field the writer dropped or mixed up would change the text.
  RuntimeStaticRoute full = plain;
  full.edge_id = "e\"1";
  full.aliases = {"b", "β"};
  full.join_mask = 3;
  full.predicate = "p";
  full.multiplicity = "many";
  full.is_default = true;
  full.priority = -4;
  full.source_fanout = false;
  state.static_routes = {plain, full};
  struct Step {
    const char* node;
    std::optional<std::string> parent;
    std::optional<JsonValue> resume_effect;
    std::int64_t join_mask;
  };
  // With the larger state the three nodes take the three paths of the op lookup: b has an object,
  // c has a null entry, d has no entry and gets "noop". The resume effects are likewise absent,
  // null and a value.
  const Step steps[] = {
      {"b", std::nullopt, std::nullopt, 0},
      {"c", std::string("tok-0"), JsonValue(), 5},
      {"d", std::string("tok-0"), parse_json(R"({"answer":[1,"é"]})").value(), -1},
  };
  // The list holds copies of both states and lives until the loop ends, so the state each writer
  // refers to outlasts that writer.
  for (const RecordedRuntimeState& shape : {run_state(), state}) {
    const RuntimeStepPayloadWriter writer(shape);
    for (const Step& step : steps) {
      const std::string expected = step_payload_text(RuntimeStepExecutePayload::from_recorded_state(
          shape, step.node, "tok-1", step.parent, runtime_step_op(shape.state, step.node), step.resume_effect,
          step.join_mask, 7, 8));
      const RuntimeFrontierToken token{step.node, step.join_mask, "tok-1", step.parent};
      EXPECT_EQ(writer.text(token, step.resume_effect, 7, 8), expected) << step.node;
      // size() counts bytes, not characters, so the non-ASCII text in the state and in the last
      // step's resume effect matters here.
      EXPECT_EQ(writer.text_size(token, step.resume_effect, 7, 8), expected.size()) << step.node;
    }
  }
}

TEST(StepPayload, WorkerProtocol) {
  struct Case {
    const char* state;
    const char* protocol;
  };
  // Trimming touches the ends only and the comparison is case-sensitive, so "async -v2" and
  // "ASYNC-V2" both fall back. A string of blanks trims to nothing and falls back too, as does a
  // value that is no string.
  const Case cases[] = {
      {"{}", "sync-v1"},
      {R"({"_rt_worker_protocol":"async-v2"})", "async-v2"},
      {R"({"_rt_worker_protocol":" async-v2\n"})", "async-v2"},
      {R"({"_rt_worker_protocol":"\u3000\u00a0async-v2\u2029"})", "async-v2"},
      {R"({"_rt_worker_protocol":"ASYNC-V2"})", "sync-v1"},
      {R"({"_rt_worker_protocol":"async-v2x"})", "sync-v1"},
      {R"({"_rt_worker_protocol":"async -v2"})", "sync-v1"},
      {R"({"_rt_worker_protocol":"\u200basync-v2"})", "sync-v1"},  // zero width space is no white space
      {R"({"_rt_worker_protocol":2})", "sync-v1"},
      {R"({"_rt_worker_protocol":null})", "sync-v1"},
      {R"({"_rt_worker_protocol":true})", "sync-v1"},
      {R"({"_rt_worker_protocol":"  "})", "sync-v1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_worker_protocol(parse_json(c.state)->as_object()), c.protocol) << c.state;
  }
}

TEST(StepPayload, StepOpAndSequence) {
  const JsonObject state = parse_json(R"({"_rt_node_ops":{"a":"llm","b":null}})")->as_object();
  EXPECT_EQ(runtime_step_op(state, "a"), JsonValue("llm"));
  // A null entry still counts as an entry: the op is null here, not the "noop" given for the
  // missing key c.
  EXPECT_EQ(runtime_step_op(state, "b"), JsonValue());
  EXPECT_EQ(runtime_step_op(state, "c"), JsonValue("noop"));
  EXPECT_EQ(runtime_step_op(parse_json(R"({"_rt_node_ops":[1]})")->as_object(), "a"), JsonValue("noop"));
  EXPECT_EQ(runtime_step_op(JsonObject{}, "a"), JsonValue("noop"));

  // Adding 1 to kMax would overflow a signed integer, which is undefined behaviour, so the last
  // two checks sit on either side of that limit.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(next_runtime_step_seq(-1), 0);
  EXPECT_EQ(next_runtime_step_seq(41), 42);
  EXPECT_EQ(next_runtime_step_seq(kMax - 1), kMax);
  EXPECT_EQ(next_runtime_step_seq(kMax), kMax);
}

}  // namespace step_payload_test
}  // namespace marnivole
