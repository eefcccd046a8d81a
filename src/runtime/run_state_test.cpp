/*
 * Checks how a run snapshot is read from JSON and written back. Most cases are rows of one table,
 * each an input with the outcome expected on the reading paths; many grow out of one minimal text,
 * which helpers extend, cut or write out in full. A success is checked by the text written
 * afterwards, so the rows test the writer as well. Three separate tests cover the nesting limit, a
 * round trip with every member set, and the order of `state` members in copies.
 */
#include "runtime/run_state.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_record_testing.h"

namespace marnivole {
namespace run_state_test {

using testing::JsonPathRow;

// A row whose text-path error lies at the end of `before` (line 1): the
// input is `before` followed by `after`.
JsonPathRow fails_after(std::string before, std::string after, std::string message, std::string value = {},
                        std::string buffered = {}) {
  std::string text = testing::at(std::move(message), static_cast<int>(before.size()));
  return JsonPathRow{before + after, std::move(text), std::move(value), std::move(buffered)};
}

// The eight required keys.
const std::string kMinimal =
    R"({"contract_version":1,"run_id":"r","workflow_id":"w","conversation_id":"c","status":"running",)"
    R"("last_step_seq":-1,"state":{},"frontier":{}})";

// `kMinimal` with more members before its closing brace.
std::string minimal_with(std::string_view members) {
  // Cuts the closing brace off, so `members` must not be empty or the comma would dangle. To
  // change a key that `kMinimal` already has, a row must also remove the first one: `replace(0,
  // 22, "{")` drops the 22 characters `{"contract_version":1,`. Offsets found in `kMinimal` hold
  // in the result too, because its beginning is unchanged.
  return kMinimal.substr(0, kMinimal.size() - 1) + "," + std::string(members) + "}";
}

// An empty frontier is written with all its keys, whether it was read from `{}` or from `[]`.
const std::string kEmptyFrontier =
    R"({"pending":[],"suspended":[],"join_node_ids":[],"join_outstanding":[],"join_waiters":{}})";

// The written form of kMinimal with `state` and `resume_payload` as given.
std::string written(std::string_view state = "{}", std::string_view resume_payload = "null",
                    std::string_view contract_version = "1", std::string_view run_id = "r") {
  // The leading `=` sets an expected text apart from an error message in the rows. Keys absent
  // from `kMinimal` come out as null, except `static_routes`, which comes out as an empty list.
  return R"(={"contract_version":)" + std::string(contract_version) + R"(,"run_id":")" + std::string(run_id) +
         R"(","workflow_id":"w","conversation_id":"c","user_turn_node_id":null,"status":"running",)"
         R"("last_step_seq":-1,"state":)" +
         std::string(state) + R"(,"frontier":)" + kEmptyFrontier +
         R"(,"static_routes":[],"wait_reason":null,"resume_payload":)" + std::string(resume_payload) +
         R"(,"last_node_id":null,"last_token_id":null,"last_parent_token_id":null})";
}

// Lists the keys in declaration order, as the unknown-key message does; a key added to the record
// has to be added here too.
const std::string kKeys =
    "expected one of `contract_version`, `run_id`, `workflow_id`, `conversation_id`, `user_turn_node_id`, "
    "`status`, `last_step_seq`, `state`, `frontier`, `static_routes`, `wait_reason`, `resume_payload`, "
    "`last_node_id`, `last_token_id`, `last_parent_token_id`";

// The shortest array that reads: it ends at `frontier`, the last required member. The null in the
// fifth place cannot be left out, since positions alone tell the members apart.
const std::string kArray9 = R"([1,"r","w","c",null,"running",-1,{},{}])";

class RunStateReading : public ::testing::TestWithParam<JsonPathRow> {};
TEST_P(RunStateReading, OnEveryPath) { testing::check_row<RecordedRuntimeState>(GetParam()); }

// Integer rows sit just past the limits: 4294967296 is one more than a u32 holds,
// 9223372036854775808 one more than an i64. 18446744073709551616 no longer fits 64 unsigned bits
// and is treated as a floating point number, as is `-0`. For arrays that are too short, the
// reported length is the place, counted from 0, of the first missing required member: four
// elements and five both report 5, the place of `status`, as the fifth member may be absent.
// Version 0 is accepted because reading does not judge content.
INSTANTIATE_TEST_SUITE_P(
    RunStateRecord, RunStateReading,
    ::testing::Values(
        // Forms and key order.
        JsonPathRow{kMinimal, written()},
        JsonPathRow{R"({"frontier":[],"state":{},"last_step_seq":-1,"status":{"running":null},"conversation_id":"c",)"
                    R"("workflow_id":"w","\u0072un_id":"r","contract_version":1})",
                    written()},
        JsonPathRow{kArray9, written()},
        JsonPathRow{R"([1,"r","w","c",null,"running",-1,{},{},[],null,null,null,null,null])", written()},
        JsonPathRow{minimal_with(R"("wait_reason":null,"user_turn_node_id":null,"resume_payload":null,"last_node_id":null)"),
                    written()},
        JsonPathRow{minimal_with(R"("contract_version":7)").replace(0, 22, "{"), written("{}", "null", "7")},
        JsonPathRow{minimal_with(R"("contract_version":0)").replace(0, 22, "{"), written("{}", "null", "0")},
        // Missing keys in declaration order, at the closing brace.
        fails_after(kMinimal.substr(0, kMinimal.size() - 15) + "}", "", "missing field `frontier`"),
        fails_after(R"({"contract_version":1,"run_id":"r","workflow_id":"w","conversation_id":"c","last_step_seq":-1,"frontier":{}})",
                    "", "missing field `status`"),
        fails_after(R"({"contract_version":1,"workflow_id":"w"})", "", "missing field `run_id`"),
        // Undeclared keys: before the missing-key test, their value unread.
        fails_after(R"({"contract_version":1,"Run_id")", R"(:"r"})", "unknown field `Run_id`, " + kKeys),
        fails_after(R"({"Run_id")", R"(:tru})", "unknown field `Run_id`, " + kKeys, "-"),
        fails_after(kMinimal.substr(0, kMinimal.size() - 1) + R"(,"extra")", ":1}", "unknown field `extra`, " + kKeys),
        // A repeated key.
        fails_after(R"({"run_id":"x","contract_version":1,"run_id")",
                    R"(:"r","workflow_id":"w","conversation_id":"c","status":"running","last_step_seq":-1,"state":{},"frontier":{}})",
                    "duplicate field `run_id`", written(), "duplicate field `run_id`"),
        // Inside `state` a repeated key keeps its first place and later value.
        JsonPathRow{minimal_with(R"("state":{"b":1,"a":2,"b":3})").replace(kMinimal.find(R"("state":{},)"), 11, ""),
                    written(R"({"b":3,"a":2})")},
        // Null, absent, defaulted.
        fails_after(R"({"static_routes":null)", "}", "invalid type: null, expected a sequence"),
        fails_after(R"({"state":null)", "}", "invalid type: null, expected a map"),
        fails_after(R"({"state":)", "[]}", "invalid type: sequence, expected a map"),
        fails_after(R"({"state":"x")", "}", "invalid type: string \"x\", expected a map"),
        fails_after(R"({"frontier":"x")", "}", "invalid type: string \"x\", expected struct RuntimeFrontier"),
        fails_after(R"({"frontier":{"pending":)", "{}}}", "invalid type: map, expected a sequence"),
        // resume_payload holds any value; null means none.
        JsonPathRow{minimal_with(R"("resume_payload":{"z":[1,2.5,true,null,"s"],"a":{}})"),
                    written("{}", R"({"z":[1,2.5,true,null,"s"],"a":{}})")},
        JsonPathRow{minimal_with(R"("resume_payload":-1.5e-7)"), written("{}", "-1.5e-7")},
        JsonPathRow{minimal_with(R"("resume_payload":"s")"), written("{}", R"("s")")},
        JsonPathRow{minimal_with(R"("resume_payload":false)"), written("{}", "false")},
        JsonPathRow{minimal_with(R"("resume_payload":[])"), written("{}", "[]")},
        // Integers.
        fails_after(R"({"contract_version":-1)", "}", "invalid value: integer `-1`, expected u32"),
        fails_after(R"({"contract_version":4294967296)", "}", "invalid value: integer `4294967296`, expected u32"),
        fails_after(R"({"contract_version":1.0)", "}", "invalid type: floating point `1.0`, expected u32"),
        fails_after(R"({"contract_version":1.5)", "}", "invalid type: floating point `1.5`, expected u32"),
        fails_after(R"({"contract_version":"1")", "}", "invalid type: string \"1\", expected u32"),
        fails_after(R"({"last_step_seq":-0)", "}", "invalid type: floating point `-0.0`, expected i64"),
        fails_after(R"({"last_step_seq":1.5)", "}", "invalid type: floating point `1.5`, expected i64"),
        fails_after(R"({"last_step_seq":9223372036854775808)", "}",
                    "invalid value: integer `9223372036854775808`, expected i64"),
        fails_after(R"({"last_step_seq":18446744073709551616)", "}",
                    "invalid type: floating point `18446744073709552000.0`, expected i64"),
        // Status.
        fails_after(R"({"status":"Running")", "}",
                    "unknown variant `Running`, expected one of `running`, `suspended`, `completed`, `failed`, "
                    "`cancelled`"),
        fails_after(R"({"status":n)", "ull}", "expected value", "invalid type: null, expected string or map"),
        // Array forms.
        fails_after(R"([1,"r","w","c"])", "", "invalid length 5, expected struct RecordedRuntimeState with 15 elements"),
        fails_after(R"([1,"r","w","c",null])", "",
                    "invalid length 5, expected struct RecordedRuntimeState with 15 elements"),
        fails_after(R"([1,"r","w","c",null,"running",-1,{}])", "",
                    "invalid length 8, expected struct RecordedRuntimeState with 15 elements"),
        fails_after(R"([1,"r","w","c",null,"running",-1,{},{},[],null,null,null,null,null,1)", "]",
                    "trailing characters", "invalid length 16, expected fewer elements in array",
                    "invalid length 16, expected 15 elements in sequence"),
        // Neither object nor array; trailing text.
        fails_after(R"("s")", "", "invalid type: string \"s\", expected struct RecordedRuntimeState"),
        fails_after(kMinimal + " x", "", "trailing characters", "-")));

// The arrays are nested inside the `resume_payload` object. That object is level 2 under the
// record, so 125 arrays reach level 127 and pass, and 126 reach level 128 and fail.
TEST(RunStateRecord, NestingBoundedAt127Levels) {
  // The record is level 1, `state` level 2, then the arrays.
  auto with_arrays = [](int count) {
    return minimal_with(R"("resume_payload":{"a":)" + std::string(static_cast<std::size_t>(count), '[') +
                        std::string(static_cast<std::size_t>(count), ']') + "}");
  };
  EXPECT_TRUE(record_from_text<RecordedRuntimeState>(with_arrays(125)).has_value());
  const auto too_deep = record_from_text<RecordedRuntimeState>(with_arrays(126));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().display(), "recursion limit exceeded");
}

// All fifteen members get values that differ from their initial ones, and the plain strings differ
// from each other, so a member that is dropped or swapped shows up in the text.
TEST(RunStateRecord, WritesEveryKeyAndRoundTrips) {
  RecordedRuntimeState state;
  state.contract_version = 1;
  state.run_id = "run-1";
  state.workflow_id = "wf";
  state.conversation_id = "conv é";
  state.user_turn_node_id = "turn";
  state.status = RecordedRunStatus::kSuspended;
  state.last_step_seq = 42;
  // `b` stands before `a` so that a writer sorting the keys would fail the comparison.
  state.state = parse_json(R"({"b":[1,-2,0.125,123456789.012345],"a":{"x":null},"_rt_join":"j"})")->as_object();
  state.frontier = record_from_text<RuntimeFrontier>(
                       R"({"suspended":[["n",1,"t",null]],"join_node_ids":["j"],"join_outstanding":[1],)"
                       R"("join_waiters":{"j":[[1,"w","p"]]}})")
                       .value();
  // Read from the ten-element array form, but written below as an object with ten keys.
  state.static_routes = {record_from_text<RuntimeStaticRoute>(R"(["e","a","b",["x"],1,"p","many",true,5,false])").value()};
  state.wait_reason = "input";
  state.resume_payload = JsonValue(1e22);
  state.last_node_id = "n";
  state.last_token_id = "t";
  state.last_parent_token_id = "p";

  const std::string text = record_to_text(state);
  EXPECT_EQ(text,
            R"({"contract_version":1,"run_id":"run-1","workflow_id":"wf","conversation_id":"conv é",)"
            R"("user_turn_node_id":"turn","status":"suspended","last_step_seq":42,)"
            R"("state":{"b":[1,-2,0.125,123456789.012345],"a":{"x":null},"_rt_join":"j"},)"
            R"("frontier":{"pending":[],"suspended":[["n",1,"t",null]],"join_node_ids":["j"],"join_outstanding":[1],)"
            R"("join_waiters":{"j":[[1,"w","p"]]}},)"
            R"("static_routes":[{"edge_id":"e","source_node_id":"a","target_node_id":"b","aliases":["x"],"join_mask":1,)"
            R"("predicate":"p","multiplicity":"many","is_default":true,"priority":5,"source_fanout":false}],)"
            R"("wait_reason":"input","resume_payload":1e22,"last_node_id":"n","last_token_id":"t",)"
            R"("last_parent_token_id":"p"})");
  const JsonValue value = record_to_value(state);
  EXPECT_EQ(compact_json(value), text);

  const auto from_text = record_from_text<RecordedRuntimeState>(text);
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(*from_text, state);
  // Texts are compared as well because `==` on records ignores the member order of `state`.
  EXPECT_EQ(record_to_text(*from_text), text);
  const auto from_value = record_from_value<RecordedRuntimeState>(value);
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(record_to_text(*from_value), text);
}

TEST(RunStateRecord, CopyKeepsStateMemberOrder) {
  // The replaced part is the 10 characters of `"state":{}`; the comma after it stays.
  RecordedRuntimeState original =
      record_from_text<RecordedRuntimeState>(minimal_with(R"("resume_payload":[1])")
                                                 .replace(kMinimal.find(R"("state":{})"), 10, R"("state":{"b":1,"a":2})"))
          .value();
  // Adding `c` to the copy must leave the original as it was; the copy shows the new member last.
  RecordedRuntimeState copy = original;
  copy.state.insert_or_assign("c", JsonValue(3));
  EXPECT_EQ(record_to_text(original), record_to_text(RecordedRuntimeState(original)));
  EXPECT_NE(record_to_text(copy).find(R"("state":{"b":1,"a":2,"c":3})"), std::string::npos);
  // The closing brace in the searched text matters: it rules out a `c` after `a`.
  EXPECT_NE(record_to_text(original).find(R"("state":{"b":1,"a":2})"), std::string::npos);
}

}  // namespace run_state_test
}  // namespace marnivole
