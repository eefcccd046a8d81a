/*
 * Checks how an admission payload becomes a run's start transition and first frontier. Payloads
 * are parsed from JSON text, and the results are mostly compared as compact JSON text, so member
 * order and explicit nulls count as well as values. The frontier is tested by itself over a table
 * of masks and join ids, then as one member of a full transition; last, the fallbacks are read
 * field by field.
 */
#include "workflow/runs/runtime_start.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"
#include "json/json_testing.h"
#include "json/json_writer.h"
#include "runtime/recorded_transition.h"

namespace marnivole {
namespace runtime_start_test {

using testing::json;

// The JSON writer takes a whole transition, so the frontier rides in an otherwise default one and
// its member is picked out again. The temporary JSON value lives to the end of the return
// expression, which keeps the pointer from find usable while compact_json reads through it.
std::string frontier_text(const RuntimeFrontier& frontier) {
  RecordedRuntimeTransition carrier;
  carrier.frontier = frontier;
  return compact_json(*recorded_transition_json_value(carrier).find("frontier"));
}

// Mask 6 is binary 110: once the 7 is dropped, j1 reads bit 0 and gets 0, j2 reads bit 1 and gets
// 1. Mask 3 over z, a, z gives 1, 1, 0, so the two z entries are counted apart.
TEST(RuntimeStartFrontier, JoinCountersAreTheMaskBitsOfEachPosition) {
  struct Case {
    const char* payload;
    // Null selects the checks on single counters instead of the full text, for the row with the
    // long id list.
    const char* frontier;
  };
  const Case cases[] = {
      {R"({"start_join_mask":5,"join_node_ids":["a","b","c"]})",
       R"({"pending":[["start",5,"r1",null]],"suspended":[],"join_node_ids":["a","b","c"],)"
       R"("join_outstanding":[1,0,1],"join_waiters":{"a":[],"b":[],"c":[]}})"},
      // Elements that are no strings are skipped before the positions count.
      {R"({"start_join_mask":6,"join_node_ids":["j1",7,"j2"],"start_node_id":"s"})",
       R"({"pending":[["s",6,"r1",null]],"suspended":[],"join_node_ids":["j1","j2"],)"
       R"("join_outstanding":[0,1],"join_waiters":{"j1":[],"j2":[]}})"},
      // A repeated id keeps its positions and has one waiter list; ids by byte order.
      {R"({"start_join_mask":3,"join_node_ids":["z","a","z"]})",
       R"({"pending":[["start",3,"r1",null]],"suspended":[],"join_node_ids":["z","a","z"],)"
       R"("join_outstanding":[1,1,0],"join_waiters":{"a":[],"z":[]}})"},
      // The bit index wraps at 64; a negative mask is read as unsigned bits.
      {R"({"start_join_mask":-9223372036854775808,"join_node_ids":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s","t","u","v","w","x","y","z","A","B","C","D","E","F","G","H","I","J","K","L","M","N","O","P","Q","R","S","T","U","V","W","X","Y","Z","0","1","2","3","4","5","6","7","8","9","+","/","!"]})",
       nullptr},
      // Fallbacks: a mask out of the i64 range, a fraction, no joins array.
      {R"({"start_join_mask":9223372036854775808,"join_node_ids":"a"})",
       R"({"pending":[["start",0,"r1",null]],"suspended":[],"join_node_ids":[],"join_outstanding":[],"join_waiters":{}})"},
      {R"({"start_join_mask":1.0})",
       R"({"pending":[["start",0,"r1",null]],"suspended":[],"join_node_ids":[],"join_outstanding":[],"join_waiters":{}})"},
      {R"([1,2])",
       R"({"pending":[["start",0,"r1",null]],"suspended":[],"join_node_ids":[],"join_outstanding":[],"join_waiters":{}})"},
  };
  for (const Case& c : cases) {
    const RuntimeFrontier frontier = runtime_start_frontier(json(c.payload), "r1");
    if (c.frontier != nullptr) {
      EXPECT_EQ(frontier_text(frontier), c.frontier) << c.payload;
    } else {
      // The row lists 65 ids, one more than the mask has bits; the size must hold before the
      // indexing below.
      ASSERT_EQ(frontier.join_outstanding.size(), 65u);
      // The lowest i64 has just bit 63 set when read as unsigned, so index 63 gets 1 and index 0
      // gets 0.
      EXPECT_EQ(frontier.join_outstanding[63], 1);
      EXPECT_EQ(frontier.join_outstanding[64], 0);  // bit 0 again
      EXPECT_EQ(frontier.join_outstanding[0], 0);
    }
  }
}

TEST(RuntimeStartTransition, TheAdmissionPayloadGivesTheTwentyTwoFields) {
  const JsonValue payload = json(
      R"({"contract_version":1,"kind":"workflow.run.execute","run_id":"ignored","workflow_id":" wf ",)"
      R"("conversation_id":"c1","turn_node_id":"t1","user_id":"u1","initial_state":{"z":1,"a":{"b":2}},)"
      R"("join_node_ids":[],"start_join_mask":0,"start_node_id":"begin","expected_event_seq":3})");
  // The argument r1 wins over the payload's run_id and is also the token id, both in the
  // transition and in the pending entry. The spaces in workflow_id and the order of z before a
  // must survive.
  const RecordedRuntimeTransition start = runtime_start_transition(payload, "r1");
  EXPECT_EQ(compact_json(recorded_transition_json_value(start)),
            R"({"contract_version":1,"transition_id":"start-r1","expected_event_seq":3,"kind":"start",)"
            R"("run_id":"r1","workflow_id":" wf ","conversation_id":"c1","user_id":"u1","user_turn_node_id":"t1",)"
            R"("step_seq":0,"node_id":"begin","token_id":"r1","parent_token_id":null,"initial_state":{"z":1,"a":{"b":2}},)"
            R"("state_update":[],"update":null,"state_schema":{},"frontier":{"pending":[["begin",0,"r1",null]],)"
            R"("suspended":[],"join_node_ids":[],"join_outstanding":[],"join_waiters":{}},"result":null,)"
            R"("wait_reason":null,"resume_payload":null,"errors":[]})");
}

TEST(RuntimeStartTransition, MissingOrMistypedKeysFallBack) {
  // The empty run id leaves the bare prefix as the transition id. The string "3" is not converted
  // to a number, and a JSON null for user_id counts as no string.
  const RecordedRuntimeTransition start = runtime_start_transition(
      json(R"({"workflow_id":7,"user_id":null,"turn_node_id":[],"initial_state":"x","expected_event_seq":"3"})"), "");
  EXPECT_EQ(start.transition_id, "start-");
  EXPECT_EQ(start.expected_event_seq, 0);
  EXPECT_EQ(start.workflow_id, "");
  EXPECT_EQ(start.conversation_id, "");
  EXPECT_FALSE(start.user_id.has_value());
  EXPECT_FALSE(start.user_turn_node_id.has_value());
  EXPECT_EQ(start.node_id, "start");
  EXPECT_EQ(start.initial_state, JsonObject());
  // A negative expected_event_seq is an i64 and is kept.
  EXPECT_EQ(runtime_start_transition(json(R"({"expected_event_seq":-4})"), "r").expected_event_seq, -4);
}

}  // namespace runtime_start_test
}  // namespace marnivole
