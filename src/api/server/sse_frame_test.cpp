/*
 * Pins the exact bytes of frames, built from values and from JSON text, and the exact messages of
 * refused input. Both tests run on tables or direct comparisons, so a change in field order, line
 * ends or error wording shows as a text mismatch.
 */
#include "api/server/sse_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace marnivole {
namespace sse_frame_test {

TEST(SseFrame, Frames) {
  // "b" goes in before "a", so the expected text shows that object members keep insertion order
  // and are not sorted.
  JsonObject ordered;
  ordered.insert_or_assign("b", JsonValue(1));
  ordered.insert_or_assign("a", JsonValue(JsonArray{JsonValue(1), JsonValue(2)}));
  struct Case {
    std::string_view event;
    JsonValue data;
    std::optional<std::string_view> id;
    std::string_view frame;
  };
  // An empty id still writes its "id: " line, while nullopt writes none; a line break inside the
  // data stays as a JSON escape, unlike one in the event or id, which is removed.
  const Case cases[] = {
      {"ready", *parse_json(R"({"ok":true})"), std::nullopt, "event: ready\ndata: {\"ok\":true}\n\n"},
      {"run.event", JsonValue(ordered), "12", "id: 12\nevent: run.event\ndata: {\"b\":1,\"a\":[1,2]}\n\n"},
      {"", JsonValue(), "", "id: \nevent: \ndata: null\n\n"},
      {"e", JsonValue("line\nbreak"), std::nullopt, "event: e\ndata: \"line\\nbreak\"\n\n"},
      {"\xC3\xA9", JsonValue("\xC3\xA9"), std::nullopt, "event: \xC3\xA9\ndata: \"\xC3\xA9\"\n\n"},
      // CR and LF never reach the frame from the event name or the id.
      {"a\ndata: x", JsonValue(1), std::nullopt, "event: adata: x\ndata: 1\n\n"},
      {"a\r\n\r\nb", JsonValue(1), "1\r2\n\n3", "id: 123\nevent: ab\ndata: 1\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(sse_frame(c.event, c.data, c.id), c.frame) << c.event;
  // 13 bytes for the event line with its LF, 6 for "data: ", 11 for the JSON and 2 for the end:
  // 32.
  EXPECT_EQ(sse_frame("ready", *parse_json(R"({"ok":true})"), std::nullopt).size(), 32u);
}

TEST(SseFrame, FromText) {
  EXPECT_EQ(*sse_frame_from_str(R"({"event":"e","data":null})"), "event: e\ndata: null\n\n");
  // A null id counts as absent, so no id line is written.
  EXPECT_EQ(*sse_frame_from_str(R"({"event":"e","data":1,"id":null})"), "event: e\ndata: 1\n\n");
  EXPECT_EQ(*sse_frame_from_str(R"(["e",1])"), "event: e\ndata: 1\n\n");
  EXPECT_EQ(*sse_frame_from_str(R"(["e",1,"9"])"), "id: 9\nevent: e\ndata: 1\n\n");
  // The members' order in the input does not matter: the frame still puts id before event before
  // data.
  EXPECT_EQ(*sse_frame_from_str(R"({"id":"a\r\nb","data":{"k":[]},"event":"x\ny"})"),
            "id: ab\nevent: xy\ndata: {\"k\":[]}\n\n");
  struct Refusal {
    const char* text;
    const char* message;
  };
  // Columns count from 1 up to the last character read: the unknown key "x" ends at column 25, and
  // the fourth array value stands at column 12. Empty input gives column 0.
  const Refusal refusals[] = {
      {R"({"data":1})", "missing field `event` at line 1 column 10"},
      {R"({"event":"e"})", "missing field `data` at line 1 column 13"},
      {R"({"event":"e","data":1,"x":2})", "unknown field `x`, expected one of `event`, `data`, `id` at line 1 column 25"},
      {R"({"event":"e","event":"f","data":1})", "duplicate field `event` at line 1 column 20"},
      {R"({"event":1,"data":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"event":"e","data":1,"id":5})", "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"(["e"])", "invalid length 1, expected struct SseFrameRequest with 3 elements at line 1 column 5"},
      {R"(["e",1,"9",2])", "trailing characters at line 1 column 12"},
      {"true", "invalid type: boolean `true`, expected struct SseFrameRequest at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Refusal& r : refusals) {
    auto answer = sse_frame_from_str(r.text);
    // Stops the test when a text is accepted, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(answer.has_value()) << r.text;
    EXPECT_EQ(answer.error().to_string(), r.message) << r.text;
  }
}

}  // namespace sse_frame_test
}  // namespace marnivole
