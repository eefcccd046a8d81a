/*
 * Checks how transitions and their state updates are read from JSON, written back and digested.
 * Most inputs are a fixed set of required keys plus one fragment under test, and read_both sends
 * them through the text path and the buffered path and expects the same outcome. Tests where the
 * two paths are meant to differ, or where an exact error position matters, call the single path
 * directly. Digests are compared only with each other, so no digest value is fixed here.
 */
#include "runtime/recorded_transition.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "runtime/runtime_digest.h"

namespace marnivole {
namespace recorded_transition_test {

// The eight required keys without braces, so that with() can append more. The piece is 148
// characters long and the column numbers in the tests below depend on that length.
constexpr std::string_view kRequired =
    R"("contract_version":1,"transition_id":"t1","expected_event_seq":0,"kind":"start","run_id":"r1",)"
    R"("workflow_id":"w1","conversation_id":"c1","step_seq":0)";

// With a non-empty extra, the opening brace, the 148 required characters and the comma take 150
// columns, so the extra text begins at column 151.
std::string with(std::string_view extra) {
  std::string text = "{";
  text += kRequired;
  if (!extra.empty()) {
    text += ',';
    text += extra;
  }
  text += '}';
  return text;
}

// Reads on the text path and on the buffered path; both must agree.
std::expected<RecordedRuntimeTransition, JsonError> read_both(std::string_view text) {
  auto from_text = recorded_transition_from_text(text);
  // Repeated keys are kept so that the buffered path can still see and refuse them, as the text
  // path does.
  auto content = parse_json(text, JsonDuplicateKeys::kKeep);
  // Text that does not parse at all ends here with the parser's error, before the two paths are
  // compared.
  if (!content) return std::unexpected(content.error());
  auto from_buffer = recorded_transition_from_buffered(*content);
  EXPECT_EQ(from_text.has_value(), from_buffer.has_value()) << text;
  if (from_text && from_buffer) {
    EXPECT_EQ(*from_text, *from_buffer);
  }
  // Callers get the text path's result, so an error they inspect is the one from that path.
  return from_text;
}

TEST(RecordedTransitionReading, RequiredKeysOnlyWriteBackWithAll22) {
  auto t = read_both(with(""));
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(compact_json(recorded_transition_json_value(*t)),
            R"({"contract_version":1,"transition_id":"t1","expected_event_seq":0,"kind":"start","run_id":"r1",)"
            R"("workflow_id":"w1","conversation_id":"c1","user_id":null,"user_turn_node_id":null,"step_seq":0,)"
            R"("node_id":null,"token_id":null,"parent_token_id":null,"initial_state":null,"state_update":[],)"
            R"("update":null,"state_schema":{},"frontier":null,"result":null,"wait_reason":null,)"
            R"("resume_payload":null,"errors":[]})");
}

TEST(RecordedTransitionReading, NullAndDefaults) {
  auto plain = read_both(with(""));
  // An explicit null must be the same as a missing key, both in the struct and in the digest.
  auto null_result = read_both(with(R"("result":null,"update":null)"));
  ASSERT_TRUE(plain && null_result);
  EXPECT_EQ(*plain, *null_result);
  EXPECT_EQ(*transition_digest(*plain), *transition_digest(*null_result));

  auto empty_errors = read_both(with(R"("errors":[])"));
  ASSERT_TRUE(empty_errors);
  EXPECT_EQ(*transition_digest(*plain), *transition_digest(*empty_errors));

  // An empty object is a present value, unlike null: the member is set and the digest changes.
  auto empty_update = read_both(with(R"("update":{})"));
  ASSERT_TRUE(empty_update);
  ASSERT_TRUE(empty_update->update.has_value());
  EXPECT_TRUE(empty_update->update->empty());
  EXPECT_NE(*transition_digest(*plain), *transition_digest(*empty_update));
}

TEST(RecordedTransitionReading, Refusals) {
  struct Case {
    std::string text;
    const char* message;  // text path, position included
  };
  // The column shows where reading stopped. For "errors":null the key fills columns 151 to 158,
  // the colon is 159 and null ends at 163. An unknown or repeated key is reported at the end of
  // the key, before its value is looked at, which is why "step_seq":1.0 fails as a duplicate and
  // not for its number type. A missing field is reported at the closing brace.
  const Case cases[] = {
      {with(R"("errors":null)"), "invalid type: null, expected a sequence at line 1 column 163"},
      {with(R"("state_schema":null)"), "invalid type: null, expected a map at line 1 column 169"},
      {with(R"("note":1)"),
       "unknown field `note`, expected one of `contract_version`, `transition_id`, `expected_event_seq`, `kind`, "
       "`run_id`, `workflow_id`, `conversation_id`, `user_id`, `user_turn_node_id`, `step_seq`, `node_id`, "
       "`token_id`, `parent_token_id`, `initial_state`, `state_update`, `update`, `state_schema`, `frontier`, "
       "`result`, `wait_reason`, `resume_payload`, `errors` at line 1 column 156"},
      {R"({"contract_version":1,"transition_id":"t1","expected_event_seq":0,"kind":"Start"})",
       "unknown variant `Start`, expected one of `start`, `recorded_step_success`, `suspend`, `resume_result`, "
       "`cancel`, `complete`, `fail` at line 1 column 80"},
      {R"({"kind":"step_success"})",
       "unknown variant `step_success`, expected one of `start`, `recorded_step_success`, `suspend`, "
       "`resume_result`, `cancel`, `complete`, `fail` at line 1 column 22"},
      {R"({"contract_version":1})", "missing field `transition_id` at line 1 column 22"},
      {with(R"("step_seq":1.0)"), "duplicate field `step_seq` at line 1 column 160"},
      {R"({"contract_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"([1,"t1",0,"start","r1","w1","c1",null,null])",
       "invalid length 9, expected struct RecordedRuntimeTransition with 22 elements at line 1 column 43"},
      {R"("start")", "invalid type: string \"start\", expected struct RecordedRuntimeTransition at line 1 column 7"},
  };
  for (const Case& c : cases) {
    // Only the text path is used, since the expected messages carry line and column.
    auto read = recorded_transition_from_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().to_string(), c.message) << c.text;
  }
}

// Both kind and step_seq are absent, and the error names the one declared first.
TEST(RecordedTransitionReading, MissingKindBeforeStepSeq) {
  auto read = recorded_transition_from_text(
      R"({"contract_version":1,"transition_id":"t","expected_event_seq":0,"run_id":"r","workflow_id":"w",)"
      R"("conversation_id":"c"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "missing field `kind`");
}

TEST(RecordedTransitionReading, ArrayForm) {
  // Ten elements reach just as far as step_seq, the last required member. The remaining twelve are
  // optional or defaulted, so the result equals the object with required keys only.
  auto ten = read_both(R"([1,"t1",0,"start","r1","w1","c1",null,null,0])");
  ASSERT_TRUE(ten.has_value()) << ten.error().to_string();
  auto object = read_both(with(""));
  EXPECT_EQ(*ten, *object);
}

TEST(RecordedTransitionReading, RepeatedKindOnBothPaths) {
  // The required keys already hold "kind":"start", so this adds a second one.
  const std::string text = with(R"("kind":"cancel")");
  auto from_text = recorded_transition_from_text(text);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().display(), "duplicate field `kind`");
  // A store request is parsed first, merging the key (the later value wins).
  auto merged = parse_json(text);
  ASSERT_TRUE(merged);
  // After merging, one kind is left and nothing remains to refuse, so the same text that failed
  // above is read as cancel.
  auto from_buffer = recorded_transition_from_buffered(*merged);
  ASSERT_TRUE(from_buffer.has_value()) << from_buffer.error().to_string();
  EXPECT_EQ(from_buffer->kind, RecordedTransitionKind::kCancel);
}

TEST(RecordedTransitionReading, KindObjectForm) {
  auto null_member = read_both(R"([1,"t1",0,{"start":null},"r1","w1","c1",null,null,0])");
  ASSERT_TRUE(null_member.has_value());
  // The two paths differ on purpose here: an empty object as the member's value is refused from
  // text but accepted from buffered content, so read_both would report a disagreement.
  const std::string empty_member = R"([1,"t1",0,{"start":{}},"r1","w1","c1",null,null,0])";
  EXPECT_FALSE(recorded_transition_from_text(empty_member).has_value());
  auto buffered = recorded_transition_from_buffered(*parse_json(empty_member, JsonDuplicateKeys::kKeep));
  EXPECT_TRUE(buffered.has_value());
}

TEST(RecordedTransitionReading, OptionalTransition) {
  // Blanks around the literal are allowed. The outer result says that reading succeeded, the inner
  // optional that there is no transition.
  auto none = optional_recorded_transition_from_text(" null ");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = optional_recorded_transition_from_text(with(""));
  ASSERT_TRUE(some.has_value());
  EXPECT_TRUE(some->has_value());
  // A cut-off null is an error and must not pass for an absent transition.
  auto misspelt = optional_recorded_transition_from_text("nul");
  ASSERT_FALSE(misspelt.has_value());
  EXPECT_EQ(misspelt.error().display(), "EOF while parsing a value");
}

TEST(StateUpdateReading, Forms) {
  struct Case {
    const char* update;
    bool reads;
    const char* written;  // the update as written back
  };
  // The accepted rows show that key order is normalized on writing, that extra keys such as note
  // are dropped, and that modes like "z", "append" or the empty string are still read, because the
  // mode is not judged at this stage. The refused rows cover a wrong element count, swapped
  // elements, a missing key, wrong types and values that are neither array nor object.
  const Case cases[] = {
      {R"(["u",{"x":1}])", true, R"(["u",{"x":1}])"},
      {R"({"mode":"u","payload":{"x":1}})", true, R"({"mode":"u","payload":{"x":1}})"},
      {R"({"payload":{"x":1},"mode":"u"})", true, R"({"mode":"u","payload":{"x":1}})"},
      {R"({"mode":"u","payload":{"x":1},"note":true})", true, R"({"mode":"u","payload":{"x":1}})"},
      {R"({"note":[1,{"deep":null}],"mode":"z","payload":{}})", true, R"({"mode":"z","payload":{}})"},
      {R"(["",{}])", true, R"(["",{}])"},
      {R"(["append",{}])", true, R"(["append",{}])"},
      {R"(["u",{"x":1},2])", false, nullptr},
      {R"(["u"])", false, nullptr},
      {R"([{"x":1},"u"])", false, nullptr},
      {R"(["u",[1]])", false, nullptr},
      {R"({"mode":"u"})", false, nullptr},
      {R"({"mode":"u","payload":null})", false, nullptr},
      {R"({"mode":"u","payload":[]})", false, nullptr},
      {R"({"mode":1,"payload":{}})", false, nullptr},
      {R"("u")", false, nullptr},
      {R"(null)", false, nullptr},
  };
  for (const Case& c : cases) {
    const std::string text = with(std::string(R"("state_update":[)") + c.update + "]");
    auto read = read_both(text);
    ASSERT_EQ(read.has_value(), c.reads) << c.update;
    if (!c.reads) {
      EXPECT_EQ(read.error().display(), "data did not match any variant of untagged enum RecordedStateUpdate");
      // Refused rows have a null written text and no update to look at, so the checks below must
      // be skipped.
      continue;
    }
    ASSERT_EQ(read->state_update.size(), 1u);
    EXPECT_EQ(compact_json(state_update_json_value(read->state_update[0])), c.written);
  }
}

TEST(StateUpdateReading, MismatchPositionAndRepeatedKeys) {
  // On the text path the mismatch is placed where the enclosing list stands.
  auto read = recorded_transition_from_text(with(R"("state_update":[["u"]])"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "data did not match any variant of untagged enum RecordedStateUpdate at line 1 column 172");
  // A syntax error inside the element keeps its own message and position.
  auto broken = recorded_transition_from_text(with(R"("state_update":[["u",{"x":}]])"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "expected value at line 1 column 177");
  // "mode" given twice fails the object form.
  auto twice = recorded_transition_from_text(with(R"("state_update":[{"mode":"u","mode":"a","payload":{}}])"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "data did not match any variant of untagged enum RecordedStateUpdate");
  // A key repeated inside the payload keeps its first place and the later value.
  auto payload = read_both(with(R"("state_update":[["u",{"a":1,"b":2,"a":3}]])"));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(compact_json(JsonValue(payload->state_update[0].payload)), R"({"a":3,"b":2})");
}

TEST(StateUpdateReading, FormsDigestDifferently) {
  auto pair = read_both(with(R"("state_update":[["u",{"x":1}]])"));
  auto object = read_both(with(R"("state_update":[{"mode":"u","payload":{"x":1}}])"));
  ASSERT_TRUE(pair && object);
  // Mode and payload are shown to be equal first, so that the remembered form is what separates
  // the digests.
  EXPECT_EQ(pair->state_update[0].mode, object->state_update[0].mode);
  EXPECT_EQ(pair->state_update[0].payload, object->state_update[0].payload);
  EXPECT_NE(*transition_digest(*pair), *transition_digest(*object));
}

}  // namespace recorded_transition_test
}  // namespace marnivole
