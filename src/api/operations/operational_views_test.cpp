/*
 * Checks the eight operator views through one path: a fixture writes runs, events and lane
 * messages, builds a GET request, runs the view effect with a fixed clock reading and compares the
 * JSON answer. The tests with small rows check single members and how the limit cuts them. One
 * test wraps the store in a recorder and checks which reads a request makes; the last compares
 * whole answers byte for byte. The expected numbers rest on event seqs and timestamps that the row
 * writers set, so rows must be written before the first request that expects them.
 */
#include "api/operations/operational_views.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/operations/operational_rows_testing.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "store/recording_store_testing.h"

namespace marnivole {
namespace operational_views_test {

using testing::kOperationalNow;

// Adds request helpers and a small data set to the store fixture, which supplies the store and the
// row writers used here. GoogleTest builds a new fixture object for each test, and the
// expectations count event seqs from 1, so they hold only over a store that starts with no events.
class OperationalViewsTest : public testing::OperationsStoreTest {
 protected:
  // The answer body of a view request.
  std::string body(DatabaseStore& on, std::string_view path) {
    // The query string stays inside the path: tests pass one string such as
    // "/api/workflow/budget?limit=2", and the view has to take its limit and filters out of
    // request.path itself.
    ApiEffectRequest request;
    request.method = "GET";
    request.path = std::string(path);
    // The view argument is the path without its query. When there is no '?', find gives npos and
    // substr(0, npos) is the whole path, so both forms work. The timeline of one run may be
    // answered by a body producer, so the effect goes through gathered_effect before its body is
    // compared. The fixed time keeps ages such as the oldest pending one the same on every run.
    const ApiEffectResponse answer =
        gathered_effect(operational_view_effect_at(on, request, path.substr(0, path.find('?')), kOperationalNow));
    // Every view answers 200 unless the store fails, even for an unknown run or a limit that is no
    // number, so the check sits here for all the tests. It is non-fatal: the body is still
    // returned, and it is printed with the failure because it may hold the error.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }
  // Parses the answer of the fixture's own store. The tree is returned by value, so a caller that
  // keeps a reference into it, as the tests do with "events" or "items", must first hold the
  // result in a named variable. A chain such as view(path).find("runs") lasts just to the end of
  // its full expression.
  JsonValue view(std::string_view path) {
    const std::string text = body(store(), path);
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    // A body that does not parse has already been reported by the line above, with its text. A
    // default JsonValue then stands in for it, so that an empty result is not dereferenced here.
    return parsed ? std::move(*parsed) : JsonValue();
  }

  // Two runs, newest first: r2 (suspended) then r1 (running); r2's events
  // come first (seqs 1 and 2, then r1's 3 to 5, the fourth not JSON).
  void write_small_rows() {
    // The order of creation is the reverse of the order the views list: r1 is made first, and the
    // timestamps set further down make r2 the newest. A test that passes therefore shows that runs
    // are ordered by created_at_ms and not by insertion.
    create_run("r1", "running");
    create_run("r2", "suspended");
    // Seqs are handed out over all the runs in order of insertion, so the order of these
    // statements fixes the numbers that the tests expect. Moving or adding an event here shifts
    // every later seq, and with it the expected created_at_ms.
    append("r2", "workflow.usage.v1", R"({"usage":{"total_tokens":7},"effect_id":"e1"})");
    // An event that is no usage event. The usage rows skip it, yet it takes up one of the events
    // read for r2: with limit 2 the events 1 and 2 are read, and just the first of them is usage.
    append("r2", "step", "{}");
    append("r1", "workflow.usage.v1", R"({"usage":{"input_tokens":2,"output_tokens":3.5}})");
    // Plain SQL stores text that is not JSON as a payload. It has to stand between the two appends
    // to become seq 4. The time of 0 is a filler, replaced by 40 in the update that follows.
    sql("INSERT INTO {server_run_events}(run_id,event_type,payload_json,created_at_ms) "
        "VALUES ('r1','workflow.usage.v1','not json',0)");
    append("r1", "workflow.usage.v1", R"({"usage":{"input_tokens":4,"output_tokens":5}})");
    // Replaces the insertion times with values derived from the seq, 10 for event 1 up to 50 for
    // event 5, so that whole rows can be compared. It must run after the last event is written, or
    // a later one would keep its own time.
    sql("UPDATE {server_run_events} SET created_at_ms = seq * 10");
    // These two updates fix the order of the runs: 2000 is later than 1000, so r2 comes first
    // wherever runs are listed newest first. The events follow the order of their runs, which is
    // why seqs 1 and 2 are shown before 3 to 5 although lists of events are not sorted by seq.
    sql("UPDATE {server_runs} SET created_at_ms = 1000 WHERE run_id = 'r1'");
    sql("UPDATE {server_runs} SET created_at_ms = 2000 WHERE run_id = 'r2'");
    // Writes one lane message. The arguments come by value so that they can be moved into the
    // message; the run is optional because a message may belong to no run. What differs between
    // the four messages is passed in, and the rest is the same for all of them.
    auto lane = [&](std::string id, std::string status, std::string conversation, std::optional<std::string> run,
                    std::int64_t created_at) {
      NewProjectedLaneMessage message;
      message.message_id = std::move(id);
      // The views count and list messages of this namespace alone. With another name here the dead
      // letters, the lane progress and the message queue would come out empty.
      message.namespace_name = "workflow";
      message.inbox_id = "i1";
      message.conversation_id = std::move(conversation);
      message.recipient_id = "worker";
      message.sender_id = "runtime";
      message.msg_type = "task";
      message.status = std::move(status);
      // Messages are listed oldest first by this time. The calls below use 100 to 103, all
      // different, so no expected order depends on how equal times are resolved.
      message.created_at = created_at;
      message.available_at = created_at;
      message.run_id = std::move(run);
      project_message(std::move(message));
    };
    // The four messages give one pending, one claimed and two dead letters. Conversation c1 holds
    // m1, m2 and m4, while c2 holds m3; runs r1 and r2 each have a message in c1, so a filter by
    // conversation and one by both conversation and run give different answers.
    lane("m1", "pending", "c1", "r1", 100);
    lane("m2", "dead-letter", "c1", "r2", 101);
    lane("m3", "claimed", "c2", "r1", 102);
    // A dead letter without a run. It is found by conversation c1 alone, but not once a run_id is
    // given as well, since no run matches it.
    lane("m4", "dead-letter", "c1", std::nullopt, 103);
  }
};

// Joins one member of each item into a line that is easy to compare. Values are written as JSON,
// so strings keep their quotes, and each is followed by a space: the two dead letters give "m2"
// "m4" with a space at the end, and seqs 3 and 4 give 3 4 with one. An empty array gives an empty
// string.
std::string ids(const JsonValue& items, std::string_view key) {
  std::string out;
  // The result of find is dereferenced unchecked, so the key must be a member of each item. Use it
  // on lists whose rows share one shape; lane progress mixes events and messages and is walked by
  // hand in its own test.
  for (const JsonValue& item : items.as_array()) out += compact_json(*item.find(key)) + " ";
  return out;
}

// The same text is expected three times: from the function itself, from the view before this test
// writes any row, and from the view with rows present. Member order counts, because the compact
// text is compared and not the parsed tree.
TEST_P(OperationalViewsTest, CatalogueGoldenWhateverTheRows) {
  const std::string golden =
      R"([{"op":"start","label":"Start","description":"Entry point for workflow execution.","input_schema":{},)"
      R"("output_schema":{"type":"object"},"config_schema":{"type":"object"}},)"
      R"({"op":"llm_call","label":"LLM Call","description":"Calls an LLM and returns structured output.",)"
      R"("input_schema":{"type":"object","properties":{"prompt":{"type":"string"}},"required":["prompt"]},)"
      R"("output_schema":{"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"]},)"
      R"("config_schema":{"type":"object","properties":{"model":{"type":"string"},"temperature":{"type":"number"}}}}])";
  EXPECT_EQ(compact_json(operation_catalogue()), golden);
  EXPECT_EQ(compact_json(view("/api/workflow/catalog/ops")), golden);
  write_small_rows();
  // Limit 0 empties the lists of other views. The catalogue takes nothing from the store and has
  // no list to cut, so both of its entries remain.
  EXPECT_EQ(compact_json(view("/api/workflow/catalog/ops?limit=0")), golden);
}

// Of the five events, four are usage events: 1 from r2, then 3, 4 and 5 from r1. Each gives one
// row, the unreadable one included, and their amounts are 7, 2, 0 and 9, which is the 18 that the
// cost ledger reports for them.
TEST_P(OperationalViewsTest, UsageRows) {
  write_small_rows();
  // The answer is held in a variable because rows below is a reference into it; calling view
  // inside that expression would leave the reference dangling.
  const JsonValue history = view("/api/workflow/budget/history");
  const JsonArray& rows = history.find("events")->as_array();
  // A fatal check, since the lines below index rows 0 to 3 and must not run over a shorter array.
  ASSERT_EQ(rows.size(), 4u);
  // The whole row is compared once to fix its members and their order. The amount is the
  // total_tokens of the usage, the source is the effect_id of the payload, and the usage object is
  // shown as it was stored.
  EXPECT_EQ(compact_json(rows[0]),
            R"({"workspace_id":"workflow","kind":"usage","amount":7,"source":"e1","run_id":"r2","event_seq":1,)"
            R"("created_at_ms":10,"usage":{"total_tokens":7}})");
  // No total_tokens is stored here, so the amount is the sum of input and output: 2 plus nothing
  // for 3.5, which is neither rounded nor cut to 3.
  EXPECT_EQ(compact_json(*rows[1].find("amount")), "2");  // a non-integer count adds 0
  // The event whose payload is not JSON still gets a row and still counts as an event. It adds
  // nothing to the amount, and its source and usage are null rather than left out.
  EXPECT_EQ(compact_json(rows[2]),
            R"({"workspace_id":"workflow","kind":"usage","amount":0,"source":null,"run_id":"r1","event_seq":4,)"
            R"("created_at_ms":40,"usage":null})");
  // Both counts are integers and there is no total, so they are added: 4 + 5 = 9.
  EXPECT_EQ(compact_json(*rows[3].find("amount")), "9");
}

// The limit works twice: it bounds the events read of each run, at least one, and then the usage
// rows kept from the end of the joined list, again at least one. Each case checks that the ledger
// adds up just the rows that the history shows.
TEST_P(OperationalViewsTest, CostFiguresCoverTheKeptUsageRows) {
  write_small_rows();
  struct Case {
    std::string_view query;
    std::string ledger;
    std::string history_seqs;
  };
  // The limit also cuts what is read of each run (limit 2: r2's events 1
  // and 2, r1's 3 and 4; limit 0: one event of each run).
  const Case cases[] = {
      {"", R"({"workspace_id":"workflow","event_count":4,"total_amount":18,"by_kind":{"usage":4}})", "1 3 4 5 "},
      {"?limit=2", R"({"workspace_id":"workflow","event_count":2,"total_amount":2,"by_kind":{"usage":2}})", "3 4 "},
      {"?limit=0", R"({"workspace_id":"workflow","event_count":1,"total_amount":2,"by_kind":{"usage":1}})", "3 "},
      {"?limit=-4", R"({"workspace_id":"workflow","event_count":1,"total_amount":2,"by_kind":{"usage":1}})", "3 "},
      {"?limit=abc", R"({"workspace_id":"workflow","event_count":4,"total_amount":18,"by_kind":{"usage":4}})",
       "1 3 4 5 "},
  };
  // With limit 2 the usage events read are 1, 3 and 4; the last two are kept, and 2 + 0 gives the
  // total 2. With limit 0, one event of each run is read, 1 and 3, and the last one is kept, so
  // the total is 2 again but from one event. A limit of -4 is clamped to 0, while "abc" is no
  // number and falls back to the default of 200, which keeps all four.
  for (const Case& c : cases) {
    const std::string query(c.query);
    const JsonValue budget = view("/api/workflow/budget" + query);
    EXPECT_EQ(compact_json(*budget.find("cost_ledger")), c.ledger) << query;
    EXPECT_EQ(compact_json(*budget.find("budget_model")), R"({"token_kind":"token","time_kind":"ms","storage_kind":"bytes"})");
    const JsonValue history = view("/api/workflow/budget/history" + query);
    EXPECT_EQ(compact_json(*history.find("cost_ledger")), c.ledger) << query;
    // Checks which rows were kept, not just how many. Limits 0 and 2 both give a total of 2, so
    // the amount alone would not tell them apart.
    EXPECT_EQ(ids(*history.find("events"), "event_seq"), c.history_seqs) << query;
    // The resource snapshot carries the same ledger and must cut by the same rule. The three views
    // are asked separately, so a change to one of them alone shows up here.
    const JsonValue resources = view("/api/workflow/resources" + query);
    EXPECT_EQ(compact_json(*resources.find("cost_ledger")), c.ledger) << query;
  }
}

// The limit cuts from the front here: with limit 1 the oldest dead letter, m2, stays. Usage rows
// and the timeline over all runs do the opposite and keep the last ones.
TEST_P(OperationalViewsTest, DeadLettersAndTheirLimit) {
  write_small_rows();
  EXPECT_EQ(ids(*view("/api/workflow/dead-letters").find("runs"), "message_id"), R"("m2" "m4" )");
  EXPECT_EQ(ids(*view("/api/workflow/dead-letters?limit=1").find("runs"), "message_id"), R"("m2" )");
  // The whole answer is compared to show that limit 0 really means none: the minimum of one that
  // the usage rows have does not apply to dead letters.
  EXPECT_EQ(compact_json(view("/api/workflow/dead-letters?limit=0")), R"({"runs":[],"limit":0})");
  // The limit in the answer is the one that was applied, not the one asked for: 20000 is above the
  // maximum and comes back as 10000.
  EXPECT_EQ(compact_json(*view("/api/workflow/dead-letters?limit=20000").find("limit")), "10000");
}

// The run's events come first and the messages of the conversation fill what the limit leaves.
// Without either filter nothing is selected, so the plain path gives an empty list and not every
// event.
TEST_P(OperationalViewsTest, LaneProgressSelections) {
  write_small_rows();
  struct Case {
    std::string_view query;
    std::string items;  // seq of events, message_id of lane rows
    std::int64_t total;
  };
  // For r2 with c1, the events 1 and 2 are followed by m2, since m1 belongs to r1 and m4 to no
  // run. With limit 2 the two events use up the limit and m2 drops out. An unknown run gives an
  // empty list with status 200, as does a conversation that no message has: "c%201" matches
  // neither c1 nor c2, whether it is percent-decoded or not.
  const Case cases[] = {
      {"", "", 0},
      {"?conversation_id=c1", R"("m1" "m2" "m4" )", 3},
      {"?run_id=r1", "3 4 5 ", 3},
      {"?run_id=r2&conversation_id=c1", R"(1 2 "m2" )", 3},
      {"?run_id=r2&conversation_id=c1&limit=2", "1 2 ", 2},
      {"?run_id=r1&conversation_id=c1&limit=0", "", 0},
      {"?run_id=nobody", "", 0},
      {"?conversation_id=c%201", "", 0},
  };
  for (const Case& c : cases) {
    const JsonValue answer = view("/api/workflow/lane/progress" + std::string(c.query));
    std::string items;
    for (const JsonValue& item : answer.find("items")->as_array()) {
      // Message rows carry a seq of their own besides the message_id, so the message_id has to be
      // tried first. Looking for seq first would make a lane row look like an event.
      const JsonValue* id = item.find("message_id");
      items += compact_json(id != nullptr ? *id : *item.find("seq")) + " ";
    }
    EXPECT_EQ(items, c.items) << c.query;
    // The total counts the items in the answer, not all that would match: r2 with c1 and limit 2
    // gives 2 although three items match. A total that is no integer fails the comparison as well.
    EXPECT_EQ(answer.find("total")->get_i64(), c.total) << c.query;
  }
  // The run's events are run event views.
  const JsonValue answer = view("/api/workflow/lane/progress?run_id=r2&limit=1");
  // Limit 1 keeps the text short while still fixing the members of an event view and their order.
  // The payload appears as parsed JSON inside the event and not as a quoted string.
  EXPECT_EQ(compact_json(answer), R"({"total":1,"items":[{"seq":1,"run_id":"r2","event_type":"workflow.usage.v1",)"
                                  R"("payload":{"usage":{"total_tokens":7},"effect_id":"e1"},"created_at_ms":10}]})");
}

// Over all runs the timeline keeps the end of the list, but for one run it keeps the beginning.
// The cases with a limit are chosen so that the two rules give different events.
TEST_P(OperationalViewsTest, TimelineKeepsTheLastEvents) {
  write_small_rows();
  // Puts an answer on one line: the run_id as JSON, so that null and a quoted name can be told
  // apart, then each event as its run and seq run together. "r21" is therefore event 1 of r2, and
  // "r13" is event 3 of r1.
  auto seqs = [](const JsonValue& answer) {
    std::string out;
    for (const JsonValue& e : answer.find("events")->as_array()) {
      out += e.find("run_id")->as_string() + std::to_string(*e.find("seq")->get_i64()) + " ";
    }
    return compact_json(*answer.find("run_id")) + " " + out;
  };
  // The events are grouped by run, newest run first, and rise by seq within a run. Event 3 of r1
  // thus comes after 1 and 2 of r2 because r1 is the older run, not because its seq is higher.
  EXPECT_EQ(seqs(view("/api/workflow/scheduler/timeline")), "null r21 r22 r13 r14 r15 ");
  // Limit 2 reads two events of each run and keeps the last two of them.
  EXPECT_EQ(seqs(view("/api/workflow/scheduler/timeline?limit=2")), "null r13 r14 ");
  // With a run named, limit 1 gives its first event, 1. The rule for all runs would have kept its
  // last one, 2.
  EXPECT_EQ(seqs(view("/api/workflow/scheduler/timeline?run_id=r2&limit=1")), "\"r2\" r21 ");
  // A run that is not among the runs still has its name echoed in run_id, with no events, so an
  // unknown run and a known run without events look the same to the caller.
  EXPECT_EQ(seqs(view("/api/workflow/scheduler/timeline?run_id=x")), "\"x\" ");
  // Zero means no events here; the list is not raised to one event as the usage rows are.
  EXPECT_EQ(seqs(view("/api/workflow/scheduler/timeline?limit=0")), "null ");
}

// Checks the members one by one, with the values that the small rows make easy to work out. The
// full text of a dashboard is compared in the test over odd rows.
TEST_P(OperationalViewsTest, Dashboard) {
  write_small_rows();
  const JsonValue answer = view("/api/workflow/operator/dashboard");
  // Collects the keys in the order of the answer, so a reordered member fails as well as a lost or
  // added one.
  std::string keys;
  for (const JsonMember& member : answer.as_object()) keys += member.key + " ";
  EXPECT_EQ(keys,
            "process_table operator_inbox blocked_runs blocked_flow_graph message_queue dead_letters capabilities "
            "resources ");
  EXPECT_EQ(ids(*answer.find("process_table"), "run_id"), R"("r2" "r1" )");
  // Of the two runs just r2 is suspended, so it alone counts as blocked; r1 is running.
  EXPECT_EQ(ids(*answer.find("blocked_runs"), "run_id"), R"("r2" )");
  // The inbox repeats the blocked runs. Comparing the two members with each other keeps the check
  // valid when the rows change.
  EXPECT_EQ(*answer.find("operator_inbox"), *answer.find("blocked_runs"));
  // The count covers the blocked runs among those shown, not all that are stored. Over the odd
  // rows, limit 2 gives 0 although a suspended run lies further down the list.
  EXPECT_EQ(compact_json(*answer.find("blocked_flow_graph")->find("blocked_count")), "1");
  // The statuses stand in the order in which they first occur, oldest message first: m1 pending,
  // m2 dead-letter, m3 claimed; m4 then raises dead-letter to 2. The total of 4 is the sum of
  // these counts. The messages do have an inbox, yet by_inbox is expected to be empty.
  EXPECT_EQ(compact_json(*answer.find("message_queue")),
            R"({"total":4,"by_status":{"pending":1,"dead-letter":2,"claimed":1},"by_inbox":{},"failed":[]})");
  EXPECT_EQ(compact_json(*answer.find("capabilities")), "{}");
  // The dashboard embeds the same snapshot that the resources view gives. Both requests use the
  // same clock reading, so the age of the oldest pending message agrees too.
  EXPECT_EQ(*answer.find("resources"), view("/api/workflow/resources"));

  // With limit 0 the lists of runs and dead letters are empty but keep their shape: the graph
  // still has nodes, edges and a count, and the dead letters still report their limit.
  const JsonValue empty = view("/api/workflow/operator/dashboard?limit=0");
  EXPECT_EQ(compact_json(*empty.find("process_table")), "[]");
  EXPECT_EQ(compact_json(*empty.find("blocked_flow_graph")), R"({"nodes":[],"edges":[],"blocked_count":0})");
  EXPECT_EQ(compact_json(*empty.find("dead_letters")), R"({"runs":[],"limit":0})");
}

// Each view reads only what it shows: no view reads whole lane messages,
// and only the timeline and the lane progress (which show events) and the
// dashboard (which shows the first runs whole) read more than narrow rows.
TEST_P(OperationalViewsTest, EachViewReadsWhatItShows) {
  // The rows decide how much is read. Run r1 has to exist, or a request for it would stop after
  // the run statuses, and it needs events for its timeline to take a second batch.
  write_small_rows();
  // The four reads behind the resource snapshot, in the order they are made. The budget views need
  // the same ones. The expected strings are compared as a whole, so a change in the order of the
  // reads fails like an added read does.
  const std::string resource_reads =
      "list_server_run_statuses count_lane_messages_by_status count_first_server_run_events "
      "list_first_server_run_event_fields";
  // The expected reads are std::string and not string_view because the dashboard rows are joined
  // at run time; a view of such a temporary would dangle. An empty string means that the store was
  // not asked at all: limit 0 is recognised before the run statuses are read, both for a run's
  // lane progress and for the timeline over all runs.
  const std::pair<std::string_view, std::string> cases[] = {
      {"/api/workflow/catalog/ops", ""},
      {"/api/workflow/dead-letters", "list_lane_message_rows"},
      {"/api/workflow/dead-letters?limit=0", ""},
      {"/api/workflow/lane/progress", ""},
      {"/api/workflow/lane/progress?conversation_id=c1", "list_lane_message_rows"},
      {"/api/workflow/lane/progress?run_id=r1", "list_server_run_statuses list_first_server_run_events"},
      {"/api/workflow/lane/progress?run_id=r1&conversation_id=c1",
       "list_server_run_statuses list_first_server_run_events list_lane_message_rows"},
      // The run's one event fills the answer: no lane row is wanted.
      {"/api/workflow/lane/progress?run_id=r1&conversation_id=c1&limit=1",
       "list_server_run_statuses list_first_server_run_events"},
      {"/api/workflow/lane/progress?run_id=r1&limit=0", ""},
      {"/api/workflow/scheduler/timeline", "list_server_run_statuses list_first_server_run_events"},
      {"/api/workflow/scheduler/timeline?limit=0", ""},
      // A run's timeline is read a batch at a time, as the event page is
      // (the second batch finds the end).
      {"/api/workflow/scheduler/timeline?run_id=r1",
       "list_server_run_statuses list_server_run_event_batch list_server_run_event_batch"},
      {"/api/workflow/scheduler/timeline?run_id=x", "list_server_run_statuses"},
      {"/api/workflow/resources", resource_reads},
      {"/api/workflow/budget", resource_reads},
      {"/api/workflow/budget/history", resource_reads},
      {"/api/workflow/operator/dashboard", resource_reads + " list_server_runs list_lane_message_rows"},
      {"/api/workflow/operator/dashboard?limit=0", resource_reads},
  };
  // Wraps the fixture's store, so it answers from the rows written above while noting the kind of
  // each read. One recorder serves all the cases.
  testing::RecordingStore recording(store());
  for (const auto& [path, reads] : cases) {
    // The text is not needed, but the call still checks for status 200. The body is gathered
    // before it returns, so the batches that a timeline reads while its body is produced have been
    // noted by the time the kinds are taken.
    body(recording, path);
    // Taking the kinds must also clear them: each case expects its own reads alone, and what an
    // earlier path left behind would show up in the next one.
    EXPECT_EQ(recording.take_kinds(), reads) << path;
  }
}

// The answers over rows of every odd shape (operational_rows_testing.h),
// byte for byte, on both stores: the answers the views gave when they read
// whole runs, lane messages and events and parsed every payload in memory.
TEST_P(OperationalViewsTest, AnswerBytesOverOddRows) {
  // Writes the rows through this fixture, so both stores hold the same ones. They include token
  // counts outside 64 bits, floats and strings in place of integers, deep nesting, escaped NUL
  // characters and statuses that differ by case or by a hyphen. "Suspended" is not counted as
  // paused, and "dead_letter" is not listed among the dead letters.
  testing::write_operational_rows(*this);
  // The paths are kept apart from the answers below, so the two lists have to be changed together;
  // the size check before the loop catches a row added to one of them alone.
  const std::vector<std::string>& paths = testing::operational_answer_paths();
  // Adjacent literals are joined and the pieces are cut without regard to words, so search for a
  // part of a piece. A worked ledger, for limit 3: the first three events of each run are read,
  // the last three usage events among them are 13, 2 and 3 with amounts 0, 7 and 2, and the total
  // is 9. For limit 5 they are 15, 2, 3, 4 and 5 with 2, 7, 2, 0 and 9, which makes 20.
  const std::pair<std::string_view, std::string_view> answers[] = {
      {"/api/workflow/resources",
       R"json({"scheduler":{"max_active":1,"max_queue":null,"active":1,"queued":3,"active_by_class":{},"queued)json"
       R"json(_by_class":{},"dead_letter_count":3,"paused_count":1,"pause_requested_count":0},"runs":{"total_r)json"
       R"json(uns":5,"by_status":{"queued":1,"Suspended":1,"suspended":1,"running":1,"succeeded":1},"terminal_)json"
       R"json(runs":1},"services":{"total_services":0,"by_health":{}},"storage_usage_bytes":0,"cost_ledger":{")json"
       R"json(workspace_id":"workflow","event_count":34,"total_amount":9223372036854775807,"by_kind":{"usage":)json"
       R"json(34}},"budget_model":{"token_kind":"token","time_kind":"ms","storage_kind":"bytes"},"policy_infra)json"
       R"json(":{"cpu_millicores":null,"memory_mb":null},"migration":{"implementation_mode":"native","contract)json"
       R"json(_version":1,"schema_version":1,"parity_mismatch_count":2,"queue_lag":{"pending_count":3,"oldest_)json"
       R"json(pending_age_seconds":50},"replay_lag":{"events_behind":0,"mode":"transactional_projection"}}})json"},
      {"/api/workflow/resources?limit=1",
       R"json({"scheduler":{"max_active":1,"max_queue":null,"active":1,"queued":3,"active_by_class":{},"queued)json"
       R"json(_by_class":{},"dead_letter_count":3,"paused_count":1,"pause_requested_count":0},"runs":{"total_r)json"
       R"json(uns":5,"by_status":{"queued":1,"Suspended":1,"suspended":1,"running":1,"succeeded":1},"terminal_)json"
       R"json(runs":1},"services":{"total_services":0,"by_health":{}},"storage_usage_bytes":0,"cost_ledger":{")json"
       R"json(workspace_id":"workflow","event_count":1,"total_amount":3,"by_kind":{"usage":1}},"budget_model":)json"
       R"json({"token_kind":"token","time_kind":"ms","storage_kind":"bytes"},"policy_infra":{"cpu_millicores":)json"
       R"json(null,"memory_mb":null},"migration":{"implementation_mode":"native","contract_version":1,"schema_)json"
       R"json(version":1,"parity_mismatch_count":0,"queue_lag":{"pending_count":3,"oldest_pending_age_seconds")json"
       R"json(:50},"replay_lag":{"events_behind":0,"mode":"transactional_projection"}}})json"},
      {"/api/workflow/resources?limit=3",
       R"json({"scheduler":{"max_active":1,"max_queue":null,"active":1,"queued":3,"active_by_class":{},"queued)json"
       R"json(_by_class":{},"dead_letter_count":3,"paused_count":1,"pause_requested_count":0},"runs":{"total_r)json"
       R"json(uns":5,"by_status":{"queued":1,"Suspended":1,"suspended":1,"running":1,"succeeded":1},"terminal_)json"
       R"json(runs":1},"services":{"total_services":0,"by_health":{}},"storage_usage_bytes":0,"cost_ledger":{")json"
       R"json(workspace_id":"workflow","event_count":3,"total_amount":9,"by_kind":{"usage":3}},"budget_model":)json"
       R"json({"token_kind":"token","time_kind":"ms","storage_kind":"bytes"},"policy_infra":{"cpu_millicores":)json"
       R"json(null,"memory_mb":null},"migration":{"implementation_mode":"native","contract_version":1,"schema_)json"
       R"json(version":1,"parity_mismatch_count":0,"queue_lag":{"pending_count":3,"oldest_pending_age_seconds")json"
       R"json(:50},"replay_lag":{"events_behind":0,"mode":"transactional_projection"}}})json"},
      {"/api/workflow/budget",
       R"json({"cost_ledger":{"workspace_id":"workflow","event_count":34,"total_amount":9223372036854775807,"b)json"
       R"json(y_kind":{"usage":34}},"budget_model":{"token_kind":"token","time_kind":"ms","storage_kind":"byte)json"
       R"json(s"}})json"},
      {"/api/workflow/budget?limit=0",
       R"json({"cost_ledger":{"workspace_id":"workflow","event_count":1,"total_amount":3,"by_kind":{"usage":1})json"
       R"json(},"budget_model":{"token_kind":"token","time_kind":"ms","storage_kind":"bytes"}})json"},
      {"/api/workflow/budget/history",
       R"json({"cost_ledger":{"workspace_id":"workflow","event_count":34,"total_amount":9223372036854775807,"b)json"
       R"json(y_kind":{"usage":34}},"events":[{"workspace_id":"workflow","kind":"usage","amount":15,"source":"é")json"
       R"json(,"run_id":"r5","event_seq":41,"created_at_ms":410,"usage":{"total_tokens":15}},{"workspace_id":")json"
       R"json(workflow","kind":"usage","amount":11,"source":{"deep":[1,{"a":null}]},"run_id":"r4","event_seq":)json"
       R"json(33,"created_at_ms":330,"usage":{"total_tokens":11,"model":"mé\n"}},{"workspace_id":"workflow","k)json"
       R"json(ind":"usage","amount":0,"source":null,"run_id":"r4","event_seq":34,"created_at_ms":340,"usage":{)json"
       R"json("x":0.30000000000000004}},{"workspace_id":"workflow","kind":"usage","amount":0,"source":null,"ru)json"
       R"json(n_id":"r4","event_seq":35,"created_at_ms":350,"usage":null},{"workspace_id":"workflow","kind":"u)json"
       R"json(sage","amount":0,"source":null,"run_id":"r4","event_seq":36,"created_at_ms":360,"usage":null},{")json"
       R"json(workspace_id":"workflow","kind":"usage","amount":0,"source":null,"run_id":"r4","event_seq":37,"c)json"
       R"json(reated_at_ms":370,"usage":null},{"workspace_id":"workflow","kind":"usage","amount":12,"source":n)json"
       R"json(ull,"run_id":"r4","event_seq":38,"created_at_ms":380,"usage":{"total_tokens":12,"d":[[[[[[[[[[[[)json"
       R"json([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]])json"
       R"json(]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}},{)json"
       R"json("workspace_id":"workflow","kind":"usage","amount":13,"source":null,"run_id":"r4","event_seq":39,)json"
       R"json("created_at_ms":390,"usage":{"total_tokens":13}},{"workspace_id":"workflow","kind":"usage","amou)json"
       R"json(nt":0,"source":null,"run_id":"r4","event_seq":40,"created_at_ms":400,"usage":{"total_tokens":"x")json"
       R"json(}},{"workspace_id":"workflow","kind":"usage","amount":3,"source":null,"run_id":"r3","event_seq":)json"
       R"json(22,"created_at_ms":220,"usage":{"total_tokens":-0.0,"input_tokens":1,"output_tokens":2}},{"works)json"
       R"json(pace_id":"workflow","kind":"usage","amount":9223372036854775807,"source":null,"run_id":"r3","eve)json"
       R"json(nt_seq":23,"created_at_ms":230,"usage":{"total_tokens":9223372036854775807}},{"workspace_id":"wo)json"
       R"json(rkflow","kind":"usage","amount":3,"source":null,"run_id":"r3","event_seq":24,"created_at_ms":240)json"
       R"json(,"usage":{"total_tokens":9223372036854775808,"input_tokens":3}},{"workspace_id":"workflow","kind)json"
       R"json(":"usage","amount":4,"source":null,"run_id":"r3","event_seq":25,"created_at_ms":250,"usage":{"to)json"
       R"json(tal_tokens":1.8446744073709552e19,"output_tokens":4}},{"workspace_id":"workflow","kind":"usage",)json"
       R"json("amount":-9223372036854775808,"source":null,"run_id":"r3","event_seq":26,"created_at_ms":260,"us)json"
       R"json(age":{"input_tokens":-9223372036854775808,"output_tokens":-1}},{"workspace_id":"workflow","kind")json"
       R"json(:"usage","amount":9223372036854775807,"source":null,"run_id":"r3","event_seq":27,"created_at_ms")json"
       R"json(:270,"usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775807}},{"workspa)json"
       R"json(ce_id":"workflow","kind":"usage","amount":5,"source":null,"run_id":"r3","event_seq":28,"created_)json"
       R"json(at_ms":280,"usage":{"total_tokens":1.2345678901234567e23,"input_tokens":5}},{"workspace_id":"wor)json"
       R"json(kflow","kind":"usage","amount":0,"source":null,"run_id":"r3","event_seq":29,"created_at_ms":290,)json"
       R"json("usage":{"total_tokens":1.0,"input_tokens":100.0,"output_tokens":2.0}},{"workspace_id":"workflow)json"
       R"json(","kind":"usage","amount":0,"source":null,"run_id":"r3","event_seq":30,"created_at_ms":300,"usag)json"
       R"json(e":{"total_tokens":"9","input_tokens":{"n":1},"output_tokens":[2]}},{"workspace_id":"workflow",")json"
       R"json(kind":"usage","amount":3,"source":"a\u0000b","run_id":"r3","event_seq":31,"created_at_ms":310,"u)json"
       R"json(sage":{"total_tokens":3}},{"workspace_id":"workflow","kind":"usage","amount":4,"source":"nul","r)json"
       R"json(un_id":"r3","event_seq":32,"created_at_ms":320,"usage":{"total_tokens":4}},{"workspace_id":"work)json"
       R"json(flow","kind":"usage","amount":0,"source":7,"run_id":"r2","event_seq":12,"created_at_ms":120,"usa)json"
       R"json(ge":"7"},{"workspace_id":"workflow","kind":"usage","amount":0,"source":[1],"run_id":"r2","event_)json"
       R"json(seq":13,"created_at_ms":130,"usage":[{"total_tokens":7}]},{"workspace_id":"workflow","kind":"usa)json"
       R"json(ge","amount":0,"source":null,"run_id":"r2","event_seq":14,"created_at_ms":140,"usage":null},{"wo)json"
       R"json(rkspace_id":"workflow","kind":"usage","amount":2,"source":"b","run_id":"r2","event_seq":15,"crea)json"
       R"json(ted_at_ms":150,"usage":{"total_tokens":2}},{"workspace_id":"workflow","kind":"usage","amount":7,)json"
       R"json("source":null,"run_id":"r2","event_seq":16,"created_at_ms":160,"usage":{"input_tokens":6,"output)json"
       R"json(_tokens":1}},{"workspace_id":"workflow","kind":"usage","amount":8,"source":"esc","run_id":"r2",")json"
       R"json(event_seq":17,"created_at_ms":170,"usage":{"total_tokens":8}},{"workspace_id":"workflow","kind":)json"
       R"json("usage","amount":7,"source":"e1","run_id":"r1","event_seq":2,"created_at_ms":20,"usage":{"total_)json"
       R"json(tokens":7}},{"workspace_id":"workflow","kind":"usage","amount":2,"source":null,"run_id":"r1","ev)json"
       R"json(ent_seq":3,"created_at_ms":30,"usage":{"input_tokens":2,"output_tokens":3.5}},{"workspace_id":"w)json"
       R"json(orkflow","kind":"usage","amount":0,"source":null,"run_id":"r1","event_seq":4,"created_at_ms":40,)json"
       R"json("usage":null},{"workspace_id":"workflow","kind":"usage","amount":9,"source":null,"run_id":"r1",")json"
       R"json(event_seq":5,"created_at_ms":50,"usage":{"input_tokens":4,"output_tokens":5}},{"workspace_id":"w)json"
       R"json(orkflow","kind":"usage","amount":0,"source":null,"run_id":"r1","event_seq":7,"created_at_ms":70,)json"
       R"json("usage":null},{"workspace_id":"workflow","kind":"usage","amount":0,"source":null,"run_id":"r1",")json"
       R"json(event_seq":8,"created_at_ms":80,"usage":null},{"workspace_id":"workflow","kind":"usage","amount")json"
       R"json(:0,"source":null,"run_id":"r1","event_seq":9,"created_at_ms":90,"usage":null},{"workspace_id":"w)json"
       R"json(orkflow","kind":"usage","amount":0,"source":null,"run_id":"r1","event_seq":10,"created_at_ms":10)json"
       R"json(0,"usage":null}]})json"},
      {"/api/workflow/budget/history?limit=0",
       R"json({"cost_ledger":{"workspace_id":"workflow","event_count":1,"total_amount":3,"by_kind":{"usage":1})json"
       R"json(},"events":[{"workspace_id":"workflow","kind":"usage","amount":3,"source":null,"run_id":"r3","ev)json"
       R"json(ent_seq":22,"created_at_ms":220,"usage":{"total_tokens":-0.0,"input_tokens":1,"output_tokens":2})json"
       R"json(}]})json"},
      {"/api/workflow/budget/history?limit=5",
       R"json({"cost_ledger":{"workspace_id":"workflow","event_count":5,"total_amount":20,"by_kind":{"usage":5)json"
       R"json(}},"events":[{"workspace_id":"workflow","kind":"usage","amount":2,"source":"b","run_id":"r2","ev)json"
       R"json(ent_seq":15,"created_at_ms":150,"usage":{"total_tokens":2}},{"workspace_id":"workflow","kind":"u)json"
       R"json(sage","amount":7,"source":"e1","run_id":"r1","event_seq":2,"created_at_ms":20,"usage":{"total_to)json"
       R"json(kens":7}},{"workspace_id":"workflow","kind":"usage","amount":2,"source":null,"run_id":"r1","even)json"
       R"json(t_seq":3,"created_at_ms":30,"usage":{"input_tokens":2,"output_tokens":3.5}},{"workspace_id":"wor)json"
       R"json(kflow","kind":"usage","amount":0,"source":null,"run_id":"r1","event_seq":4,"created_at_ms":40,"u)json"
       R"json(sage":null},{"workspace_id":"workflow","kind":"usage","amount":9,"source":null,"run_id":"r1","ev)json"
       R"json(ent_seq":5,"created_at_ms":50,"usage":{"input_tokens":4,"output_tokens":5}}]})json"},
      {"/api/workflow/dead-letters",
       R"json({"runs":[{"event_type":"worker.dead-letter","message_id":"m2","conversation_id":"c1","inbox_id":)json"
       R"json("i1","recipient_id":"worker","sender_id":"runtime","status":"dead-letter","msg_type":"task","seq)json"
       R"json(":2,"conversation_seq":2,"claimed_by":null,"retry_count":0,"run_id":"r3","step_id":null,"correla)json"
       R"json(tion_id":null,"created_at":101,"available_at":100},{"event_type":"worker.dead-letter","message_i)json"
       R"json(d":"m4","conversation_id":"c1","inbox_id":"i1","recipient_id":"worker","sender_id":"runtime","st)json"
       R"json(atus":"dead-letter","msg_type":"task","seq":4,"conversation_seq":3,"claimed_by":null,"retry_coun)json"
       R"json(t":0,"run_id":null,"step_id":null,"correlation_id":null,"created_at":103,"available_at":100},{"e)json"
       R"json(vent_type":"worker.dead-letter","message_id":"m7","conversation_id":"c2","inbox_id":"i2","recipi)json"
       R"json(ent_id":"worker","sender_id":"runtime","status":"dead-letter","msg_type":"task","seq":1,"convers)json"
       R"json(ation_seq":4,"claimed_by":null,"retry_count":1,"run_id":"r3","step_id":"s7","correlation_id":"k7)json"
       R"json(","created_at":106,"available_at":100}],"limit":200})json"},
      {"/api/workflow/dead-letters?limit=1",
       R"json({"runs":[{"event_type":"worker.dead-letter","message_id":"m2","conversation_id":"c1","inbox_id":)json"
       R"json("i1","recipient_id":"worker","sender_id":"runtime","status":"dead-letter","msg_type":"task","seq)json"
       R"json(":2,"conversation_seq":2,"claimed_by":null,"retry_count":0,"run_id":"r3","step_id":null,"correla)json"
       R"json(tion_id":null,"created_at":101,"available_at":100}],"limit":1})json"},
      {"/api/workflow/dead-letters?limit=0",
       R"json({"runs":[],"limit":0})json"},
      {"/api/workflow/lane/progress",
       R"json({"total":0,"items":[]})json"},
      {"/api/workflow/lane/progress?conversation_id=c1",
       R"json({"total":4,"items":[{"event_type":"worker.pending","message_id":"m1","conversation_id":"c1","inb)json"
       R"json(ox_id":"i1","recipient_id":"worker","sender_id":"runtime","status":"pending","msg_type":"task",")json"
       R"json(seq":1,"conversation_seq":1,"claimed_by":null,"retry_count":0,"run_id":"r1","step_id":null,"corr)json"
       R"json(elation_id":null,"created_at":100,"available_at":1800000030},{"event_type":"worker.pending","mes)json"
       R"json(sage_id":"m8","conversation_id":"c1","inbox_id":"i1","recipient_id":"worker","sender_id":"runtim)json"
       R"json(e","status":"pending","msg_type":"task","seq":7,"conversation_seq":4,"claimed_by":null,"retry_co)json"
       R"json(unt":0,"run_id":"r5","step_id":null,"correlation_id":null,"created_at":100,"available_at":180000)json"
       R"json(0000},{"event_type":"worker.dead-letter","message_id":"m2","conversation_id":"c1","inbox_id":"i1)json"
       R"json(","recipient_id":"worker","sender_id":"runtime","status":"dead-letter","msg_type":"task","seq":2)json"
       R"json(,"conversation_seq":2,"claimed_by":null,"retry_count":0,"run_id":"r3","step_id":null,"correlatio)json"
       R"json(n_id":null,"created_at":101,"available_at":100},{"event_type":"worker.dead-letter","message_id":)json"
       R"json("m4","conversation_id":"c1","inbox_id":"i1","recipient_id":"worker","sender_id":"runtime","statu)json"
       R"json(s":"dead-letter","msg_type":"task","seq":4,"conversation_seq":3,"claimed_by":null,"retry_count":)json"
       R"json(0,"run_id":null,"step_id":null,"correlation_id":null,"created_at":103,"available_at":100}]})json"},
      {"/api/workflow/lane/progress?run_id=r1",
       R"json({"total":10,"items":[{"seq":1,"run_id":"r1","event_type":"run.created","payload":{"initial_state)json"
       R"json(":{"blob":"aaaa"},"kind":"x"},"created_at_ms":10},{"seq":2,"run_id":"r1","event_type":"workflow.)json"
       R"json(usage.v1","payload":{"usage":{"total_tokens":7},"effect_id":"e1"},"created_at_ms":20},{"seq":3,")json"
       R"json(run_id":"r1","event_type":"workflow.usage.v1","payload":{"usage":{"input_tokens":2,"output_token)json"
       R"json(s":3.5}},"created_at_ms":30},{"seq":4,"run_id":"r1","event_type":"workflow.usage.v1","payload":{)json"
       R"json(},"created_at_ms":40},{"seq":5,"run_id":"r1","event_type":"workflow.usage.v1","payload":{"usage")json"
       R"json(:{"input_tokens":4,"output_tokens":5}},"created_at_ms":50},{"seq":6,"run_id":"r1","event_type":")json"
       R"json(native.parity_mismatch","payload":{},"created_at_ms":60},{"seq":7,"run_id":"r1","event_type":"wo)json"
       R"json(rkflow.usage.v1","payload":[{"usage":{"total_tokens":1}}],"created_at_ms":70},{"seq":8,"run_id":)json"
       R"json("r1","event_type":"workflow.usage.v1","payload":"usage","created_at_ms":80},{"seq":9,"run_id":"r)json"
       R"json(1","event_type":"workflow.usage.v1","payload":42,"created_at_ms":90},{"seq":10,"run_id":"r1","ev)json"
       R"json(ent_type":"workflow.usage.v1","payload":null,"created_at_ms":100}]})json"},
      {"/api/workflow/lane/progress?run_id=r3&conversation_id=c2",
       R"json({"total":14,"items":[{"seq":22,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage")json"
       R"json(:{"total_tokens":-0.0,"input_tokens":1,"output_tokens":2}},"created_at_ms":220},{"seq":23,"run_i)json"
       R"json(d":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":9223372036854775807})json"
       R"json(},"created_at_ms":230},{"seq":24,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usag)json"
       R"json(e":{"total_tokens":9223372036854775808,"input_tokens":3}},"created_at_ms":240},{"seq":25,"run_id)json"
       R"json(":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":1.8446744073709552e19)json"
       R"json(,"output_tokens":4}},"created_at_ms":250},{"seq":26,"run_id":"r3","event_type":"workflow.usage.v)json"
       R"json(1","payload":{"usage":{"input_tokens":-9223372036854775808,"output_tokens":-1}},"created_at_ms":)json"
       R"json(260},{"seq":27,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"input_tokens")json"
       R"json(:9223372036854775807,"output_tokens":9223372036854775807}},"created_at_ms":270},{"seq":28,"run_i)json"
       R"json(d":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":1.2345678901234567e2)json"
       R"json(3,"input_tokens":5}},"created_at_ms":280},{"seq":29,"run_id":"r3","event_type":"workflow.usage.v)json"
       R"json(1","payload":{"usage":{"total_tokens":1.0,"input_tokens":100.0,"output_tokens":2.0}},"created_at)json"
       R"json(_ms":290},{"seq":30,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_to)json"
       R"json(kens":"9","input_tokens":{"n":1},"output_tokens":[2]}},"created_at_ms":300},{"seq":31,"run_id":")json"
       R"json(r3","event_type":"workflow.usage.v1","payload":{"effect_id":"a\u0000b","usage":{"total_tokens":3)json"
       R"json(}},"created_at_ms":310},{"seq":32,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"not)json"
       R"json(e":"\u0000","usage":{"total_tokens":4},"effect_id":"nul"},"created_at_ms":320},{"event_type":"wo)json"
       R"json(rker.dead_letter","message_id":"m5","conversation_id":"c2","inbox_id":"i1","recipient_id":"worke)json"
       R"json(r","sender_id":"runtime","status":"dead_letter","msg_type":"task","seq":5,"conversation_seq":2,")json"
       R"json(claimed_by":null,"retry_count":0,"run_id":"r3","step_id":null,"correlation_id":null,"created_at")json"
       R"json(:104,"available_at":100},{"event_type":"worker.pending","message_id":"m6","conversation_id":"c2")json"
       R"json(,"inbox_id":"i1","recipient_id":"worker","sender_id":"runtime","status":"pending","msg_type":"ta)json"
       R"json(sk","seq":6,"conversation_seq":3,"claimed_by":null,"retry_count":0,"run_id":"r3","step_id":null,)json"
       R"json("correlation_id":null,"created_at":105,"available_at":1799999950},{"event_type":"worker.dead-let)json"
       R"json(ter","message_id":"m7","conversation_id":"c2","inbox_id":"i2","recipient_id":"worker","sender_id)json"
       R"json(":"runtime","status":"dead-letter","msg_type":"task","seq":1,"conversation_seq":4,"claimed_by":n)json"
       R"json(ull,"retry_count":1,"run_id":"r3","step_id":"s7","correlation_id":"k7","created_at":106,"availab)json"
       R"json(le_at":100}]})json"},
      {"/api/workflow/lane/progress?run_id=r3&conversation_id=c2&limit=12",
       R"json({"total":12,"items":[{"seq":22,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage")json"
       R"json(:{"total_tokens":-0.0,"input_tokens":1,"output_tokens":2}},"created_at_ms":220},{"seq":23,"run_i)json"
       R"json(d":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":9223372036854775807})json"
       R"json(},"created_at_ms":230},{"seq":24,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usag)json"
       R"json(e":{"total_tokens":9223372036854775808,"input_tokens":3}},"created_at_ms":240},{"seq":25,"run_id)json"
       R"json(":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":1.8446744073709552e19)json"
       R"json(,"output_tokens":4}},"created_at_ms":250},{"seq":26,"run_id":"r3","event_type":"workflow.usage.v)json"
       R"json(1","payload":{"usage":{"input_tokens":-9223372036854775808,"output_tokens":-1}},"created_at_ms":)json"
       R"json(260},{"seq":27,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"input_tokens")json"
       R"json(:9223372036854775807,"output_tokens":9223372036854775807}},"created_at_ms":270},{"seq":28,"run_i)json"
       R"json(d":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":1.2345678901234567e2)json"
       R"json(3,"input_tokens":5}},"created_at_ms":280},{"seq":29,"run_id":"r3","event_type":"workflow.usage.v)json"
       R"json(1","payload":{"usage":{"total_tokens":1.0,"input_tokens":100.0,"output_tokens":2.0}},"created_at)json"
       R"json(_ms":290},{"seq":30,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_to)json"
       R"json(kens":"9","input_tokens":{"n":1},"output_tokens":[2]}},"created_at_ms":300},{"seq":31,"run_id":")json"
       R"json(r3","event_type":"workflow.usage.v1","payload":{"effect_id":"a\u0000b","usage":{"total_tokens":3)json"
       R"json(}},"created_at_ms":310},{"seq":32,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"not)json"
       R"json(e":"\u0000","usage":{"total_tokens":4},"effect_id":"nul"},"created_at_ms":320},{"event_type":"wo)json"
       R"json(rker.dead_letter","message_id":"m5","conversation_id":"c2","inbox_id":"i1","recipient_id":"worke)json"
       R"json(r","sender_id":"runtime","status":"dead_letter","msg_type":"task","seq":5,"conversation_seq":2,")json"
       R"json(claimed_by":null,"retry_count":0,"run_id":"r3","step_id":null,"correlation_id":null,"created_at")json"
       R"json(:104,"available_at":100}]})json"},
      {"/api/workflow/lane/progress?run_id=r3&conversation_id=c2&limit=2",
       R"json({"total":2,"items":[{"seq":22,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage":)json"
       R"json({"total_tokens":-0.0,"input_tokens":1,"output_tokens":2}},"created_at_ms":220},{"seq":23,"run_id)json"
       R"json(":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":9223372036854775807}})json"
       R"json(,"created_at_ms":230}]})json"},
      {"/api/workflow/scheduler/timeline",
       R"json({"run_id":null,"events":[{"seq":41,"run_id":"r5","event_type":"workflow.usage.v1","payload":{"us)json"
       R"json(age":{"total_tokens":15},"effect_id":"é"},"created_at_ms":410},{"seq":42,"run_id":"r5","event_ty)json"
       R"json(pe":"step","payload":[],"created_at_ms":420},{"seq":43,"run_id":"r5","event_type":"step","payloa)json"
       R"json(d":true,"created_at_ms":430},{"seq":33,"run_id":"r4","event_type":"workflow.usage.v1","payload":)json"
       R"json({"usage":{"total_tokens":11,"model":"mé\n"},"effect_id":{"deep":[1,{"a":null}]}},"created_at_ms")json"
       R"json(:330},{"seq":34,"run_id":"r4","event_type":"workflow.usage.v1","payload":{"usage.total_tokens":5)json"
       R"json(,"usage":{"x":0.30000000000000004}},"created_at_ms":340},{"seq":35,"run_id":"r4","event_type":"w)json"
       R"json(orkflow.usage.v1","payload":{},"created_at_ms":350},{"seq":36,"run_id":"r4","event_type":"workfl)json"
       R"json(ow.usage.v1","payload":{},"created_at_ms":360},{"seq":37,"run_id":"r4","event_type":"workflow.us)json"
       R"json(age.v1","payload":{},"created_at_ms":370},{"seq":38,"run_id":"r4","event_type":"workflow.usage.v)json"
       R"json(1","payload":{"usage":{"total_tokens":12,"d":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)json"
       R"json([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])json"
       R"json(]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}},"created_at_ms":380},{"seq":39,"run_id":)json"
       R"json("r4","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":13}},"created_at_ms":39)json"
       R"json(0},{"seq":40,"run_id":"r4","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":")json"
       R"json(x"}},"created_at_ms":400},{"seq":22,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"u)json"
       R"json(sage":{"total_tokens":-0.0,"input_tokens":1,"output_tokens":2}},"created_at_ms":220},{"seq":23,")json"
       R"json(run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":922337203685477)json"
       R"json(5807}},"created_at_ms":230},{"seq":24,"run_id":"r3","event_type":"workflow.usage.v1","payload":{)json"
       R"json("usage":{"total_tokens":9223372036854775808,"input_tokens":3}},"created_at_ms":240},{"seq":25,"r)json"
       R"json(un_id":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":1.84467440737095)json"
       R"json(52e19,"output_tokens":4}},"created_at_ms":250},{"seq":26,"run_id":"r3","event_type":"workflow.us)json"
       R"json(age.v1","payload":{"usage":{"input_tokens":-9223372036854775808,"output_tokens":-1}},"created_at)json"
       R"json(_ms":260},{"seq":27,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"input_to)json"
       R"json(kens":9223372036854775807,"output_tokens":9223372036854775807}},"created_at_ms":270},{"seq":28,")json"
       R"json(run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":1.2345678901234)json"
       R"json(567e23,"input_tokens":5}},"created_at_ms":280},{"seq":29,"run_id":"r3","event_type":"workflow.us)json"
       R"json(age.v1","payload":{"usage":{"total_tokens":1.0,"input_tokens":100.0,"output_tokens":2.0}},"creat)json"
       R"json(ed_at_ms":290},{"seq":30,"run_id":"r3","event_type":"workflow.usage.v1","payload":{"usage":{"tot)json"
       R"json(al_tokens":"9","input_tokens":{"n":1},"output_tokens":[2]}},"created_at_ms":300},{"seq":31,"run_)json"
       R"json(id":"r3","event_type":"workflow.usage.v1","payload":{"effect_id":"a\u0000b","usage":{"total_toke)json"
       R"json(ns":3}},"created_at_ms":310},{"seq":32,"run_id":"r3","event_type":"workflow.usage.v1","payload":)json"
       R"json({"note":"\u0000","usage":{"total_tokens":4},"effect_id":"nul"},"created_at_ms":320},{"seq":11,"r)json"
       R"json(un_id":"r2","event_type":"run.created","payload":{"initial_state":{},"kind":"x"},"created_at_ms")json"
       R"json(:110},{"seq":12,"run_id":"r2","event_type":"workflow.usage.v1","payload":{"usage":"7","effect_id)json"
       R"json(":7},"created_at_ms":120},{"seq":13,"run_id":"r2","event_type":"workflow.usage.v1","payload":{"u)json"
       R"json(sage":[{"total_tokens":7}],"effect_id":[1]},"created_at_ms":130},{"seq":14,"run_id":"r2","event_)json"
       R"json(type":"workflow.usage.v1","payload":{"usage":null,"effect_id":null},"created_at_ms":140},{"seq":)json"
       R"json(15,"run_id":"r2","event_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":2},"effect_)json"
       R"json(id":"b"},"created_at_ms":150},{"seq":16,"run_id":"r2","event_type":"workflow.usage.v1","payload")json"
       R"json(:{"usage":{"input_tokens":6,"output_tokens":1}},"created_at_ms":160},{"seq":17,"run_id":"r2","ev)json"
       R"json(ent_type":"workflow.usage.v1","payload":{"usage":{"total_tokens":8},"effect_id":"esc"},"created_)json"
       R"json(at_ms":170},{"seq":18,"run_id":"r2","event_type":"workflow.parity_mismatch.v1","payload":{},"cre)json"
       R"json(ated_at_ms":180},{"seq":19,"run_id":"r2","event_type":"native.parity_mismatch.v1","payload":{},")json"
       R"json(created_at_ms":190},{"seq":20,"run_id":"r2","event_type":"workflow.parity_mismatch","payload":{})json"
       R"json(,"created_at_ms":200},{"seq":21,"run_id":"r2","event_type":"step","payload":{"node":"n1","text":)json"
       R"json("hello"},"created_at_ms":210},{"seq":1,"run_id":"r1","event_type":"run.created","payload":{"init)json"
       R"json(ial_state":{"blob":"aaaa"},"kind":"x"},"created_at_ms":10},{"seq":2,"run_id":"r1","event_type":")json"
       R"json(workflow.usage.v1","payload":{"usage":{"total_tokens":7},"effect_id":"e1"},"created_at_ms":20},{)json"
       R"json("seq":3,"run_id":"r1","event_type":"workflow.usage.v1","payload":{"usage":{"input_tokens":2,"out)json"
       R"json(put_tokens":3.5}},"created_at_ms":30},{"seq":4,"run_id":"r1","event_type":"workflow.usage.v1","p)json"
       R"json(ayload":{},"created_at_ms":40},{"seq":5,"run_id":"r1","event_type":"workflow.usage.v1","payload")json"
       R"json(:{"usage":{"input_tokens":4,"output_tokens":5}},"created_at_ms":50},{"seq":6,"run_id":"r1","even)json"
       R"json(t_type":"native.parity_mismatch","payload":{},"created_at_ms":60},{"seq":7,"run_id":"r1","event_)json"
       R"json(type":"workflow.usage.v1","payload":[{"usage":{"total_tokens":1}}],"created_at_ms":70},{"seq":8,)json"
       R"json("run_id":"r1","event_type":"workflow.usage.v1","payload":"usage","created_at_ms":80},{"seq":9,"r)json"
       R"json(un_id":"r1","event_type":"workflow.usage.v1","payload":42,"created_at_ms":90},{"seq":10,"run_id")json"
       R"json(:"r1","event_type":"workflow.usage.v1","payload":null,"created_at_ms":100}]})json"},
      {"/api/workflow/scheduler/timeline?limit=5",
       R"json({"run_id":null,"events":[{"seq":1,"run_id":"r1","event_type":"run.created","payload":{"initial_s)json"
       R"json(tate":{"blob":"aaaa"},"kind":"x"},"created_at_ms":10},{"seq":2,"run_id":"r1","event_type":"workf)json"
       R"json(low.usage.v1","payload":{"usage":{"total_tokens":7},"effect_id":"e1"},"created_at_ms":20},{"seq")json"
       R"json(:3,"run_id":"r1","event_type":"workflow.usage.v1","payload":{"usage":{"input_tokens":2,"output_t)json"
       R"json(okens":3.5}},"created_at_ms":30},{"seq":4,"run_id":"r1","event_type":"workflow.usage.v1","payloa)json"
       R"json(d":{},"created_at_ms":40},{"seq":5,"run_id":"r1","event_type":"workflow.usage.v1","payload":{"us)json"
       R"json(age":{"input_tokens":4,"output_tokens":5}},"created_at_ms":50}]})json"},
      {"/api/workflow/scheduler/timeline?run_id=r2&limit=3",
       R"json({"run_id":"r2","events":[{"seq":11,"run_id":"r2","event_type":"run.created","payload":{"initial_)json"
       R"json(state":{},"kind":"x"},"created_at_ms":110},{"seq":12,"run_id":"r2","event_type":"workflow.usage.)json"
       R"json(v1","payload":{"usage":"7","effect_id":7},"created_at_ms":120},{"seq":13,"run_id":"r2","event_ty)json"
       R"json(pe":"workflow.usage.v1","payload":{"usage":[{"total_tokens":7}],"effect_id":[1]},"created_at_ms")json"
       R"json(:130}]})json"},
      {"/api/workflow/scheduler/timeline?run_id=x",
       R"json({"run_id":"x","events":[]})json"},
      {"/api/workflow/scheduler/timeline?limit=0",
       R"json({"run_id":null,"events":[]})json"},
      {"/api/workflow/operator/dashboard",
       R"json({"process_table":[{"run_id":"r5","conversation_id":"c-r5","workflow_id":"wf","user_id":null,"use)json"
       R"json(r_turn_node_id":"turn-r5","assistant_turn_node_id":null,"status":"queued","cancel_requested":fal)json"
       R"json(se,"result":null,"error":null,"created_at_ms":5000,"updated_at_ms":5001,"started_at_ms":null,"fi)json"
       R"json(nished_at_ms":null,"terminal":false},{"run_id":"r4","conversation_id":"c-r4","workflow_id":"wf",)json"
       R"json("user_id":null,"user_turn_node_id":"turn-r4","assistant_turn_node_id":null,"status":"Suspended",)json"
       R"json("cancel_requested":false,"result":null,"error":null,"created_at_ms":4000,"updated_at_ms":4001,"s)json"
       R"json(tarted_at_ms":null,"finished_at_ms":null,"terminal":false},{"run_id":"r3","conversation_id":"c-r)json"
       R"json(3","workflow_id":"wf","user_id":null,"user_turn_node_id":"turn-r3","assistant_turn_node_id":null)json"
       R"json(,"status":"suspended","cancel_requested":false,"result":null,"error":"halted","created_at_ms":30)json"
       R"json(00,"updated_at_ms":3001,"started_at_ms":null,"finished_at_ms":null,"terminal":false},{"run_id":")json"
       R"json(r2","conversation_id":"c-r2","workflow_id":"wf","user_id":null,"user_turn_node_id":"turn-r2","as)json"
       R"json(sistant_turn_node_id":null,"status":"running","cancel_requested":false,"result":null,"error":nul)json"
       R"json(l,"created_at_ms":2000,"updated_at_ms":2001,"started_at_ms":2500,"finished_at_ms":null,"terminal)json"
       R"json(":false},{"run_id":"r1","conversation_id":"c-r1","workflow_id":"wf","user_id":null,"user_turn_no)json"
       R"json(de_id":"turn-r1","assistant_turn_node_id":null,"status":"succeeded","cancel_requested":false,"re)json"
       R"json(sult":{"answer":"done"},"error":null,"created_at_ms":1000,"updated_at_ms":1001,"started_at_ms":1)json"
       R"json(500,"finished_at_ms":1700,"terminal":true}],"operator_inbox":[{"run_id":"r3","conversation_id":")json"
       R"json(c-r3","workflow_id":"wf","user_id":null,"user_turn_node_id":"turn-r3","assistant_turn_node_id":n)json"
       R"json(ull,"status":"suspended","cancel_requested":false,"result":null,"error":"halted","created_at_ms")json"
       R"json(:3000,"updated_at_ms":3001,"started_at_ms":null,"finished_at_ms":null,"terminal":false}],"blocke)json"
       R"json(d_runs":[{"run_id":"r3","conversation_id":"c-r3","workflow_id":"wf","user_id":null,"user_turn_no)json"
       R"json(de_id":"turn-r3","assistant_turn_node_id":null,"status":"suspended","cancel_requested":false,"re)json"
       R"json(sult":null,"error":"halted","created_at_ms":3000,"updated_at_ms":3001,"started_at_ms":null,"fini)json"
       R"json(shed_at_ms":null,"terminal":false}],"blocked_flow_graph":{"nodes":[{"run_id":"r3","conversation_)json"
       R"json(id":"c-r3","workflow_id":"wf","user_id":null,"user_turn_node_id":"turn-r3","assistant_turn_node_)json"
       R"json(id":null,"status":"suspended","cancel_requested":false,"result":null,"error":"halted","created_a)json"
       R"json(t_ms":3000,"updated_at_ms":3001,"started_at_ms":null,"finished_at_ms":null,"terminal":false}],"e)json"
       R"json(dges":[],"blocked_count":1},"message_queue":{"total":8,"by_status":{"pending":3,"dead-letter":3,)json"
       R"json("claimed":1,"dead_letter":1},"by_inbox":{},"failed":[]},"dead_letters":{"runs":[{"event_type":"w)json"
       R"json(orker.dead-letter","message_id":"m2","conversation_id":"c1","inbox_id":"i1","recipient_id":"work)json"
       R"json(er","sender_id":"runtime","status":"dead-letter","msg_type":"task","seq":2,"conversation_seq":2,)json"
       R"json("claimed_by":null,"retry_count":0,"run_id":"r3","step_id":null,"correlation_id":null,"created_at)json"
       R"json(":101,"available_at":100},{"event_type":"worker.dead-letter","message_id":"m4","conversation_id")json"
       R"json(:"c1","inbox_id":"i1","recipient_id":"worker","sender_id":"runtime","status":"dead-letter","msg_)json"
       R"json(type":"task","seq":4,"conversation_seq":3,"claimed_by":null,"retry_count":0,"run_id":null,"step_)json"
       R"json(id":null,"correlation_id":null,"created_at":103,"available_at":100},{"event_type":"worker.dead-l)json"
       R"json(etter","message_id":"m7","conversation_id":"c2","inbox_id":"i2","recipient_id":"worker","sender_)json"
       R"json(id":"runtime","status":"dead-letter","msg_type":"task","seq":1,"conversation_seq":4,"claimed_by")json"
       R"json(:null,"retry_count":1,"run_id":"r3","step_id":"s7","correlation_id":"k7","created_at":106,"avail)json"
       R"json(able_at":100}],"limit":200},"capabilities":{},"resources":{"scheduler":{"max_active":1,"max_queu)json"
       R"json(e":null,"active":1,"queued":3,"active_by_class":{},"queued_by_class":{},"dead_letter_count":3,"p)json"
       R"json(aused_count":1,"pause_requested_count":0},"runs":{"total_runs":5,"by_status":{"queued":1,"Suspen)json"
       R"json(ded":1,"suspended":1,"running":1,"succeeded":1},"terminal_runs":1},"services":{"total_services":)json"
       R"json(0,"by_health":{}},"storage_usage_bytes":0,"cost_ledger":{"workspace_id":"workflow","event_count")json"
       R"json(:34,"total_amount":9223372036854775807,"by_kind":{"usage":34}},"budget_model":{"token_kind":"tok)json"
       R"json(en","time_kind":"ms","storage_kind":"bytes"},"policy_infra":{"cpu_millicores":null,"memory_mb":n)json"
       R"json(ull},"migration":{"implementation_mode":"native","contract_version":1,"schema_version":1,"parity)json"
       R"json(_mismatch_count":2,"queue_lag":{"pending_count":3,"oldest_pending_age_seconds":50},"replay_lag":)json"
       R"json({"events_behind":0,"mode":"transactional_projection"}}}})json"},
      {"/api/workflow/operator/dashboard?limit=2",
       R"json({"process_table":[{"run_id":"r5","conversation_id":"c-r5","workflow_id":"wf","user_id":null,"use)json"
       R"json(r_turn_node_id":"turn-r5","assistant_turn_node_id":null,"status":"queued","cancel_requested":fal)json"
       R"json(se,"result":null,"error":null,"created_at_ms":5000,"updated_at_ms":5001,"started_at_ms":null,"fi)json"
       R"json(nished_at_ms":null,"terminal":false},{"run_id":"r4","conversation_id":"c-r4","workflow_id":"wf",)json"
       R"json("user_id":null,"user_turn_node_id":"turn-r4","assistant_turn_node_id":null,"status":"Suspended",)json"
       R"json("cancel_requested":false,"result":null,"error":null,"created_at_ms":4000,"updated_at_ms":4001,"s)json"
       R"json(tarted_at_ms":null,"finished_at_ms":null,"terminal":false}],"operator_inbox":[],"blocked_runs":[)json"
       R"json(],"blocked_flow_graph":{"nodes":[],"edges":[],"blocked_count":0},"message_queue":{"total":8,"by_)json"
       R"json(status":{"pending":3,"dead-letter":3,"claimed":1,"dead_letter":1},"by_inbox":{},"failed":[]},"de)json"
       R"json(ad_letters":{"runs":[{"event_type":"worker.dead-letter","message_id":"m2","conversation_id":"c1")json"
       R"json(,"inbox_id":"i1","recipient_id":"worker","sender_id":"runtime","status":"dead-letter","msg_type")json"
       R"json(:"task","seq":2,"conversation_seq":2,"claimed_by":null,"retry_count":0,"run_id":"r3","step_id":n)json"
       R"json(ull,"correlation_id":null,"created_at":101,"available_at":100},{"event_type":"worker.dead-letter)json"
       R"json(","message_id":"m4","conversation_id":"c1","inbox_id":"i1","recipient_id":"worker","sender_id":")json"
       R"json(runtime","status":"dead-letter","msg_type":"task","seq":4,"conversation_seq":3,"claimed_by":null)json"
       R"json(,"retry_count":0,"run_id":null,"step_id":null,"correlation_id":null,"created_at":103,"available_)json"
       R"json(at":100}],"limit":2},"capabilities":{},"resources":{"scheduler":{"max_active":1,"max_queue":null)json"
       R"json(,"active":1,"queued":3,"active_by_class":{},"queued_by_class":{},"dead_letter_count":3,"paused_c)json"
       R"json(ount":1,"pause_requested_count":0},"runs":{"total_runs":5,"by_status":{"queued":1,"Suspended":1,)json"
       R"json("suspended":1,"running":1,"succeeded":1},"terminal_runs":1},"services":{"total_services":0,"by_h)json"
       R"json(ealth":{}},"storage_usage_bytes":0,"cost_ledger":{"workspace_id":"workflow","event_count":2,"tot)json"
       R"json(al_amount":7,"by_kind":{"usage":2}},"budget_model":{"token_kind":"token","time_kind":"ms","stora)json"
       R"json(ge_kind":"bytes"},"policy_infra":{"cpu_millicores":null,"memory_mb":null},"migration":{"implemen)json"
       R"json(tation_mode":"native","contract_version":1,"schema_version":1,"parity_mismatch_count":0,"queue_l)json"
       R"json(ag":{"pending_count":3,"oldest_pending_age_seconds":50},"replay_lag":{"events_behind":0,"mode":")json"
       R"json(transactional_projection"}}}})json"},
      {"/api/workflow/operator/dashboard?limit=0",
       R"json({"process_table":[],"operator_inbox":[],"blocked_runs":[],"blocked_flow_graph":{"nodes":[],"edge)json"
       R"json(s":[],"blocked_count":0},"message_queue":{"total":8,"by_status":{"pending":3,"dead-letter":3,"cl)json"
       R"json(aimed":1,"dead_letter":1},"by_inbox":{},"failed":[]},"dead_letters":{"runs":[],"limit":0},"capab)json"
       R"json(ilities":{},"resources":{"scheduler":{"max_active":1,"max_queue":null,"active":1,"queued":3,"act)json"
       R"json(ive_by_class":{},"queued_by_class":{},"dead_letter_count":3,"paused_count":1,"pause_requested_co)json"
       R"json(unt":0},"runs":{"total_runs":5,"by_status":{"queued":1,"Suspended":1,"suspended":1,"running":1,")json"
       R"json(succeeded":1},"terminal_runs":1},"services":{"total_services":0,"by_health":{}},"storage_usage_b)json"
       R"json(ytes":0,"cost_ledger":{"workspace_id":"workflow","event_count":1,"total_amount":3,"by_kind":{"us)json"
       R"json(age":1}},"budget_model":{"token_kind":"token","time_kind":"ms","storage_kind":"bytes"},"policy_i)json"
       R"json(nfra":{"cpu_millicores":null,"memory_mb":null},"migration":{"implementation_mode":"native","cont)json"
       R"json(ract_version":1,"schema_version":1,"parity_mismatch_count":0,"queue_lag":{"pending_count":3,"old)json"
       R"json(est_pending_age_seconds":50},"replay_lag":{"events_behind":0,"mode":"transactional_projection"}})json"
       R"json(}})json"},
      {"/api/workflow/catalog/ops",
       R"json([{"op":"start","label":"Start","description":"Entry point for workflow execution.","input_schema)json"
       R"json(":{},"output_schema":{"type":"object"},"config_schema":{"type":"object"}},{"op":"llm_call","labe)json"
       R"json(l":"LLM Call","description":"Calls an LLM and returns structured output.","input_schema":{"type")json"
       R"json(:"object","properties":{"prompt":{"type":"string"}},"required":["prompt"]},"output_schema":{"typ)json"
       R"json(e":"object","properties":{"answer":{"type":"string"}},"required":["answer"]},"config_schema":{"t)json"
       R"json(ype":"object","properties":{"model":{"type":"string"},"temperature":{"type":"number"}}}}])json"},
  };
  // Paths answered byte for byte as another path of the table is.
  const std::pair<std::string_view, std::string_view> alike[] = {
      {"/api/workflow/resources?limit=20000", "/api/workflow/resources"},
      {"/api/workflow/budget?limit=-4", "/api/workflow/budget?limit=0"},
      {"/api/workflow/budget/history?limit=abc", "/api/workflow/budget/history"},
      {"/api/workflow/lane/progress?run_id=nobody&conversation_id=c1", "/api/workflow/lane/progress"},
      {"/api/workflow/lane/progress?conversation_id=c%201", "/api/workflow/lane/progress"},
  };
  // Finds the expected text of a path, first through the table of equal answers and then in the
  // table of answers. The return type is written out because the two returns differ in type. The
  // text it points to is a string literal, so the view stays valid after the call.
  const auto answer_of = [&](std::string_view path) -> std::optional<std::string_view> {
    for (const auto& [same, as] : alike) {
      // Changes the local copy of the path, not the caller's. The loop goes on after a match, but
      // no target in the table is itself listed as a source, so a path is replaced once at most.
      if (path == same) path = as;
    }
    for (const auto& [answered, answer] : answers) {
      if (path == answered) return answer;
    }
    // No text is known for the path. An empty result keeps this apart from an answer that is
    // really empty, and the caller turns it into a failure that names the path.
    return std::nullopt;
  };
  // With 26 answers and 5 equal paths there must be 31 paths. The loop below proves that each path
  // has an answer; the equal sizes add that, as long as no path is listed twice, no answer is left
  // without a path that asks for it.
  ASSERT_EQ(std::size(answers) + std::size(alike), paths.size());
  for (const std::string& path : paths) {
    const std::optional<std::string_view> answer = answer_of(path);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(answer.has_value()) << path;
    // The raw text is compared, not the parsed tree, so number spelling, escapes and member order
    // count too: -0.0 and 1.0 must keep their form. Amounts stop at the ends of the 64-bit range:
    // event 26 adds -1 to the smallest value and stays there, event 27 adds the largest value to
    // itself and stays there, and the ledger total over all 34 rows is held at
    // 9223372036854775807.
    EXPECT_EQ(body(store(), path), *answer) << path;
  }
}

// Runs each test above once per backend, with the backend in the test's name. The expected texts
// are shared, so a difference in how SQLite and PostgreSQL order rows or read JSON shows up as a
// failure of one of the two. Without this the TEST_P bodies would not run at all.
INSTANTIATE_TEST_SUITE_P(Backends, OperationalViewsTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace operational_views_test
}  // namespace marnivole
