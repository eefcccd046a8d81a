/*
 * Holds the renderings of stored runs and run events to their exact text: the run view, the event
 * view, the event page and the stream frame. Two builders, stored_run and stored_event, give the
 * records, and a test changes just the fields it is about. Results are mostly compared as compact
 * JSON text, so member order, number spelling and escapes count as much as the values do.
 */
#include "api/runs/run_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace run_views_test {

// The fields left unset here (user_id, assistant_turn_node_id, started_at_ms) are the ones the
// view has to show as null. The error text is not JSON, and the finish time is below zero, which
// must come out as it is.
ServerRun stored_run() {
  ServerRun run;
  run.run_id = "r1";
  run.conversation_id = "c1";
  run.workflow_id = "w1";
  run.user_turn_node_id = "turn";
  run.status = "queued";
  run.result_json = R"({"b":1,"a":[2]})";
  run.error_json = "not json";
  run.created_at_ms = 10;
  run.updated_at_ms = 11;
  run.finished_at_ms = -5;
  return run;
}

// The result keeps its stored member order, "b" before "a", and the unparsable error becomes null
// without failing the view.
TEST(ServerRunValue, KeysInOrderAndLenientTexts) {
  EXPECT_EQ(compact_json(server_run_value(stored_run())),
            R"({"run_id":"r1","conversation_id":"c1","workflow_id":"w1","user_id":null,"user_turn_node_id":"turn",)"
            R"("assistant_turn_node_id":null,"status":"queued","cancel_requested":false,"result":{"b":1,"a":[2]},)"
            R"("error":null,"created_at_ms":10,"updated_at_ms":11,"started_at_ms":null,"finished_at_ms":-5,)"
            R"("terminal":false})");
  ServerRun run = stored_run();
  // An empty text gives the same null as an absent one, while "[]" shows that a stored error need
  // not be an object.
  run.result_json = "";
  run.error_json = "[]";
  const JsonValue value = server_run_value(run);
  EXPECT_TRUE(value.find("result")->is_null());
  EXPECT_EQ(compact_json(*value.find("error")), "[]");
}

// Terminal depends on the exact status text: "failed" is terminal, but "FAILED" and "failed " with
// a trailing space are not, and neither is "cancelling", though "cancelled" is.
TEST(ServerRunValue, TerminalIsExact) {
  struct Case {
    const char* status;
    bool terminal;
  };
  for (const Case& c : {Case{"queued", false}, Case{"running", false}, Case{"suspended", false},
                        Case{"cancelling", false}, Case{"succeeded", true}, Case{"cancelled", true},
                        Case{"failed", true}, Case{"Succeeded", false}, Case{"FAILED", false},
                        Case{"failed ", false}, Case{"", false}}) {
    ServerRun run = stored_run();
    run.status = c.status;
    EXPECT_EQ(server_run_value(run).find("terminal")->as_bool(), c.terminal) << c.status;
  }
}

// The time follows from the seq, so seq 3 gives created_at_ms 103; the expected texts below rely
// on this sum.
ServerRunEvent stored_event(std::int64_t seq, std::string payload, std::string type = "run.step") {
  return ServerRunEvent{.seq = seq, .run_id = "r1", .event_type = std::move(type), .payload_json = std::move(payload),
                        .created_at_ms = 100 + seq};
}

TEST(ServerRunEventValue, PayloadAnyJsonOrEmptyObject) {
  struct Case {
    const char* payload;
    const char* rendered;
  };
  // A payload that parses to null stays null, and only a text that fails to parse becomes {}. So
  // the two-character text "" renders as an empty JSON string, while a payload of no characters
  // renders as {}.
  for (const Case& c : {Case{R"({"x":1})", R"({"x":1})"}, Case{"[1,2]", "[1,2]"}, Case{"null", "null"},
                        Case{"0", "0"}, Case{R"("")", R"("")"}, Case{"{oops", "{}"}, Case{"", "{}"}}) {
    EXPECT_EQ(compact_json(server_run_event_value(stored_event(3, c.payload))),
              std::string(R"({"seq":3,"run_id":"r1","event_type":"run.step","payload":)") + c.rendered +
                  R"(,"created_at_ms":103})")
        << c.payload;
  }
}

TEST(EventPageText, ThePageWrittenAnEventAtATime) {
  // Calls go begin, add for each event, then finish, on a new EventPageText for each page: its
  // first add clears the flag that holds back the comma, and nothing sets it again. Passing a
  // const event copies it, since add takes its event by value and uses up the payload text.
  auto page = [](std::string_view run_id, const std::vector<ServerRunEvent>& events) {
    std::string out;
    EventPageText text(run_id);
    text.begin(out);
    for (const ServerRunEvent& event : events) text.add(event, out);
    text.finish(out);
    return out;
  };
  // The page shows the run id it was built with, r9, while each event keeps its own, r1; the two
  // are not compared.
  EXPECT_EQ(page("r9", {stored_event(1, "{}"), stored_event(2, "[]")}),
            R"({"run_id":"r9","events":[{"seq":1,"run_id":"r1","event_type":"run.step","payload":{},"created_at_ms":101},)"
            R"({"seq":2,"run_id":"r1","event_type":"run.step","payload":[],"created_at_ms":102}]})");
  EXPECT_EQ(page("r9", {}), R"({"run_id":"r9","events":[]})");
  // The payload is parsed and written anew, not copied: its spaces go and 1.50 becomes 1.5.
  EXPECT_EQ(page("q\"\n", {stored_event(1, "{ \"b\" : 1.50 }")}),
            R"({"run_id":"q\"\n","events":[{"seq":1,"run_id":"r1","event_type":"run.step","payload":{"b":1.5},)"
            R"("created_at_ms":101}]})");
}

TEST(RunEventFrame, DataMergesThePayloadObject) {
  struct Case {
    const char* name;
    std::string payload;
    std::string frame;
  };
  // All cases use seq 4, hence id 4 and time 104. Object payloads without a run_id, event_type or
  // created_at_ms member are written straight from the tape; the rest are merged in a tree, and
  // both ways must follow one merge rule. In the line-break case the event line drops the CR and
  // LF, which would end that field early, while the data keeps them as escapes.
  const std::vector<Case> cases = {
      {"plain object: appended", R"({"x":1,"y":[true]})",
       "id: 4\nevent: run.step\ndata: {\"run_id\":\"r1\",\"event_type\":\"run.step\",\"created_at_ms\":104,"
       "\"x\":1,\"y\":[true]}\n\n"},
      {"not JSON: the three keys", "{oops",
       "id: 4\nevent: run.step\ndata: {\"run_id\":\"r1\",\"event_type\":\"run.step\",\"created_at_ms\":104}\n\n"},
      {"not an object: the three keys", "[1]",
       "id: 4\nevent: run.step\ndata: {\"run_id\":\"r1\",\"event_type\":\"run.step\",\"created_at_ms\":104}\n\n"},
      {"numeric event_type: replaced in place, event run.event", R"({"event_type":7,"k":"v"})",
       "id: 4\nevent: run.event\ndata: {\"run_id\":\"r1\",\"event_type\":7,\"created_at_ms\":104,\"k\":\"v\"}\n\n"},
      {"text event_type renames the event", R"({"event_type":"custom","run_id":"other"})",
       "id: 4\nevent: custom\ndata: {\"run_id\":\"other\",\"event_type\":\"custom\",\"created_at_ms\":104}\n\n"},
      {"line breaks leave the event name", R"({"event_type":"a\r\nb"})",
       "id: 4\nevent: ab\ndata: {\"run_id\":\"r1\",\"event_type\":\"a\\r\\nb\",\"created_at_ms\":104}\n\n"},
      {"empty object: the three keys", " { } ",
       "id: 4\nevent: run.step\ndata: {\"run_id\":\"r1\",\"event_type\":\"run.step\",\"created_at_ms\":104}\n\n"},
      {"created_at_ms replaced in place", R"({"z":0,"created_at_ms":"then"})",
       "id: 4\nevent: run.step\ndata: {\"run_id\":\"r1\",\"event_type\":\"run.step\",\"created_at_ms\":\"then\","
       "\"z\":0}\n\n"},
      {"repeated keys: the last value in the first place, at every depth",
       R"({"a":1,"b":{"c":1,"d":2,"c":[3]},"a":"\u0041"})",
       "id: 4\nevent: run.step\ndata: {\"run_id\":\"r1\",\"event_type\":\"run.step\",\"created_at_ms\":104,"
       "\"a\":\"A\",\"b\":{\"c\":[3],\"d\":2}}\n\n"},
      {"escapes read and written again", R"({"t\u0061b":"\t\"\/\u00e9\ud83d\ude00","n":[1.50,-0,1E2]})",
       "id: 4\nevent: run.step\ndata: {\"run_id\":\"r1\",\"event_type\":\"run.step\",\"created_at_ms\":104,"
       "\"tab\":\"\\t\\\"/\xc3\xa9\xf0\x9f\x98\x80\",\"n\":[1.5,-0.0,100.0]}\n\n"},
  };
  for (const Case& c : cases) {
    // Text already in the buffer must survive. The tape path overwrites one brace by its index in
    // the whole buffer, so an index counted from the frame's start would damage this prefix.
    std::string frame = "before";
    push_run_event_frame(frame, stored_event(4, c.payload));
    EXPECT_EQ(frame, "before" + std::string(c.frame)) << c.name;
  }
}

// A payload of several megabytes (its text let go as its frame is
// written): the frame the merge rule gives, built here from the payload's
// tree.
TEST(RunEventFrame, ALargePayloadMakesTheSameFrame) {
  std::string payload = R"({"state":{)";
  // Four strings of 900,000 letters make about 3.6 million bytes. Each ends in escapes, so
  // decoding and writing again also happen at the far end of a long string.
  for (int i = 0; i < 4; ++i) {
    payload += "\"blob" + std::to_string(i) + "\":\"" + std::string(900000, static_cast<char>('p' + i)) +
               R"(\"\n\u00e9",)";
  }
  payload += R"("k":1,"k":2},"list":[)" + std::string("1,") + R"("tail"]})";
  // The expected data is merged by hand in the order the frame promises: the event's three members
  // first, then the payload's. Time 109 is 100 plus seq 9.
  JsonObject data;
  data.insert_or_assign("run_id", JsonValue("r1"));
  data.insert_or_assign("event_type", JsonValue("run.step"));
  data.insert_or_assign("created_at_ms", JsonValue(std::int64_t{109}));
  const JsonValue tree = parse_json(payload).value();
  for (const JsonMember& member : tree.as_object()) data.insert_or_assign(member.key, member.value);
  const std::string expected = "id: 9\nevent: run.step\ndata: " + compact_json(JsonValue(std::move(data))) + "\n\n";
  std::string frame;
  push_run_event_frame(frame, stored_event(9, payload));
  // The long texts are compared inside EXPECT_TRUE, so a mismatch does not print megabytes; the
  // size check gives a readable first hint.
  EXPECT_EQ(frame.size(), expected.size());
  EXPECT_TRUE(frame == expected);
}

}  // namespace run_views_test
}  // namespace marnivole
