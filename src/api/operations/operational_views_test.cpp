#include "api/operations/operational_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {
namespace operational_views_test {

JsonValue view(std::string_view path, const OperationalLists& lists) {
  const std::string_view matched = path.substr(0, path.find('?'));
  ApiEffectRequest request;
  request.method = "GET";
  request.path = std::string(path);
  const ApiEffectResponse answer = operational_effect(request, matched, lists, 1000);
  EXPECT_EQ(answer.status, 200);
  auto parsed = parse_json(answer.body);
  EXPECT_TRUE(parsed.has_value()) << answer.body;
  return parsed ? std::move(*parsed) : JsonValue();
}

ServerRunEvent event(std::string run_id, std::int64_t seq, std::string type, std::string payload = "{}") {
  ServerRunEvent e;
  e.run_id = std::move(run_id);
  e.seq = seq;
  e.event_type = std::move(type);
  e.payload_json = std::move(payload);
  e.created_at_ms = seq * 10;
  return e;
}

// Two runs, newest first: r2 (suspended) then r1; r2's events come first.
OperationalLists fixture() {
  OperationalLists lists;
  ServerRun r2;
  r2.run_id = "r2";
  r2.status = "suspended";
  ServerRun r1;
  r1.run_id = "r1";
  r1.status = "running";
  lists.runs = {r2, r1};
  auto lane = [](std::string id, std::string status, std::string conversation, std::optional<std::string> run) {
    ProjectedLaneMessage message;
    message.message_id = std::move(id);
    message.status = std::move(status);
    message.conversation_id = std::move(conversation);
    message.run_id = std::move(run);
    return message;
  };
  lists.lanes = {lane("m1", "pending", "c1", "r1"), lane("m2", "dead-letter", "c1", "r2"),
                 lane("m3", "claimed", "c2", "r1"), lane("m4", "dead-letter", "c1", std::nullopt)};
  lists.events = {event("r2", 1, "workflow.usage.v1", R"({"usage":{"total_tokens":7},"effect_id":"e1"})"),
                  event("r2", 2, "step"),
                  event("r1", 1, "workflow.usage.v1", R"({"usage":{"input_tokens":2,"output_tokens":3.5}})"),
                  event("r1", 2, "workflow.usage.v1", "not json"),
                  event("r1", 3, "workflow.usage.v1", R"({"usage":{"input_tokens":4,"output_tokens":5}})")};
  return lists;
}

std::string ids(const JsonValue& items, std::string_view key) {
  std::string out;
  for (const JsonValue& item : items.as_array()) out += compact_json(*item.find(key)) + " ";
  return out;
}

TEST(OperationalViewsTest, CatalogueGoldenWhateverTheLists) {
  const std::string golden =
      R"([{"op":"start","label":"Start","description":"Entry point for workflow execution.","input_schema":{},)"
      R"("output_schema":{"type":"object"},"config_schema":{"type":"object"}},)"
      R"({"op":"llm_call","label":"LLM Call","description":"Calls an LLM and returns structured output.",)"
      R"("input_schema":{"type":"object","properties":{"prompt":{"type":"string"}},"required":["prompt"]},)"
      R"("output_schema":{"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"]},)"
      R"("config_schema":{"type":"object","properties":{"model":{"type":"string"},"temperature":{"type":"number"}}}}])";
  EXPECT_EQ(compact_json(operation_catalogue()), golden);
  EXPECT_EQ(compact_json(view("/api/workflow/catalog/ops?limit=0", fixture())), golden);
  EXPECT_EQ(compact_json(view("/api/workflow/catalog/ops", OperationalLists())), golden);
}

TEST(OperationalViewsTest, UsageRows) {
  const JsonArray rows = usage_history(fixture().events);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(compact_json(rows[0]),
            R"({"workspace_id":"workflow","kind":"usage","amount":7,"source":"e1","run_id":"r2","event_seq":1,)"
            R"("created_at_ms":10,"usage":{"total_tokens":7}})");
  EXPECT_EQ(compact_json(*rows[1].find("amount")), "2");  // a non-integer count adds 0
  EXPECT_EQ(compact_json(rows[2]),
            R"({"workspace_id":"workflow","kind":"usage","amount":0,"source":null,"run_id":"r1","event_seq":2,)"
            R"("created_at_ms":20,"usage":null})");
  EXPECT_EQ(compact_json(*rows[3].find("amount")), "9");
}

TEST(OperationalViewsTest, CostFiguresCoverTheKeptUsageRows) {
  struct Case {
    std::string_view query;
    std::string ledger;
    std::string history_seqs;
  };
  const Case cases[] = {
      {"", R"({"workspace_id":"workflow","event_count":4,"total_amount":18,"by_kind":{"usage":4}})", "1 1 2 3 "},
      {"?limit=2", R"({"workspace_id":"workflow","event_count":2,"total_amount":9,"by_kind":{"usage":2}})", "2 3 "},
      {"?limit=0", R"({"workspace_id":"workflow","event_count":1,"total_amount":9,"by_kind":{"usage":1}})", "3 "},
      {"?limit=-4", R"({"workspace_id":"workflow","event_count":1,"total_amount":9,"by_kind":{"usage":1}})", "3 "},
      {"?limit=abc", R"({"workspace_id":"workflow","event_count":4,"total_amount":18,"by_kind":{"usage":4}})",
       "1 1 2 3 "},
  };
  for (const Case& c : cases) {
    const std::string query(c.query);
    const JsonValue budget = view("/api/workflow/budget" + query, fixture());
    EXPECT_EQ(compact_json(*budget.find("cost_ledger")), c.ledger) << query;
    EXPECT_EQ(compact_json(*budget.find("budget_model")), R"({"token_kind":"token","time_kind":"ms","storage_kind":"bytes"})");
    const JsonValue history = view("/api/workflow/budget/history" + query, fixture());
    EXPECT_EQ(compact_json(*history.find("cost_ledger")), c.ledger) << query;
    EXPECT_EQ(ids(*history.find("events"), "event_seq"), c.history_seqs) << query;
    const JsonValue resources = view("/api/workflow/resources" + query, fixture());
    EXPECT_EQ(compact_json(*resources.find("cost_ledger")), c.ledger) << query;
  }
}

TEST(OperationalViewsTest, DeadLettersAndTheirLimit) {
  EXPECT_EQ(ids(*view("/api/workflow/dead-letters", fixture()).find("runs"), "message_id"), R"("m2" "m4" )");
  EXPECT_EQ(ids(*view("/api/workflow/dead-letters?limit=1", fixture()).find("runs"), "message_id"), R"("m2" )");
  EXPECT_EQ(compact_json(view("/api/workflow/dead-letters?limit=0", fixture())), R"({"runs":[],"limit":0})");
  EXPECT_EQ(compact_json(*view("/api/workflow/dead-letters?limit=20000", fixture()).find("limit")), "10000");
}

TEST(OperationalViewsTest, LaneProgressSelections) {
  struct Case {
    std::string_view query;
    std::string items;  // seq of events, message_id of lane rows
    std::int64_t total;
  };
  const Case cases[] = {
      {"", "", 0},
      {"?conversation_id=c1", R"("m1" "m2" "m4" )", 3},
      {"?run_id=r1", "1 2 3 ", 3},
      {"?run_id=r2&conversation_id=c1", R"(1 2 "m2" )", 3},
      {"?run_id=r2&conversation_id=c1&limit=2", "1 2 ", 2},
      {"?run_id=r1&conversation_id=c1&limit=0", "", 0},
      {"?run_id=nobody", "", 0},
      {"?conversation_id=c%201", "", 0},
  };
  for (const Case& c : cases) {
    const JsonValue answer = view("/api/workflow/lane/progress" + std::string(c.query), fixture());
    std::string items;
    for (const JsonValue& item : answer.find("items")->as_array()) {
      const JsonValue* id = item.find("message_id");
      items += compact_json(id != nullptr ? *id : *item.find("seq")) + " ";
    }
    EXPECT_EQ(items, c.items) << c.query;
    EXPECT_EQ(answer.find("total")->get_i64(), c.total) << c.query;
  }
  // The run's events are run event views.
  const JsonValue answer = view("/api/workflow/lane/progress?run_id=r2&limit=1", fixture());
  EXPECT_EQ(compact_json(answer), R"({"total":1,"items":[{"seq":1,"run_id":"r2","event_type":"workflow.usage.v1",)"
                                  R"("payload":{"usage":{"total_tokens":7},"effect_id":"e1"},"created_at_ms":10}]})");
}

TEST(OperationalViewsTest, TimelineKeepsTheLastEvents) {
  auto seqs = [](const JsonValue& answer) {
    std::string out;
    for (const JsonValue& e : answer.find("events")->as_array()) {
      out += e.find("run_id")->as_string() + std::to_string(*e.find("seq")->get_i64()) + " ";
    }
    return compact_json(*answer.find("run_id")) + " " + out;
  };
  EXPECT_EQ(seqs(view("/api/workflow/scheduler/timeline", fixture())), "null r21 r22 r11 r12 r13 ");
  EXPECT_EQ(seqs(view("/api/workflow/scheduler/timeline?limit=2", fixture())), "null r12 r13 ");
  EXPECT_EQ(seqs(view("/api/workflow/scheduler/timeline?run_id=r2&limit=1", fixture())), "\"r2\" r22 ");
  EXPECT_EQ(seqs(view("/api/workflow/scheduler/timeline?run_id=x", fixture())), "\"x\" ");
  EXPECT_EQ(seqs(view("/api/workflow/scheduler/timeline?limit=0", fixture())), "null ");
}

TEST(OperationalViewsTest, Dashboard) {
  const JsonValue answer = view("/api/workflow/operator/dashboard", fixture());
  std::string keys;
  for (const JsonMember& member : answer.as_object()) keys += member.key + " ";
  EXPECT_EQ(keys,
            "process_table operator_inbox blocked_runs blocked_flow_graph message_queue dead_letters capabilities "
            "resources ");
  EXPECT_EQ(ids(*answer.find("process_table"), "run_id"), R"("r2" "r1" )");
  EXPECT_EQ(ids(*answer.find("blocked_runs"), "run_id"), R"("r2" )");
  EXPECT_EQ(*answer.find("operator_inbox"), *answer.find("blocked_runs"));
  EXPECT_EQ(compact_json(*answer.find("blocked_flow_graph")->find("blocked_count")), "1");
  EXPECT_EQ(compact_json(*answer.find("message_queue")),
            R"({"total":4,"by_status":{"pending":1,"dead-letter":2,"claimed":1},"by_inbox":{},"failed":[]})");
  EXPECT_EQ(compact_json(*answer.find("capabilities")), "{}");
  EXPECT_EQ(*answer.find("resources"), view("/api/workflow/resources", fixture()));

  const JsonValue empty = view("/api/workflow/operator/dashboard?limit=0", fixture());
  EXPECT_EQ(compact_json(*empty.find("process_table")), "[]");
  EXPECT_EQ(compact_json(*empty.find("blocked_flow_graph")), R"({"nodes":[],"edges":[],"blocked_count":0})");
  EXPECT_EQ(compact_json(*empty.find("dead_letters")), R"({"runs":[],"limit":0})");
}

}  // namespace operational_views_test
}  // namespace marnivole
