/*
 * Exercises stored transitions, the answers built from them, and the reduced and handoff records
 * nested inside. The persisted() helper runs the real reducer on a start transition, so the
 * reduced part is genuine output, not a hand-written sample. Tests write a record, compare the
 * exact text, read it back and compare values; tables of bad inputs pin the exact error texts.
 */
#include "runtime/persisted_transition.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "runtime/reducer.h"
#include "runtime/runtime_digest.h"

namespace marnivole {
namespace persisted_transition_test {

// Builds a record around one fixed start transition; callers vary only the handoff and the effect
// digest. Repeated calls are expected to give equal records, which ReadingRules relies on.
PersistedRecordedTransition persisted(std::optional<RecordedWorkerHandoff> handoff = std::nullopt,
                                      std::optional<std::string> effect_digest = std::nullopt) {
  RecordedRuntimeTransition start;
  start.contract_version = 1;
  start.transition_id = "t1";
  start.kind = RecordedTransitionKind::kStart;
  start.run_id = "r1";
  start.workflow_id = "w1";
  start.conversation_id = "c1";
  start.result = JsonValue("ok");
  // The null pointer means no prior state, which a start transition requires. The check below is
  // an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  auto reduced = reduce_recorded_transition(nullptr, start);
  EXPECT_TRUE(reduced.has_value());
  PersistedRecordedTransition record;
  record.contract_version = 1;
  record.transition_id = start.transition_id;
  // Taken from the same transition that was reduced, so tests splice record.request_digest into
  // expected texts instead of a literal digest.
  record.request_digest = *transition_digest(start);
  record.worker_handoff = std::move(handoff);
  record.worker_effect_digest = std::move(effect_digest);
  record.reduced = std::move(*reduced);
  return record;
}

// The values follow member order: message_id, claimed_by, run_id, step_id, correlation_id. Here
// "w1" is the claimer, while in persisted() the same text is the workflow id.
RecordedWorkerHandoff handoff() { return RecordedWorkerHandoff{"m1", "w1", "r1", "s1", "c1"}; }

TEST(PersistedTransition, WritesAllSixKeysAndReadsBack) {
  const PersistedRecordedTransition record = persisted();
  const std::string text = persisted_transition_text(record);
  const std::string reduced = record_to_text(record.reduced);
  // The quotes around the digest belong to the raw strings on either side, and the last "}" closes
  // the outer object after the nested reduced text.
  EXPECT_EQ(text, R"({"contract_version":1,"transition_id":"t1","request_digest":")" + record.request_digest +
                      R"(","worker_handoff":null,"worker_effect_digest":null,"reduced":)" + reduced + "}");
  auto back = persisted_transition_from_text(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, record);
  EXPECT_EQ(persisted_transition_text(*back), text);

  // Both optional keys left out read the same record.
  const std::string without = R"({"contract_version":1,"transition_id":"t1","request_digest":")" +
                              record.request_digest + R"(","reduced":)" + reduced + "}";
  // A missing key and an explicit null both read as an empty optional, so this equals the record
  // written with nulls.
  auto lean = persisted_transition_from_text(without);
  ASSERT_TRUE(lean.has_value());
  EXPECT_EQ(*lean, record);

  // The reduced record ends with result and errors.
  EXPECT_NE(reduced.find(R"(,"result":"ok","errors":[]})"), std::string::npos);
}

TEST(PersistedTransition, HandoffAndEffectDigest) {
  // The digest is 64 letters; the search text below stops after four of them, enough to show that
  // the value follows the handoff directly.
  const PersistedRecordedTransition record = persisted(handoff(), std::string(64, 'a'));
  const std::string text = persisted_transition_text(record);
  EXPECT_NE(text.find(R"("worker_handoff":{"message_id":"m1","claimed_by":"w1","run_id":"r1","step_id":"s1",)"
                      R"("correlation_id":"c1"},"worker_effect_digest":"aaaa)"),
            std::string::npos);
  auto back = persisted_transition_from_text(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, record);
}

TEST(PersistedTransition, ReadingRefusals) {
  const std::string reduced = record_to_text(persisted().reduced);
  struct Case {
    std::string text;
    std::string reason;
  };
  // The array cases show how missing elements count. With three elements, the optional fourth and
  // fifth count as absent and the required sixth fails, giving length 5. With two elements, the
  // required third is already missing, giving length 2. In the last case the bad number is
  // reported although other required keys are missing too.
  const Case cases[] = {
      {R"({"contract_version":1,"transition_id":"t","request_digest":"d","reduced":)" + reduced + R"(,"event_seq":1})",
       "unknown field `event_seq`, expected one of `contract_version`, `transition_id`, `request_digest`, "
       "`worker_handoff`, `worker_effect_digest`, `reduced`"},
      {R"({"contract_version":1,"transition_id":"t","reduced":)" + reduced + "}", "missing field `request_digest`"},
      {R"([1,"t","d"])", "invalid length 5, expected struct PersistedRecordedTransition with 6 elements"},
      {R"([1,"t"])", "invalid length 2, expected struct PersistedRecordedTransition with 6 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct PersistedRecordedTransition"},
      {R"({"contract_version":-1})", "invalid value: integer `-1`, expected u32"},
  };
  for (const Case& c : cases) {
    auto read = persisted_transition_from_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().display(), c.reason);
    // Errors from the text path carry a position; display() is compared without it.
    EXPECT_TRUE(read.error().has_position());
  }
  // Any contract version in range reads; replaying stores skip those not 1.
  auto two = persisted_transition_from_text(R"({"contract_version":2,"transition_id":"t","request_digest":"d",)"
                                            R"("reduced":)" + reduced + "}");
  ASSERT_TRUE(two.has_value());
  // The u32 range is the only limit on the version when reading, so a caller that needs version 1
  // must test for it.
  EXPECT_EQ(two->contract_version, 2u);
}

TEST(PersistedTransition, ResultCopiesTheReducedMembers) {
  const PersistedRecordedTransition record = persisted(handoff());
  // The record is an lvalue, so this takes the copying overload and leaves the record intact for
  // the comparisons below.
  const RecordedTransitionResult result = record.result(7, true);
  EXPECT_EQ(result.event_seq, 7);
  EXPECT_TRUE(result.idempotent);
  // The result text is the reduced text with the two members added.
  std::string expected = record_to_text(record.reduced);
  // Removes the closing brace so that the two extra members can be appended by hand, independently
  // of the codec under test.
  expected.pop_back();
  expected += R"(,"event_seq":7,"idempotent":true})";
  EXPECT_EQ(transition_result_text(result), expected);
  // Comparing text also checks the key order of the JSON value, which must match the directly
  // written form.
  EXPECT_EQ(compact_json(transition_result_json_value(result)), expected);
  // The expected text ends in "true}", five characters. Cutting them leaves everything up to
  // "idempotent":, which must be the same when the flag is false.
  EXPECT_EQ(transition_result_text(record.result(7, false)).substr(0, expected.size() - 5),
            expected.substr(0, expected.size() - 5));
  // From an rvalue the reduced members are taken over, with the same answer.
  PersistedRecordedTransition taken = record;
  // The moving overload needs a non-const rvalue; moving from the const record itself would pick
  // the copying one.
  const RecordedTransitionResult from_taken = std::move(taken).result(7, true);
  EXPECT_EQ(from_taken, result);
  EXPECT_EQ(transition_result_text(from_taken), expected);
}

TEST(ReducedTransition, ReadingRules) {
  const std::string text = record_to_text(persisted().reduced);
  auto back = record_from_text<ReducedRecordedTransition>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, persisted().reduced);
  // Only the ten required keys: no result, no errors.
  auto value = parse_json(text);
  // A copy, so the removals below leave the parsed value whole for the later case.
  JsonObject object = value->as_object();
  object.shift_remove("result");
  object.shift_remove("errors");
  auto lean = record_from_text<ReducedRecordedTransition>(compact_json(JsonValue(object)));
  ASSERT_TRUE(lean.has_value());
  EXPECT_FALSE(lean->result.has_value());
  EXPECT_TRUE(lean->errors.empty());
  // Result and errors are already gone and reading succeeded without them, so this key alone
  // causes the failure.
  object.shift_remove("state_json");
  auto missing = record_from_text<ReducedRecordedTransition>(compact_json(JsonValue(object)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "missing field `state_json`");
  // Starts again from the full set of keys, so the added key is the only fault.
  object = value->as_object();
  object.insert_or_assign("idempotent", JsonValue(true));
  auto extra = record_from_text<ReducedRecordedTransition>(compact_json(JsonValue(object)));
  ASSERT_FALSE(extra.has_value());
  // The first 25 characters end with the field name; the list of expected keys after it is not
  // compared.
  EXPECT_EQ(extra.error().display().substr(0, 25), "unknown field `idempotent");
}

TEST(WorkerHandoff, ReadingWritingEquality) {
  const std::string text = R"({"message_id":"m1","claimed_by":"w1","run_id":"r1","step_id":"s1","correlation_id":"c1"})";
  EXPECT_EQ(worker_handoff_text(handoff()), text);
  // Object keys may come in any order; the array form below has no names and depends on member
  // order.
  auto reversed = worker_handoff_from_text(
      R"({"correlation_id":"c1","step_id":"s1","run_id":"r1","claimed_by":"w1","message_id":"m1"})");
  ASSERT_TRUE(reversed.has_value());
  EXPECT_EQ(*reversed, handoff());
  auto array = worker_handoff_from_text(R"(["m1","w1","r1","s1","c1"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, handoff());

  struct Case {
    const char* text;
    const char* reason;
  };
  // When several keys are missing, the first in member order is named: claimed_by, not step_id. A
  // duplicate key or a wrong type is reported ahead of missing keys, and key names are
  // case-sensitive.
  const Case cases[] = {
      {R"(["m1","w1","r1","s1"])", "invalid length 4, expected struct RecordedWorkerHandoff with 5 elements"},
      {R"(["m1","w1","r1","s1","c1","x"])", "trailing characters"},
      {R"({"message_id":"m","run_id":"r","correlation_id":"c"})", "missing field `claimed_by`"},
      {R"({"run_id":"r","run_id":"r"})", "duplicate field `run_id`"},
      {R"({"step_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"Run_id":"r"})",
       "unknown field `Run_id`, expected one of `message_id`, `claimed_by`, `run_id`, `step_id`, `correlation_id`"},
      {"null", "invalid type: null, expected struct RecordedWorkerHandoff"},
  };
  for (const Case& c : cases) {
    auto read = worker_handoff_from_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().display(), c.reason);
  }
  // The same six elements as in the table, but already parsed. The whole count is known here, so
  // the error gives length 6, where the text reader reports trailing characters.
  auto six = worker_handoff_from_buffered(*parse_json(R"(["m1","w1","r1","s1","c1","x"])"));
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error().display(), "invalid length 6, expected 5 elements in sequence");

  // Empty strings count as present values when reading; refusing a handoff with empty fields is
  // left to the store.
  auto empty = worker_handoff_from_text(
      R"({"message_id":"","claimed_by":"","run_id":"","step_id":"","correlation_id":""})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(worker_handoff_text(*empty),
            R"({"message_id":"","claimed_by":"","run_id":"","step_id":"","correlation_id":""})");

  // Two layers: the outer value says that reading succeeded, the inner optional that no handoff
  // was given.
  auto absent = optional_worker_handoff_from_text("null");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  RecordedWorkerHandoff other = handoff();
  // Equality is exact: a change of case here, or a trailing space below, makes a different
  // handoff.
  other.claimed_by = "W1";
  EXPECT_NE(other, handoff());
  other = handoff();
  other.correlation_id += ' ';
  EXPECT_NE(other, handoff());
  // Replay detection compares optional handoffs, so two absent ones must be equal and an absent
  // one must differ from a present one.
  EXPECT_EQ(std::optional<RecordedWorkerHandoff>(), std::optional<RecordedWorkerHandoff>());
  EXPECT_NE(std::optional<RecordedWorkerHandoff>(), std::optional<RecordedWorkerHandoff>(handoff()));
}

}  // namespace persisted_transition_test
}  // namespace marnivole
