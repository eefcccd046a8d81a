/*
 * Checks the exact text that claimed_work_answer_text writes for a list of claimed work items.
 * item() supplies a fully filled record, the cases change or combine such records, and one loop
 * compares the answer byte for byte with a hand-written string. A change to key order, spacing,
 * null handling or escaping therefore fails here.
 */
#include "workflow/runs/runtime_claimed_work.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"

namespace marnivole {
namespace runtime_claimed_work_test {

RuntimeClaimedWork item(std::string message_id) {
  RuntimeClaimedWork work;
  work.message_id = std::move(message_id);
  work.claimed_by = "w1";
  work.run_id = "r1";
  work.step_id = "plan";
  work.correlation_id = "r1";
  // The keys b, a, x are not in sorted order, so a writer that sorted payload members would fail
  // the comparison.
  work.payload = parse_json(R"({"b":1,"a":[true,null,1.5],"x":{}})").value();
  work.expected_event_seq = 7;
  work.lease_until = StoreTime::seconds(1060);
  return work;
}

// The answer's bytes: key order, nulls, both lease forms, escaping (the
// compact writer's: non-ASCII kept as itself), payload members in their
// order, several items and none.
TEST(RuntimeClaimedWorkTest, AnswerText) {
  struct Case {
    const char* name;
    std::vector<RuntimeClaimedWork> work;
    std::string expected;
  };
  // Must agree with item("m1") value by value, so a change in item() has to be repeated here; two
  // cases build on it.
  const std::string first =
      R"({"message_id":"m1","claimed_by":"w1","run_id":"r1","step_id":"plan","correlation_id":"r1",)"
      R"("payload":{"b":1,"a":[true,null,1.5],"x":{}},"expected_event_seq":7,"lease_until":1060})";
  std::vector<Case> cases = {
      {"no work", {}, R"({"work":[]})"},
      {"one item", {item("m1")}, R"({"work":[)" + first + "]}"},
  };
  {
    RuntimeClaimedWork bare = item("m2");
    // An empty run_id is still a string and is written as "", while the reset optionals and the
    // default JsonValue are written as null.
    bare.run_id = "";
    bare.step_id.reset();
    bare.correlation_id.reset();
    bare.payload = JsonValue();
    bare.expected_event_seq = -1;
    bare.lease_until.reset();
    cases.push_back({"nulls, no run and a negative seq, after another item",
                     {item("m1"), bare},
                     R"({"work":[)" + first +
                         R"(,{"message_id":"m2","claimed_by":"w1","run_id":"","step_id":null,"correlation_id":null,)"
                         R"("payload":null,"expected_event_seq":-1,"lease_until":null}]})"});
  }
  {
    RuntimeClaimedWork text = item("m\"3\\");
    text.claimed_by = "wé\n\x01/";
    text.payload = parse_json(R"({"s":"\u00e9\t\u007f"})").value();
    text.lease_until = StoreTime::text("2024-01-02 03:04:05.123456+00");
    cases.push_back({"escapes and a lease as text",
                     {text},
                     "{\"work\":[{\"message_id\":\"m\\\"3\\\\\",\"claimed_by\":\"w\xc3\xa9\\n\\u0001/\","
                     "\"run_id\":\"r1\",\"step_id\":\"plan\",\"correlation_id\":\"r1\","
                     "\"payload\":{\"s\":\"\xc3\xa9\\t\x7f\"},\"expected_event_seq\":7,"
                     "\"lease_until\":\"2024-01-02 03:04:05.123456+00\"}]}"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claimed_work_answer_text(c.work), c.expected);
  }
}

}  // namespace runtime_claimed_work_test
}  // namespace marnivole
