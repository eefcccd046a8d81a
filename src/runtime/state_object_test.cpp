/*
 * Checks the state-object operations against literal JSON by comparing the compact text of the
 * state after a call, so key order counts as much as the values. Each table row parses its own
 * starting state, which keeps one row's changes out of the next. The success tables compare the
 * resulting text, while the error table compares the error and leaves the remaining state
 * unchecked; a separate test pins that state for the extend rule.
 */
#include "runtime/state_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_testing.h"
#include "json/json_writer.h"

namespace marnivole {
namespace state_object_test {

using testing::object;

std::string text(const JsonObject& state) { return compact_json(JsonValue(state)); }

// The mode is passed on unchecked, so the error table can build modes that the operation has to
// refuse.
RecordedStateUpdate update(std::string mode, std::string_view payload) {
  return RecordedStateUpdate{std::move(mode), object(payload), RecordedStateUpdateForm::kPair};
}

// Sets nothing but the list, so these cases exercise the list loop and not the update driven by
// the schema.
RecordedRuntimeTransition with_updates(std::vector<RecordedStateUpdate> updates) {
  RecordedRuntimeTransition t;
  t.state_update = std::move(updates);
  return t;
}

TEST(ApplyStateUpdates, Modes) {
  struct Case {
    const char* state;
    std::vector<RecordedStateUpdate> updates;
    const char* after;
  };
  // Mode "a" appends the value as one element whatever its type: [1,2] lands nested in
  // [{"x":1},[1,2]], where "e" would give [{"x":1},1,2]. Strings split by character and not by
  // byte, so the two bytes of é make one element. The object row keeps payload order, b before a.
  const Case cases[] = {
      {"{}", {update("a", R"({"log":{"x":1}})")}, R"({"log":[{"x":1}]})"},
      {"{}", {update("a", R"({"log":{"x":1}})"), update("a", R"({"log":[1,2]})")}, R"({"log":[{"x":1},[1,2]]})"},
      {"{}", {update("e", R"({"log":[1,2]})")}, R"({"log":[1,2]})"},
      {"{}", {update("e", R"({"letters":"hé"})")}, R"({"letters":["h","é"]})"},
      {"{}", {update("e", R"({"s":"a😀b"})")}, R"({"s":["a","😀","b"]})"},
      {"{}", {update("e", R"({"s":""})")}, R"({"s":[]})"},
      {"{}", {update("e", R"({"keys":{"b":1,"a":2}})")}, R"({"keys":["b","a"]})"},
      {R"({"a":1,"b":2})", {update("u", R"({"a":3,"c":4})")}, R"({"a":3,"b":2,"c":4})"},
      {R"({"log":[0]})", {update("e", R"({"log":[1]})"), update("a", R"({"log":2})")}, R"({"log":[0,1,2]})"},
      {"{}", {}, "{}"},
  };
  for (const Case& c : cases) {
    JsonObject state = object(c.state);
    ASSERT_TRUE(apply_state_updates(state, with_updates(c.updates)).has_value()) << c.after;
    EXPECT_EQ(text(state), c.after);
  }
}

TEST(ApplyStateUpdates, Errors) {
  using E = RecordedRuntimeError;
  struct Case {
    const char* state;
    std::vector<RecordedStateUpdate> updates;
    E error;
  };
  // The mode is checked before the payload is looked at, so "x" fails even with nothing to apply.
  // In the last row "u" succeeds, "z" stops the loop and "q" is not reached.
  const Case cases[] = {
      {"{}", {update("e", R"({"n":5})")}, E::StateValueNotExtendable("n")},
      {"{}", {update("e", R"({"n":null})")}, E::StateValueNotExtendable("n")},
      {"{}", {update("e", R"({"n":true})")}, E::StateValueNotExtendable("n")},
      {R"({"n":1})", {update("a", R"({"n":2})")}, E::StateFieldNotArray("n", "append")},
      {R"({"n":1})", {update("e", R"({"n":[2]})")}, E::StateFieldNotArray("n", "extend")},
      {"{}", {update("", R"({"n":1})")}, E::UnsupportedStateUpdate("")},
      {"{}", {update("aa", R"({"n":1})")}, E::UnsupportedStateUpdate("aa")},
      {"{}", {update("A", R"({"n":1})")}, E::UnsupportedStateUpdate("A")},
      {"{}", {update("x", "{}")}, E::UnsupportedStateUpdate("x")},
      // The first failing entry ends the operation.
      {"{}", {update("u", R"({"ok":1})"), update("z", "{}"), update("q", "{}")}, E::UnsupportedStateUpdate("z")},
  };
  for (const Case& c : cases) {
    JsonObject state = object(c.state);
    auto applied = apply_state_updates(state, with_updates(c.updates));
    // This has to be an ASSERT: reading error() from a result that holds a value is undefined, so
    // the test must stop here.
    ASSERT_FALSE(applied.has_value()) << c.error.display();
    EXPECT_EQ(applied.error(), c.error);
  }
}

TEST(ApplyStateUpdates, PlainUpdateFollowsSchema) {
  struct Case {
    const char* schema;
    const char* after;
  };
  // The state holds ["w"] and the update brings ["x"]. The mark "e" is a list mode but means
  // nothing in a schema, so it replaces the value, as do a missing mark and the array ["a"].
  const Case cases[] = {
      {R"({"tags":"a"})", R"({"tags":["w","x"]})"},
      {R"({"tags":"e"})", R"({"tags":["x"]})"},
      {"{}", R"({"tags":["x"]})"},
      {R"({"tags":["a"]})", R"({"tags":["x"]})"},
  };
  for (const Case& c : cases) {
    JsonObject state = object(R"({"tags":["w"]})");
    RecordedRuntimeTransition t;
    t.update = object(R"({"tags":["x"]})");
    t.state_schema = object(c.schema);
    ASSERT_TRUE(apply_state_updates(state, t).has_value());
    EXPECT_EQ(text(state), c.after) << c.schema;
  }
  // An extension through the schema refuses scalars like mode "e".
  JsonObject state;
  RecordedRuntimeTransition t;
  t.update = object(R"({"n":3})");
  t.state_schema = object(R"({"n":"a"})");
  EXPECT_EQ(apply_state_updates(state, t).error(), RecordedRuntimeError::StateValueNotExtendable("n"));
}

// The key is added before the value's kind is examined, and the refusal of 5 does not take it
// back. Checking the kind first would break this expectation.
TEST(ExtendStateArray, AddsTheKeyBeforeRefusingAScalar) {
  JsonObject state = object(R"({"a":1})");
  EXPECT_FALSE(extend_state_array(state, "n", JsonValue(5)).has_value());
  EXPECT_EQ(text(state), R"({"a":1,"n":[]})");
}

TEST(CheckpointState, RemovesDepsBySwappingAndWritesTheFrontier) {
  struct Case {
    const char* before;
    std::optional<std::string> wait_reason;
    const char* after;
  };
  const char* empty = R"({"pending":[],"suspended":[],"join_node_ids":[],"join_outstanding":[],"join_waiters":{}})";
  // In the second row, removing "_deps" moves z to the front, giving z, dream_deps, x, y; removing
  // "dream_deps" then moves y into second place, giving z, y, x. Removing them the other way round
  // would give y, z, x.
  const Case cases[] = {
      {R"({"_deps":1,"x":2,"y":3})", std::nullopt, R"({"y":3,"x":2,"_rt_join":F})"},
      {R"({"_deps":1,"dream_deps":2,"x":3,"y":4,"z":5})", std::nullopt, R"({"z":5,"y":4,"x":3,"_rt_join":F})"},
      {R"({"x":1,"dream_deps":2,"y":3})", std::nullopt, R"({"x":1,"y":3,"_rt_join":F})"},
      {R"({"_rt_join":0,"wait_reason":"old"})", std::nullopt, R"({"_rt_join":F,"wait_reason":"old"})"},
      {R"({"wait_reason":"old","x":1})", std::string("approval"), R"({"wait_reason":"approval","x":1,"_rt_join":F})"},
      {"{}", std::string("approval"), R"({"_rt_join":F,"wait_reason":"approval"})"},
  };
  for (const Case& c : cases) {
    JsonObject state = object(c.before);
    ASSERT_TRUE(checkpoint_state(state, RuntimeFrontier{}, c.wait_reason).has_value());
    std::string expected = c.after;
    // Puts the default frontier's JSON in place of the first F. A row without an F would make
    // replace throw, since find then returns npos.
    expected.replace(expected.find('F'), 1, empty);
    EXPECT_EQ(text(state), expected) << c.before;
  }
}

}  // namespace state_object_test
}  // namespace marnivole
