/*
 * Pins down how worker effects are read from JSON text and written back, comparing whole output
 * strings and whole error messages. One test takes accepted texts and the values that fill missing
 * keys; the other runs a table of refused texts.
 */
#include "runtime/worker_result.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"

namespace marnivole {
namespace worker_result_test {

TEST(WorkerResultReading, Defaults) {
  auto effect = worker_effect_from_text(R"({"contract_version":1,"effect_id":"e1"})");
  ASSERT_TRUE(effect.has_value());
  EXPECT_EQ(effect->status, RuntimeWorkerEffectStatus::kSuccess);
  // The exact string fixes the key order and shows absent optionals written as null rather than
  // left out.
  EXPECT_EQ(compact_json(worker_effect_json_value(*effect)),
            R"({"contract_version":1,"effect_id":"e1","status":"success","state_update":[],"update":null,)"
            R"("state_schema":{},"successors":[],"route_next":[],"result":null,"errors":[],"wait_reason":null,)"
            R"("resume_payload":null,"usage":null,"trace_events":[]})");
  // The array form may stop after the required fields: the twelve positions that follow take the
  // same defaults as missing keys.
  auto array = worker_effect_from_text(R"([1,"e1"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, *effect);
  auto suspended = worker_effect_from_text(R"([1,"e1","suspended"])");
  ASSERT_TRUE(suspended.has_value());
  EXPECT_EQ(suspended->status, RuntimeWorkerEffectStatus::kSuspended);
  // A status may also be an object whose one key is the variant name, with null as its content.
  auto failed = worker_effect_from_text(R"({"contract_version":1,"effect_id":"e1","status":{"failed":null}})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, RuntimeWorkerEffectStatus::kFailed);
  // Values are not judged here.
  auto odd = worker_effect_from_text(R"({"contract_version":2,"effect_id":""})");
  ASSERT_TRUE(odd.has_value());
  auto none = optional_worker_effect_from_text("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(WorkerResultReading, Refusals) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // `["e1"]` fails on the type of its first element, not on its length, while `[1]` fails for want
  // of the second. Two messages spell out the field count or the field names, so adding a field to
  // the record means changing them.
  const Case cases[] = {
      {R"({"contract_version":1})", "missing field `effect_id`"},
      {R"(["e1"])", "invalid type: string \"e1\", expected u32"},
      {R"([1])", "invalid length 1, expected struct RecordedWorkerSuccessEffect with 14 elements"},
      {R"({"contract_version":1,"effect_id":"e","status":"Failed"})",
       "unknown variant `Failed`, expected one of `success`, `suspended`, `failed`"},
      {R"({"contract_version":1,"effect_id":"e","status":null})", "expected value"},
      {R"({"contract_version":1,"effect_id":"e","successors":null})", "invalid type: null, expected a sequence"},
      {R"({"contract_version":-1,"effect_id":"e"})", "invalid value: integer `-1`, expected u32"},
      {R"({"contract_version":1,"effect_id":"e","successors":[{"node_id":"b"}]})", "missing field `join_mask`"},
      {R"({"contract_version":1,"effect_id":"e","transition_id":"t"})",
       "unknown field `transition_id`, expected one of `contract_version`, `effect_id`, `status`, `state_update`, "
       "`update`, `state_schema`, `successors`, `route_next`, `result`, `errors`, `wait_reason`, `resume_payload`, "
       "`usage`, `trace_events`"},
      {"true", "invalid type: boolean `true`, expected struct RecordedWorkerSuccessEffect"},
  };
  for (const Case& c : cases) {
    auto read = worker_effect_from_text(c.text);
    // Stops the test on an accepted text, since error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().display(), c.reason) << c.text;
  }
}

}  // namespace worker_result_test
}  // namespace marnivole
