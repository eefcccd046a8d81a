#include "workflow/runs/runtime_successor_steps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json_reader.h"

namespace marnivole {
namespace runtime_successor_steps_test {

ProjectedLaneMessage lane(std::string status, std::optional<std::string> payload) {
  ProjectedLaneMessage m;
  m.status = std::move(status);
  m.payload_json = std::move(payload);
  return m;
}

// The covers rule: status, payload shape and the token's text, read the way
// the JSON reader reads the whole payload.
TEST(ActiveRuntimeLaneCoversToken, OnlyLiveMessagesWithThatTokenCount) {
  struct Case {
    ProjectedLaneMessage message;
    bool covers;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {lane("pending", R"({"token_id":"t"})"), true},
      {lane("claimed", R"({"token_id":"t"})"), true},
      {lane("completed", R"({"token_id":"t"})"), false},
      {lane("dead-letter", R"({"token_id":"t"})"), false},
      {lane("Pending", R"({"token_id":"t"})"), false},
      {lane("pending", R"({"token_id":"T"})"), false},
      {lane("pending", R"({"token_id":["t"]})"), false},
      {lane("pending", R"(["t"])"), false},
      {lane("pending", "not json"), false},
      {lane("pending", std::nullopt), false},
      // Escapes are decoded; white space anywhere the reader allows it.
      {lane("pending", R"( { "a" : [1, {"x": null}] , "token_id" : "\u0074" } )"), true},
      // Only the top level counts.
      {lane("pending", R"({"state":{"token_id":"t"}})"), false},
      // A repeated key counts with its later value.
      {lane("pending", R"({"token_id":"t","token_id":1})"), false},
      {lane("pending", R"({"token_id":1,"token_id":"t"})"), true},
      {lane("pending", R"({"token_id":"x","token_id":"t"})"), true},
      // Text the reader refuses anywhere in the payload, after the token too.
      {lane("pending", R"({"token_id":"t"} x)"), false},
      {lane("pending", R"({"token_id":"t","n":01})"), false},
      {lane("pending", R"({"token_id":"t","s":"\ud800"})"), false},
      {lane("pending", R"({"token_id":"t","s":"a)" "\x01" R"("})"), false},
      {lane("pending", R"({"token_id":"t","d":)" + deep + "}"), false},
      {lane("pending", R"({"token_id":"t",})"), false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.message.status + " " + c.message.payload_json.value_or("<none>");
    EXPECT_EQ(active_runtime_lane_covers_token(std::span(&c.message, 1), "t"), c.covers) << shown;
    // The one-pass read answers what reading the payload as a tree does.
    if (c.message.status != "pending" || !c.message.payload_json) continue;
    auto tree = parse_json(*c.message.payload_json);
    const JsonValue* token = tree ? tree->find("token_id") : nullptr;
    EXPECT_EQ(token != nullptr && token->is_string() && token->as_string() == "t", c.covers) << shown;
  }
  EXPECT_FALSE(active_runtime_lane_covers_token({}, "t"));
  const std::vector<ProjectedLaneMessage> several = {lane("completed", R"({"token_id":"t"})"), lane("pending", "[]"),
                                                     lane("claimed", R"({"token_id":"t"})")};
  EXPECT_TRUE(active_runtime_lane_covers_token(several, "t"));
  EXPECT_FALSE(active_runtime_lane_covers_token(several, "u"));
}

}  // namespace runtime_successor_steps_test
}  // namespace marnivole
