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

// The token a message carries: status, payload shape and the token's text,
// read the way the JSON reader reads the whole payload.
TEST(LiveRuntimeLaneToken, OnlyLiveMessagesWithAStringTokenCarryOne) {
  struct Case {
    ProjectedLaneMessage message;
    std::optional<std::string> token;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::optional<std::string> none;
  const Case cases[] = {
      {lane("pending", R"({"token_id":"t"})"), "t"},
      {lane("claimed", R"({"token_id":"t"})"), "t"},
      {lane("completed", R"({"token_id":"t"})"), none},
      {lane("dead-letter", R"({"token_id":"t"})"), none},
      {lane("Pending", R"({"token_id":"t"})"), none},
      {lane("pending", R"({"token_id":"T"})"), "T"},
      {lane("pending", R"({"token_id":["t"]})"), none},
      {lane("pending", R"(["t"])"), none},
      {lane("pending", "not json"), none},
      {lane("pending", std::nullopt), none},
      // Escapes are decoded; white space anywhere the reader allows it.
      {lane("pending", R"( { "a" : [1, {"x": null}] , "token_id" : "\u0074" } )"), "t"},
      // Only the top level counts.
      {lane("pending", R"({"state":{"token_id":"t"}})"), none},
      // A repeated key counts with its later value.
      {lane("pending", R"({"token_id":"t","token_id":1})"), none},
      {lane("pending", R"({"token_id":1,"token_id":"t"})"), "t"},
      {lane("pending", R"({"token_id":"x","token_id":"t"})"), "t"},
      // Text the reader refuses anywhere in the payload, after the token too.
      {lane("pending", R"({"token_id":"t"} x)"), none},
      {lane("pending", R"({"token_id":"t","n":01})"), none},
      {lane("pending", R"({"token_id":"t","s":"\ud800"})"), none},
      {lane("pending", R"({"token_id":"t","s":"a)" "\x01" R"("})"), none},
      {lane("pending", R"({"token_id":"t","d":)" + deep + "}"), none},
      {lane("pending", R"({"token_id":"t",})"), none},
  };
  for (const Case& c : cases) {
    const std::string shown = c.message.status + " " + c.message.payload_json.value_or("<none>");
    EXPECT_EQ(live_runtime_lane_token(c.message), c.token) << shown;
    // The one-pass read answers what reading the payload as a tree does.
    if (c.message.status != "pending" || !c.message.payload_json) continue;
    auto tree = parse_json(*c.message.payload_json);
    const JsonValue* token = tree ? tree->find("token_id") : nullptr;
    EXPECT_EQ(token != nullptr && token->is_string() ? std::optional<std::string>(token->as_string()) : none, c.token)
        << shown;
  }
}

}  // namespace runtime_successor_steps_test
}  // namespace marnivole
