/*
 * Tests how recorded transitions become snapshots, how snapshots collapse into steps, how the
 * inspection views answer over them, and how a recorded state is written as a resume contract.
 * payload_text() makes a payload from JSON fragments, event() wraps it in a row, and seqs()
 * reduces snapshots to the event numbers that tell which rows survived. The view tests send such
 * rows through inspect() and compare whole bodies. The resume contract test stands apart: it fills
 * a RecordedRuntimeState directly and uses no events.
 */
#include "api/runs/run_step_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace run_step_history_test {

// The default type of event(). The comparison is exact, so a row whose type differs only in the
// case of one letter gives no snapshot.
constexpr const char* kType = "workflow.recorded_transition.v1";

// A recorded-transition payload: the members the views read, each given as
// JSON text (nullptr leaves it out).
struct Payload {
  // The quotes inside the raw string belong to the JSON. A case can thus pass 7 for a number or
  // "7" in quotes for a string, which the type rules tell apart.
  const char* transition_id = R"("t")";
  const char* step = "1";
  const char* workflow_id = R"("w1")";
  const char* node = R"("plan")";
  const char* state = R"({"a":1})";
  // Left out by default, which a snapshot shows as a null result.
  const char* result = nullptr;
  // An empty array makes the steps view report "success"; one entry is enough for "failure".
  const char* errors = "[]";
  const char* server_status = R"("running")";
};

// Builds from the inside out: the workflow state, then "reduced" around it, then the payload. The
// defaults give
// {"transition_id":"t","reduced":{"state":{"last_step_seq":1,"workflow_id":"w1","last_node_id":"plan","state":{"a":1}},"errors":[],"server_status":"running"}}.
// Values go in unescaped and unchecked, so a case can also plant a wrong type.
std::string payload_text(const Payload& p) {
  std::string state = "{";
  auto add = [](std::string& out, const char* key, const char* value) {
    if (value == nullptr) return;
    // Each object starts as "{" alone, of size 1, so the first member written gets no comma even
    // when those before it were left out.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value;
  };
  add(state, "last_step_seq", p.step);
  add(state, "workflow_id", p.workflow_id);
  add(state, "last_node_id", p.node);
  add(state, "state", p.state);
  state += '}';
  std::string reduced = "{";
  // The finished object goes in as a value, so its closing brace has to be added before this call.
  add(reduced, "state", state.c_str());
  add(reduced, "result", p.result);
  add(reduced, "errors", p.errors);
  add(reduced, "server_status", p.server_status);
  reduced += '}';
  std::string payload = "{";
  add(payload, "transition_id", p.transition_id);
  add(payload, "reduced", reduced.c_str());
  payload += '}';
  return payload;
}

// The time is derived from the sequence number, so event 5 has created_at_ms 1005 and an expected
// row can be traced back to its event.
ServerRunEvent event(std::int64_t seq, std::string payload, std::string type = kType) {
  return ServerRunEvent{.seq = seq, .run_id = "r1", .event_type = std::move(type), .payload_json = std::move(payload),
                        .created_at_ms = 1000 + seq};
}

// Event numbers identify the survivors: of two equal steps the snapshots may look alike, but their
// event_seq tells which one was kept.
std::vector<std::int64_t> seqs(const std::vector<RecordedInspectionSnapshot>& snapshots) {
  std::vector<std::int64_t> out;
  for (const auto& s : snapshots) out.push_back(s.event_seq);
  return out;
}

// A snapshot needs a payload that is valid JSON throughout, a string transition_id, an object at
// reduced.state, an integer step within i64 and a string workflow_id. An event that fails one of
// these is left out without an error.
TEST(RecordedInspectionSnapshots, RulesSkipMalformedEventsSilently) {
  struct Case {
    const char* name;
    std::string payload;
    std::string type = kType;
    // Has no default and follows type, so a row has to spell out its type to reach it.
    bool kept;
  };
  // Two cuts of the default payload recur. Taking it from {"state" onward leaves the reduced
  // object and the outer closing brace, ready for another head. Dropping its last character
  // reopens the outer object for one more member. For repeated members the later one decides: a
  // good reduced after an empty one is kept, and a bad one after a good one loses the event. A
  // negative step still makes a snapshot here; it goes only in the collapse.
  const std::vector<Case> cases = {
      {"well formed", payload_text({}), kType, true},
      {"another type", payload_text({}), "run.created", false},
      {"type differs in case", payload_text({}), "Workflow.recorded_transition.v1", false},
      {"not JSON", "{oops", kType, false},
      {"no reduced", R"({"transition_id":"t"})", kType, false},
      {"reduced not an object", R"({"transition_id":"t","reduced":[1]})", kType, false},
      {"no state", R"({"transition_id":"t","reduced":{"errors":[]}})", kType, false},
      {"numeric transition id", payload_text({.transition_id = "7"}), kType, false},
      {"missing transition id", payload_text({.transition_id = nullptr}), kType, false},
      {"float step", payload_text({.step = "1.0"}), kType, false},
      {"step above i64", payload_text({.step = "9223372036854775808"}), kType, false},
      {"step is i64 max", payload_text({.step = "9223372036854775807"}), kType, true},
      {"negative step", payload_text({.step = "-4"}), kType, true},
      {"string step", payload_text({.step = R"("1")"}), kType, false},
      {"missing step", payload_text({.step = nullptr}), kType, false},
      {"numeric workflow id", payload_text({.workflow_id = "3"}), kType, false},
      {"null workflow id", payload_text({.workflow_id = "null"}), kType, false},
      {"state not an object", R"({"transition_id":"t","reduced":{"state":[1]}})", kType, false},
      {"payload an array", "[" + payload_text({}) + "]", kType, false},
      {"trailing characters", payload_text({}) + " x", kType, false},
      {"malformed inside a member no view reads", R"({"transition_id":"t","other":[1,],"reduced":)" +
                                                      payload_text({}).substr(payload_text({}).find("{\"state\""), std::string::npos),
       kType, false},
      {"invalid UTF-8 inside a member no view reads",
       payload_text({}).substr(0, payload_text({}).size() - 1) + ",\"other\":\"\xff\"}", kType, false},
      {"a bad escape inside a member no view reads",
       payload_text({}).substr(0, payload_text({}).size() - 1) + ",\"other\":\"\\q\"}", kType, false},
      {"white space around", " \n" + payload_text({}) + "\t ", kType, true},
      {"a repeated reduced: the later one counts",
       R"({"transition_id":"t","reduced":{"state":{}},"reduced":)" +
           payload_text({}).substr(payload_text({}).find("{\"state\""), std::string::npos),
       kType, true},
      {"a later reduced that is no object", payload_text({}).substr(0, payload_text({}).size() - 1) + R"(,"reduced":1})",
       kType, false},
      {"a later transition id that is a number", payload_text({}).substr(0, payload_text({}).size() - 1) +
                                                    R"(,"transition_id":1})",
       kType, false},
  };
  for (const Case& c : cases) {
    // One event goes in, so the size is a plain yes or no: 1 for kept, 0 for skipped.
    const auto snapshots = recorded_inspection_snapshots({event(1, c.payload, c.type)});
    EXPECT_EQ(snapshots.size(), c.kept ? 1u : 0u) << c.name;
  }
  // A skipped event leaves its neighbours.
  const auto mixed = recorded_inspection_snapshots(
      {event(1, payload_text({})), event(2, "{oops"), event(3, payload_text({.step = "2"}))});
  // The broken event 2 neither ends the reading nor costs events 1 and 3 their snapshots.
  EXPECT_EQ(seqs(mixed), (std::vector<std::int64_t>{1, 3}));
}

TEST(RecordedInspectionSnapshots, FieldsAndTheirDefaults) {
  const auto full = recorded_inspection_snapshots({event(
      5, payload_text({.transition_id = R"("t-5")", .step = "3", .node = R"("n")", .state = R"({"x":[1]})",
                       .result = R"({"ok":true})", .errors = R"(["boom"])", .server_status = R"("failed")"}))});
  // An assertion that ends the test, because full[0] is read next and would be out of range on an
  // empty list.
  ASSERT_EQ(full.size(), 1u);
  const RecordedInspectionSnapshot& s = full[0];
  EXPECT_EQ(s.transition_id, "t-5");
  EXPECT_EQ(s.workflow_id, "w1");
  EXPECT_EQ(s.last_node_id, "n");
  EXPECT_EQ(compact_json(JsonValue(s.errors)), R"(["boom"])");
  EXPECT_EQ(s.server_status, "failed");
  EXPECT_EQ(compact_json(s.state), R"({"x":[1]})");
  EXPECT_EQ(compact_json(s.result), R"({"ok":true})");
  // The event number and the time come from the row, not from the payload: 5 and 1000 + 5.
  EXPECT_EQ(s.event_seq, 5);
  EXPECT_EQ(s.created_at_ms, 1005);
  EXPECT_EQ(s.step_seq, 3);

  // Members outside the required ones fall back instead of losing the event: a numeric node or
  // server_status becomes empty text, errors that are no array become an empty one, and an absent
  // state becomes {}.
  const auto bare = recorded_inspection_snapshots({event(
      1, payload_text({.node = "7", .state = nullptr, .errors = R"({"a":1})", .server_status = "1"}))});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].last_node_id, "");
  EXPECT_TRUE(bare[0].errors.empty());
  EXPECT_EQ(bare[0].server_status, "");
  EXPECT_EQ(compact_json(bare[0].state), "{}");
  EXPECT_TRUE(bare[0].result.is_null());
  // A present state of another type is kept as it is.
  const auto odd = recorded_inspection_snapshots({event(1, payload_text({.node = nullptr, .state = "null"}))});
  ASSERT_EQ(odd.size(), 1u);
  // Absent and null differ for the state: a missing member gives {}, while a recorded null stays
  // null.
  EXPECT_TRUE(odd[0].state.is_null());
  EXPECT_EQ(odd[0].last_node_id, "");
}

// The collapse compares step and node of neighbours only, and the later of two equal ones replaces
// the earlier.
TEST(CollapsedInspectionSteps, OnlyEqualNeighboursCollapseAndNegativesGo) {
  struct Step {
    std::int64_t step;
    const char* node;  // nullptr: no last_node_id
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Events are numbered from 1 by their place in steps, so {3} means that only the third step
    // survived.
    std::vector<std::int64_t> kept_event_seqs;
  };
  // Negatives are dropped before neighbours are compared: in {2,a}, {-1,x}, {2,a} the outer two
  // meet and event 3 wins. A kept step between equal ones does separate them, so {1,a}, {2,b},
  // {1,a} stays whole.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"distinct", {{0, "a"}, {1, "b"}}, {1, 2}},
      {"equal neighbours: the later wins", {{1, "a"}, {1, "a"}}, {2}},
      {"three equal", {{1, "a"}, {1, "a"}, {1, "a"}}, {3}},
      {"same step, other node", {{1, "a"}, {1, "b"}}, {1, 2}},
      {"separated pair stays", {{1, "a"}, {2, "b"}, {1, "a"}}, {1, 2, 3}},
      {"negative dropped", {{-1, "a"}, {0, "a"}}, {2}},
      {"a dropped negative does not separate", {{2, "a"}, {-1, "x"}, {2, "a"}}, {3}},
      {"absent node is the empty text", {{4, nullptr}, {4, R"("")"}}, {2}},
  };
  for (const Case& c : cases) {
    std::vector<ServerRunEvent> events;
    std::int64_t seq = 0;
    for (const Step& s : c.steps) {
      // Payload holds bare pointers, so the step and node texts need names that live until
      // payload_text() has copied them.
      const std::string step = std::to_string(s.step);
      // A plain name is wrapped in JSON quotes, while a node that already starts with a quote is
      // used as it is. That lets the table give the empty JSON string, as distinct from nullptr
      // for no member.
      std::string node = s.node == nullptr ? "" : (s.node[0] == '"' ? s.node : "\"" + std::string(s.node) + "\"");
      events.push_back(event(++seq, payload_text({.step = step.c_str(), .node = s.node ? node.c_str() : nullptr})));
    }
    EXPECT_EQ(seqs(collapsed_inspection_steps(recorded_inspection_snapshots(events))), c.kept_event_seqs) << c.name;
  }
}

// The shape is judged by the number of segments and exact, case-sensitive names; what a second
// segment holds is not looked at.
TEST(RuntimeInspectionTail, Shapes) {
  using Tail = std::vector<std::string>;
  EXPECT_TRUE(is_runtime_inspection_tail(Tail{"steps"}));
  EXPECT_TRUE(is_runtime_inspection_tail(Tail{"replay"}));
  EXPECT_TRUE(is_runtime_inspection_tail(Tail{"checkpoints"}));
  EXPECT_TRUE(is_runtime_inspection_tail(Tail{"checkpoints", "x"}));
  EXPECT_TRUE(is_runtime_inspection_tail(Tail{"checkpoints", ""}));
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{}));
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{"Steps"}));
  // Only "checkpoints" takes a second segment; a replay names its step in the query instead.
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{"steps", "1"}));
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{"replay", "1"}));
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{"checkpoints", "1", "2"}));
  EXPECT_FALSE(is_runtime_inspection_tail(Tail{"events"}));
}

// The run id is fixed to "r1" whatever the path says, and the expected bodies echo it.
ApiEffectResponse inspect(const std::vector<std::string>& tail, const std::vector<ServerRunEvent>& events,
                          std::string path = "/api/runs/r1") {
  ApiEffectRequest request{.method = "GET", .path = std::move(path), .body = "", .principal = JsonValue()};
  return runtime_inspection_effect(request, "r1", tail, events);
}

// Step 0 at "start", step 1 at "plan" recorded twice (the second with a
// result and an error), a usage event, step 1 at "other".
std::vector<ServerRunEvent> recorded_run() {
  // Three snapshots outlive the collapse: event 1 (step 0), event 3, which replaces event 2 at
  // step 1 and "plan", and event 5 (step 1, "other").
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
  // Both rows of step 1 share the node_id "wf_step|r1|1", since it is made from run and step
  // without the node; event_seq and transition_id tell them apart.
  EXPECT_EQ(steps.body,
            R"({"run_id":"r1","steps":[)"
            R"({"node_id":"wf_step|r1|0","step_seq":0,"workflow_id":"w1","workflow_node_id":"","op":"","status":"success","duration_ms":0,"result":null,"event_seq":1,"created_at_ms":1001,"transition_id":"t0"},)"
            R"({"node_id":"wf_step|r1|1","step_seq":1,"workflow_id":"w1","workflow_node_id":"plan","op":"plan","status":"failure","duration_ms":0,"result":{"r":1},"event_seq":3,"created_at_ms":1003,"transition_id":"t1b"},)"
            R"({"node_id":"wf_step|r1|1","step_seq":1,"workflow_id":"w1","workflow_node_id":"other","op":"other","status":"success","duration_ms":0,"result":null,"event_seq":5,"created_at_ms":1005,"transition_id":"t2"}]})");
  const ApiEffectResponse checkpoints = inspect({"checkpoints"}, recorded_run());
  EXPECT_EQ(checkpoints.status, 200);
  // Event 3 supplies the state {"n":2} for step 1 at "plan"; the {"n":1} of event 2 is gone with
  // its snapshot.
  EXPECT_EQ(checkpoints.body,
            R"({"run_id":"r1","checkpoints":[)"
            R"({"node_id":"wf_ckpt|r1|0","step_seq":0,"workflow_id":"w1","state":{"n":0},"event_seq":1,"created_at_ms":1001,"status":"running"},)"
            R"({"node_id":"wf_ckpt|r1|1","step_seq":1,"workflow_id":"w1","state":{"n":2},"event_seq":3,"created_at_ms":1003,"status":"failed"},)"
            R"({"node_id":"wf_ckpt|r1|1","step_seq":1,"workflow_id":"w1","state":{"n":3},"event_seq":5,"created_at_ms":1005,"status":""}]})");
  // No recorded transition: empty lists.
  const std::vector<ServerRunEvent> none = {event(1, "{}", "run.created")};
  // An event of another type and no events at all give the same kind of answer: 200 with an empty
  // array, not 404.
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
  const std::string not_found_1 = R"({"code":"MARNIVOLE_CHECKPOINT_NOT_FOUND","message":"No checkpoint for r1 at step )";
  const std::string bad_step = R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"step_seq must be an integer"})";
  const std::string bad_target =
      R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"target_step_seq is required and must be an integer"})";
  // Step 1 matches events 3 and 5 after the collapse, and the first of them answers with {"n":2}.
  // Signs are accepted, so "+1" is 1 and "-0" is 0, but a lone sign, a leading space or a value
  // past i64 is refused. In a query an unreadable target_step_seq is passed over for a later
  // readable one.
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
    EXPECT_EQ(answer.status, c.status) << c.tail.back() << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.tail.back() << " " << c.path;
  }
  // A negative step is in no list and never found.
  const std::vector<ServerRunEvent> negative = {event(1, payload_text({.step = "-2"}))};
  // The stored step equals the one asked for, yet the answer is 404: lookups follow the collapsed
  // list, which holds no negative steps.
  EXPECT_EQ(inspect({"checkpoints", "-2"}, negative).status, 404);
  EXPECT_EQ(inspect({"steps"}, negative).body, R"({"run_id":"r1","steps":[]})");
}

// The text comparison fixes the order of the members as well as their values.
TEST(ResumeContractValue, KeysInOrder) {
  RecordedRuntimeState state;
  state.run_id = "r1";
  state.status = RecordedRunStatus::kSuspended;
  state.last_step_seq = 4;
  state.wait_reason = "approval";
  state.resume_payload = parse_json(R"([1,{"b":2}])").value();
  // Each suspended entry is written as an array by position, so the absent last value of "n4" has
  // to appear as null and not be left out.
  state.frontier.suspended = {{"n3", 4, "t1", "p0"}, {"n4", 0, "t2", std::nullopt}};
  // Only the two node ids are set; the other members in the expected route, such as priority 100
  // and multiplicity "one", are the defaults of the type.
  RuntimeStaticRoute route;
  route.source_node_id = "a";
  route.target_node_id = "b";
  state.static_routes = {route};
  // The node operations sit inside the workflow state under this key and come out as the member
  // node_ops.
  state.state.insert_or_assign("_rt_node_ops", parse_json(R"({"n3":"ask"})").value());
  EXPECT_EQ(compact_json(resume_contract_value(state)),
            R"({"run_id":"r1","status":"suspended","wait_reason":"approval","resume_payload":[1,{"b":2}],)"
            R"("suspended":[["n3",4,"t1","p0"],["n4",0,"t2",null]],"last_step_seq":4,)"
            R"("runtime_routes":[{"edge_id":"","source_node_id":"a","target_node_id":"b","aliases":[],"join_mask":0,)"
            R"("predicate":null,"multiplicity":"one","is_default":false,"priority":100,"source_fanout":true}],)"
            R"("node_ops":{"n3":"ask"}})");
  // node_ops: whatever type the member has; {} when absent.
  state.state.insert_or_assign("_rt_node_ops", JsonValue("text"));
  // Emptied optionals keep their keys in the contract and are written as null.
  state.wait_reason.reset();
  state.resume_payload.reset();
  // Held in a named value because the lookups below point into it.
  const JsonValue text = resume_contract_value(state);
  EXPECT_EQ(compact_json(*text.find("node_ops")), R"("text")");
  EXPECT_TRUE(text.find("wait_reason")->is_null());
  EXPECT_TRUE(text.find("resume_payload")->is_null());
  // With the key gone from the state, node_ops falls back to an empty object, unlike the optionals
  // above, which become null.
  state.state.clear();
  EXPECT_EQ(compact_json(*resume_contract_value(state).find("node_ops")), "{}");
}

}  // namespace run_step_history_test
}  // namespace marnivole
