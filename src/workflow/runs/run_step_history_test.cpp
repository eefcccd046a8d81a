/*
 * Runs snapshot rebuilding, neighbour collapse, step lookup and the resume contract over events
 * whose payloads are assembled as JSON text. The tables name each case, and the name is printed on
 * failure. Partial reads are held against the full read, and the lookup against the fully
 * collapsed list, so the short paths have to agree with the long ones. Because payload members are
 * given as raw JSON, malformed and repeated members can be written directly.
 */
#include "workflow/runs/run_step_history.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "workflow/runs/run_step_history_testing.h"

namespace marnivole {
namespace run_step_history_test {

using namespace step_history_testing;

// Event seqs are enough to tell which events survived and in what order, so most list checks
// compare these and not whole snapshots.
std::vector<std::int64_t> seqs(const std::vector<RecordedInspectionSnapshot>& snapshots) {
  std::vector<std::int64_t> out;
  for (const auto& s : snapshots) out.push_back(s.event_seq);
  return out;
}

TEST(RecordedInspectionSnapshots, RulesSkipMalformedEventsSilently) {
  struct Case {
    const char* name;
    std::string payload;
    std::string type = kType;
    bool kept;
  };
  // Arguments of payload_text are raw JSON: "7" is a number, a string needs its own quotes, and
  // nullptr leaves the member out. Text with a comma can therefore slip in a second last_step_seq.
  // Cutting one character off the end drops the outer closing brace so that a member can be
  // appended, and cutting two also reopens the reduced object. A negative step is kept at this
  // stage, as only the collapse drops it. In the last case the second state replaces the first
  // outright, so the step of the first is gone.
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
      // Members that only some reads build are checked by every read.
      {"a malformed workflow state", payload_text({.state = R"({"a":01})"}), kType, false},
      {"invalid UTF-8 in the workflow state", payload_text({.state = "[\"\xc3\"]"}), kType, false},
      {"a malformed result", payload_text({.result = "[1,]"}), kType, false},
      {"a malformed node", payload_text({.node = R"("\x")"}), kType, false},
      {"a repeated step: the later counts", payload_text({.step = "1, \"last_step_seq\": 5"}), kType, true},
      {"a repeated step that is a float", payload_text({.step = "1, \"last_step_seq\": 5.0"}), kType, false},
      {"a repeated state without a step",
       payload_text({}).substr(0, payload_text({}).size() - 2) + R"(,"state":{"workflow_id":"w1"}}})", kType, false},
  };
  for (const Case& c : cases) {
    const auto snapshots = recorded_inspection_snapshots({event(1, c.payload, c.type)});
    // One event goes in, so the size is 1 or 0 and stands for kept or skipped.
    EXPECT_EQ(snapshots.size(), c.kept ? 1u : 0u) << c.name;
    // A read of some parts skips the same events and reads the same step.
    for (SnapshotParts parts : {SnapshotParts::kKeys, SnapshotParts::kStepRow, SnapshotParts::kCheckpointRow}) {
      const auto partial = recorded_inspection_snapshot(event(1, c.payload, c.type), parts);
      EXPECT_EQ(partial.has_value(), c.kept) << c.name;
      // Guards the index below: if the full read wrongly skipped the event, the size check has
      // already reported it and the loop can go on to the next case.
      if (partial && !snapshots.empty()) {
        EXPECT_EQ(partial->step_seq, snapshots[0].step_seq) << c.name;
      }
    }
  }
  // Of the repeated steps 1 and 5 the later is read; the table above only shows that the event is
  // kept.
  EXPECT_EQ(recorded_inspection_snapshot(event(1, payload_text({.step = "1, \"last_step_seq\": 5"})))->step_seq, 5);
  // A skipped event leaves its neighbours.
  const auto mixed = recorded_inspection_snapshots(
      {event(1, payload_text({})), event(2, "{oops"), event(3, payload_text({.step = "2"}))});
  // The malformed event 2 vanishes without taking 1 or 3 along, though it sits between them.
  EXPECT_EQ(seqs(mixed), (std::vector<std::int64_t>{1, 3}));
}

TEST(RecordedInspectionSnapshots, FieldsAndTheirDefaults) {
  const auto full = recorded_inspection_snapshots({event(
      5, payload_text({.transition_id = R"("t-5")", .step = "3", .node = R"("n")", .state = R"({"x":[1]})",
                       .result = R"({"ok":true})", .errors = R"(["boom"])", .server_status = R"("failed")"}))});
  ASSERT_EQ(full.size(), 1u);
  const RecordedInspectionSnapshot& s = full[0];
  EXPECT_EQ(s.transition_id, "t-5");
  // The payload sets no workflow id here, so this is the one payload_text supplies by itself. The
  // time 1005 below likewise comes from the event helper, for seq 5.
  EXPECT_EQ(s.workflow_id, "w1");
  EXPECT_EQ(s.last_node_id, "n");
  EXPECT_EQ(compact_json(JsonValue(s.errors)), R"(["boom"])");
  EXPECT_EQ(s.server_status, "failed");
  EXPECT_EQ(compact_json(s.state), R"({"x":[1]})");
  EXPECT_EQ(compact_json(s.result), R"({"ok":true})");
  EXPECT_EQ(s.event_seq, 5);
  EXPECT_EQ(s.created_at_ms, 1005);
  EXPECT_EQ(s.step_seq, 3);

  // Each optional member is either of the wrong type (node a number, errors an object,
  // server_status a number) or not given. None of that rejects the event; each falls back to its
  // own default.
  const auto bare = recorded_inspection_snapshots({event(
      1, payload_text({.node = "7", .state = nullptr, .errors = R"({"a":1})", .server_status = "1"}))});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].last_node_id, "");
  EXPECT_TRUE(bare[0].errors.empty());
  EXPECT_EQ(bare[0].server_status, "");
  EXPECT_EQ(compact_json(bare[0].state), "{}");
  EXPECT_TRUE(bare[0].result.is_null());
  // The partial reads leave out what they do not read.
  const ServerRunEvent rich =
      event(5, payload_text({.step = "3", .node = R"("n")", .state = R"({"x":[1]})", .result = "1", .errors = "[2]",
                             .server_status = R"("failed")"}));
  const RecordedInspectionSnapshot all = recorded_inspection_snapshots({rich})[0];
  // The expected partial snapshots are made by resetting members of the full one and putting back
  // what each choice reads. Comparing whole snapshots then catches a choice that reads too much as
  // well as one that reads too little.
  RecordedInspectionSnapshot keys = all;
  keys.state = JsonValue(JsonObject());
  keys.result = JsonValue();
  keys.errors.clear();
  keys.server_status.clear();
  RecordedInspectionSnapshot step_row = keys;
  step_row.result = all.result;
  step_row.errors = all.errors;
  RecordedInspectionSnapshot checkpoint_row = keys;
  checkpoint_row.state = all.state;
  checkpoint_row.server_status = all.server_status;
  for (const auto& [parts, expected] : {std::pair{SnapshotParts::kKeys, keys}, std::pair{SnapshotParts::kStepRow, step_row},
                                        std::pair{SnapshotParts::kCheckpointRow, checkpoint_row}}) {
    const auto partial = recorded_inspection_snapshot(rich, parts);
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(*partial, expected);
    // What a store answers for another type, or without the values of the
    // parts, makes no snapshot.
    RunEventFields read = run_event_fields(rich, kType, snapshot_fields(parts));
    // Passes read by value, so the moves inside work on a copy and the same object can be
    // shortened and tried again below.
    EXPECT_EQ(recorded_inspection_snapshot(read, parts), partial);
    // One value short: for kKeys three remain of four, and the missing one is last_node_id. Its
    // default is not used, because a short list rejects the event.
    read.values.pop_back();
    EXPECT_FALSE(recorded_inspection_snapshot(read, parts).has_value());
    EXPECT_FALSE(recorded_inspection_snapshot(run_event_fields(rich, "run.note", snapshot_fields(parts)), parts));
  }
  // A present state of another type is kept as it is.
  const auto odd = recorded_inspection_snapshots({event(1, payload_text({.node = nullptr, .state = "null"}))});
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_TRUE(odd[0].state.is_null());
  EXPECT_EQ(odd[0].last_node_id, "");
}

// Events are numbered from 1 in table order, so an expected {3} means that the third event alone
// survived. In the case with the dropped negative, event 1 is held, event 2 is ignored and event 3
// then replaces event 1 as its direct neighbour.
TEST(CollapsedInspectionSteps, OnlyEqualNeighboursCollapseAndNegativesGo) {
  struct Step {
    std::int64_t step;
    const char* node;  // nullptr: no last_node_id
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::int64_t> kept_event_seqs;
  };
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
      // Kept in a named local because payload_text receives a pointer into it.
      const std::string step = std::to_string(s.step);
      // Bare names get quotes, and text that already starts with one is used as it is, which lets
      // a row spell the empty JSON string. For nullptr the result is unused, as the call below
      // passes nullptr on and so omits the member.
      std::string node = s.node == nullptr ? "" : (s.node[0] == '"' ? s.node : "\"" + std::string(s.node) + "\"");
      events.push_back(event(++seq, payload_text({.step = step.c_str(), .node = s.node ? node.c_str() : nullptr})));
    }
    EXPECT_EQ(seqs(collapsed_inspection_steps(recorded_inspection_snapshots(events))), c.kept_event_seqs) << c.name;
  }
}

// The lookup answers the event of the first snapshot at the step of the
// collapsed list, from the keys of the events alone.
TEST(InspectionStepLookup, FindsTheStepsFirstGroupFromTheKeys) {
  struct Step {
    std::int64_t step;
    const char* node;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int64_t target;
    // The position of the answer in steps, counted from 1, not the seq of its event.
    std::int64_t found_seq;  // 0: none
  };
  const std::vector<Case> cases = {
      {"in the middle", {{1, "a"}, {2, "b"}, {3, "c"}}, 2, 2},
      {"the last", {{1, "a"}, {2, "b"}}, 2, 2},
      {"equal neighbours: the last of them", {{2, "a"}, {2, "a"}, {2, "a"}, {3, "b"}}, 2, 3},
      {"a separated repeat plays no part", {{1, "a"}, {2, "b"}, {1, "a"}}, 1, 1},
      {"same step, other node", {{1, "a"}, {1, "b"}}, 1, 1},
      {"a negative between neighbours", {{2, "a"}, {-1, "x"}, {2, "a"}, {4, "b"}}, 2, 3},
      {"no such step", {{1, "a"}, {3, "b"}}, 2, 0},
      {"a negative step is never found", {{-1, "a"}}, -1, 0},
  };
  for (const Case& c : cases) {
    std::vector<ServerRunEvent> events;
    for (const Step& s : c.steps) {
      const std::string step = std::to_string(s.step);
      const std::string node = "\"" + std::string(s.node) + "\"";
      events.push_back(event(static_cast<std::int64_t>(events.size()) + 1,
                             payload_text({.step = step.c_str(), .node = node.c_str()})));
      // An unrelated event follows each step, so step k has seq 2k - 1. The lookup has to pass
      // over these without treating them as the end of a group.
      events.push_back(event(static_cast<std::int64_t>(events.size()) + 1, "{}", "run.note"));
    }
    // A negative target is decided from construction, so the first push already answers true and
    // nothing is found.
    InspectionStepLookup lookup(c.target);
    for (const ServerRunEvent& e : events) {
      // Stops as soon as the answer is settled, as a reader of the store could. Where the step is
      // absent or its group runs to the end, the loop simply runs out of events and the answer is
      // still valid.
      if (lookup.push(run_event_fields(e, kType, snapshot_fields(SnapshotParts::kKeys)))) break;
    }
    const std::optional<std::int64_t> found = lookup.found_event_seq();
    // Turns a seq back into a position: with three equal neighbours at seqs 1, 3 and 5 the last
    // wins, and (5 + 1) / 2 = 3. No answer maps to 0.
    EXPECT_EQ(found ? (*found + 1) / 2 : 0, c.found_seq) << c.name;
    // Works the answer out a second way, by collapsing the full snapshots and taking the first at
    // the target step. Comparing the optionals also checks that both agree when there is none.
    std::optional<std::int64_t> first;
    for (const RecordedInspectionSnapshot& s : collapsed_inspection_steps(recorded_inspection_snapshots(events))) {
      if (s.step_seq == c.target) {
        first = s.event_seq;
        break;
      }
    }
    EXPECT_EQ(found, first) << c.name;
  }
}

TEST(ResumeContractValue, KeysInOrder) {
  RecordedRuntimeState state;
  state.run_id = "r1";
  state.status = RecordedRunStatus::kSuspended;
  state.last_step_seq = 4;
  state.wait_reason = "approval";
  state.resume_payload = parse_json(R"([1,{"b":2}])").value();
  // The two tokens differ in having a parent: "p0" is written as text, the absent one as null, so
  // both arrays keep four elements.
  state.frontier.suspended = {{"n3", 4, "t1", "p0"}, {"n4", 0, "t2", std::nullopt}};
  // Only the two node ids are set. The other route members in the expected text, such as
  // multiplicity "one" and priority 100, are the defaults of the type, so changing a default
  // breaks this comparison.
  RuntimeStaticRoute route;
  route.source_node_id = "a";
  route.target_node_id = "b";
  state.static_routes = {route};
  state.state.insert_or_assign("_rt_node_ops", parse_json(R"({"n3":"ask"})").value());
  EXPECT_EQ(compact_json(resume_contract_value(state)),
            R"({"run_id":"r1","status":"suspended","wait_reason":"approval","resume_payload":[1,{"b":2}],)"
            R"("suspended":[["n3",4,"t1","p0"],["n4",0,"t2",null]],"last_step_seq":4,)"
            R"("runtime_routes":[{"edge_id":"","source_node_id":"a","target_node_id":"b","aliases":[],"join_mask":0,)"
            R"("predicate":null,"multiplicity":"one","is_default":false,"priority":100,"source_fanout":true}],)"
            R"("node_ops":{"n3":"ask"}})");
  // node_ops: whatever type the member has; {} when absent.
  state.state.insert_or_assign("_rt_node_ops", JsonValue("text"));
  state.wait_reason.reset();
  state.resume_payload.reset();
  // Held in a local because find returns pointers into it, and several are followed below.
  const JsonValue text = resume_contract_value(state);
  EXPECT_EQ(compact_json(*text.find("node_ops")), R"("text")");
  EXPECT_TRUE(text.find("wait_reason")->is_null());
  EXPECT_TRUE(text.find("resume_payload")->is_null());
  state.state.clear();
  // The contract here is a temporary, which lives to the end of the full expression, so the
  // pointer from find is still valid while the text is written.
  EXPECT_EQ(compact_json(*resume_contract_value(state).find("node_ops")), "{}");
}

}  // namespace run_step_history_test
}  // namespace marnivole
