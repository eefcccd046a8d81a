/*
 * Pins the digests in two ways. Two tests compare with fixed hexadecimal values and also check the
 * canonical text or its length, so a change in the text can be told from a change in the hash. The
 * third compares each record's digest with digest_value of the same record's JSON tree, which
 * keeps the two writers in step.
 */
#include "runtime/runtime_digest.h"

#include <gtest/gtest.h>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "runtime/recorded_transition.h"
#include "runtime/run_state.h"
#include "runtime/worker_result.h"

namespace marnivole {
namespace runtime_digest_test {

// Expected digests were computed independently with Python's hashlib over
// the canonical texts stated beside them.
TEST(RuntimeDigest, DigestValueHashesTheCanonicalText) {
  auto value = parse_json(R"({"b": 1, "a": "é"})");
  ASSERT_TRUE(value);
  // {"a":"é","b":1}: 16 bytes, the é unescaped.
  EXPECT_EQ(canonical_json(*value, false).size(), 16u);
  EXPECT_EQ(digest_value(*value), "aa58fba8483623bed37c1b02edfccbdd9a53123837c20bfa4cb4049993a2872e");
}

// The input names four keys; the other ten must appear in the text with their defaults, such as
// status "success", errors [] and usage null. Sorting also reaches nested objects: node_id comes
// first in the input's successor, but join_mask comes first in the text.
TEST(RuntimeDigest, WorkerEffectDigestCoversAllFourteenKeys) {
  auto effect = worker_effect_from_text(
      R"({"contract_version":1,"effect_id":"e1","state_update":[["u",{"k":"é"}]],)"
      R"("successors":[{"node_id":"b","join_mask":0}]})");
  ASSERT_TRUE(effect.has_value()) << effect.error().to_string();
  const std::string canonical =
      R"({"contract_version":1,"effect_id":"e1","errors":[],"result":null,"resume_payload":null,"route_next":[],)"
      R"("state_schema":{},"state_update":[["u",{"k":"é"}]],"status":"success",)"
      R"("successors":[{"join_mask":0,"node_id":"b"}],"trace_events":[],"update":null,"usage":null,)"
      R"("wait_reason":null})";
  EXPECT_EQ(canonical_json(worker_effect_json_value(*effect), false), canonical);
  EXPECT_EQ(*worker_effect_digest(*effect), "287087b348e1a5c5a638737c1678fc7d026d115be946bd7322902dcbe55e8cd9");

  // Writing usage and result as null and errors as [] must give the digest of the effect that left
  // them out.
  auto explicit_nulls = worker_effect_from_text(
      R"({"contract_version":1,"effect_id":"e1","state_update":[["u",{"k":"é"}]],)"
      R"("successors":[{"node_id":"b","join_mask":0}],"usage":null,"result":null,"errors":[]})");
  ASSERT_TRUE(explicit_nulls);
  EXPECT_EQ(*worker_effect_digest(*explicit_nulls), *worker_effect_digest(*effect));
}

// The record digests are written straight from the records; they must be the
// digests of the records' JSON values (members in any order, escapes,
// numbers of every class, both forms of a state update, nested records).
TEST(RuntimeDigest, RecordDigestsAreThoseOfTheirValues) {
  // The first text packs the hard cases into one record: escaped and non-ASCII strings, 2^64 - 1,
  // -0.0, exponents, and state updates in both the list and the object form, the latter with an
  // additional note member. The second has no user_id, state_update or frontier.
  const char* transitions[] = {
      R"({"contract_version":1,"transition_id":"t\u00e9","expected_event_seq":3,"kind":"suspend","run_id":"r",)"
      R"("workflow_id":"w","conversation_id":"c","user_id":"u","step_seq":9,"node_id":"n\"q","token_id":"t",)"
      R"("initial_state":{"z":[1,-2,2.5e-9,1e16],"a":{"y":null,"x":"\u0001"},"\ud83d\ude00":true},)"
      R"("state_update":[["u",{"b":1,"a":2}],{"payload":{"d":[]},"mode":"e","note":1}],"state_schema":{"k":"a"},)"
      R"("frontier":{"pending":[["n",0,"t",null]],"join_waiters":{"j":[[1,"t2","p"]]}},)"
      R"("result":{"out":[0.1,-0.0,18446744073709551615]},"wait_reason":"w","resume_payload":[{}],"errors":["e"]})",
      R"({"contract_version":1,"transition_id":"t","expected_event_seq":0,"kind":"start","run_id":"r",)"
      R"("workflow_id":"w","conversation_id":"c","step_seq":0,"update":{}})",
  };
  for (const char* text : transitions) {
    auto transition = recorded_transition_from_text(text);
    ASSERT_TRUE(transition.has_value()) << transition.error().to_string();
    EXPECT_EQ(*transition_digest(*transition), digest_value(recorded_transition_json_value(*transition))) << text;
  }
  auto state = record_from_text<RecordedRuntimeState>(
      R"({"contract_version":1,"run_id":"r","workflow_id":"w","conversation_id":"c","status":"suspended",)"
      R"("last_step_seq":4,"state":{"b":[1,{"d":2,"c":"\u00e9"}],"a":-7,"_rt_join":{}},)"
      R"("frontier":{"suspended":[["n",2,"t",null]]},"static_routes":[{"source_node_id":"a","target_node_id":"b"}],)"
      R"("wait_reason":"approval","resume_payload":{"x":1.5}})");
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  // Taken from the record's JSON tree, so both overloads below are checked against a separate
  // route to the same text.
  const std::string expected = digest_value(record_to_value(*state));
  EXPECT_EQ(*state_digest(*state), expected);
  // Given the state object's canonical text written beforehand.
  EXPECT_EQ(*state_digest(*state, canonical_json(JsonValue(state->state), false)), expected);
}

}  // namespace runtime_digest_test
}  // namespace marnivole
