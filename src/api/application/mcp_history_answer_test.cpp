// The MCP tools that answer a run's history, on each store: the answer
// streamed as the frame takes it (mcp_call_answer, its pieces joined) is,
// byte for byte, the answer the call gathered whole (execute_call, then
// mcp_effect_answer), whatever the stored values; a run of more than a
// piece's worth of events comes in several pieces, under a share no larger
// than the HTTP route's own stream holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/application/route_families_service_testing.h"
#include "api/budget/memory_budget.h"
#include "api/mcp/mcp_tool_table.h"
#include "api/server/mcp_endpoint.h"
#include "json/json_reader.h"
#include "runtime/recorded_transition_testing.h"

namespace marnivole {
namespace mcp_history_answer_test {

constexpr std::string_view kId = R"({"k":[1,"x"]})";

// A body as the frame takes it: the producer called until it ends (the
// budget always has room here, so no call waits); the pieces it made and the
// most its share held after a call.
struct Taken {
  std::string body;
  int pieces = 0;
  std::size_t most_held = 0;
};

Taken take(std::string body, BodyProducer producer, const MemoryShare& share) {
  Taken taken{.body = std::move(body), .pieces = 0, .most_held = 0};
  while (producer) {
    std::string piece;
    auto more = producer(piece);
    taken.most_held = std::max(taken.most_held, share.held());
    if (!more) {
      ADD_FAILURE() << "failed after " << taken.body.size() << " bytes: " << more.error().body;
      break;
    }
    taken.pieces += piece.empty() ? 0 : 1;
    taken.body += piece;
    if (!*more) break;
  }
  return taken;
}

class McpHistoryAnswerTest : public ::testing::TestWithParam<DatabaseBackend> {
 protected:
  void SetUp() override {
    service_ = testing::open_route_families_service(GetParam(), dir_, schema_);
    ASSERT_NE(service_, nullptr);
  }

  DatabaseStore& store() { return service_->store(); }

  void create_run(const std::string& run_id) {
    auto created = store().run(store_op::CreateServerRun{ServerRunCreate{run_id, "c1", "w1", std::nullopt, "turn", "queued"}});
    ASSERT_TRUE(created.has_value()) << created.error().display();
  }
  void append(const std::string& run_id, std::string type, std::string payload) {
    auto appended = store().run(store_op::AppendServerRunEvent{run_id, std::move(type), std::move(payload)});
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }
  // An event row written behind the store (one it would refuse), its
  // values given as SQL.
  void insert_event(const std::string& values) {
    const std::string insert = "(run_id,event_type,payload_json,created_at_ms) VALUES (" + values + ")";
    if (schema_) {
      pg_testing::must(schema_->admin(), "INSERT INTO " + schema_->table("server_run_events") + insert);
      return;
    }
    auto conn = configured_connection(dir_->file("meta.sqlite"));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    ASSERT_TRUE((*conn)->execute_batch(("INSERT INTO server_run_events" + insert).c_str())) << values;
  }
  std::int64_t apply(RecordedRuntimeTransition t) {
    auto applied = store().run(store_op::ApplyRecordedRuntimeTransition{std::move(t), false});
    EXPECT_TRUE(applied.has_value()) << applied.error().display();
    return applied ? applied->event_seq : 0;
  }
  // A run started with `state` and suspended at (plan, tok-1) after step 1.
  void suspended_run(const std::string& run_id, std::string_view state) {
    create_run(run_id);
    RecordedRuntimeTransition start = testing::recorded_transition(RecordedTransitionKind::kStart, "s-" + run_id);
    start.run_id = run_id;
    start.user_turn_node_id = "turn";
    start.initial_state = parse_json(state).value().as_object();
    start.frontier = RuntimeFrontier{};
    start.frontier->pending.push_back(testing::frontier_token("plan", "tok-1"));
    RecordedRuntimeTransition suspend =
        testing::recorded_transition(RecordedTransitionKind::kSuspend, "p-" + run_id, apply(std::move(start)), 1);
    suspend.run_id = run_id;
    suspend.node_id = "plan";
    suspend.token_id = "tok-1";
    suspend.wait_reason = "approval";
    suspend.frontier = RuntimeFrontier{};
    suspend.frontier->suspended.push_back(testing::frontier_token("plan", "tok-1"));
    apply(std::move(suspend));
  }

  ApiEffectRequest tool_request(std::string_view tool, std::string_view arguments) {
    auto request = mcp_tool_request(tool, parse_json(arguments).value().as_object(), JsonValue(JsonObject()));
    EXPECT_TRUE(request.has_value()) << tool;
    return request ? std::move(*request) : ApiEffectRequest{};
  }
  // Today's answer: the call's body gathered whole, read and written again.
  std::string gathered(const ApiEffectRequest& request) {
    return mcp_effect_answer(kId, execute_call(*service_, request)).body;
  }
  // The answer streamed, under a share of a budget with room.
  Taken streamed(ApiEffectRequest request) {
    auto share = request_share(budget_);
    request.memory = share;
    HttpAnswer answer = mcp_call_answer(*service_, std::string(kId), std::move(request));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "application/json");
    return take(answer.body_text(), std::move(answer.body_producer), *share);
  }
  // The tool's route over HTTP: its body as the frame streams it.
  Taken http_route(ApiEffectRequest request) {
    auto share = request_share(budget_);
    request.memory = share;
    ApiEffectResponse effect = execute_call_produced(*service_, std::move(request));
    return take(std::move(effect.body), std::move(effect.body_producer), *share);
  }

  std::shared_ptr<MemoryBudget> budget_ = std::make_shared<MemoryBudget>(std::size_t{1} << 30);
  std::optional<pg_testing::TestSchema> schema_;
  std::optional<testing::TempDir> dir_;
  std::shared_ptr<RouteFamiliesService> service_;
};

// Values that reading and writing again changes or keeps (doubles the
// reader reads as a neighbour, huge integers, exponents, -0.0, escapes, empty
// containers; U+0000 only in an event, as PostgreSQL holds no state with
// it), a payload that is not JSON and, on SQLite, an event type that is not
// UTF-8 (kept from before the door refused such bytes).
TEST_P(McpHistoryAnswerTest, EveryHistoryToolStreamsTodaysAnswer) {
  constexpr std::string_view kValues =
      R"({"f":5.409760742964738e124,"g":0.9185810067829513,"big":123456789012345678901234567890,)"
      R"("tiny":5e-324,"neg0":-0.0,"min":-9223372036854775808,"whole":[1.0,100.0,1e16,1E2,0.5e-3],)"
      R"("s":"q\"b\\n\n\u00e9\ud83d\ude00\u2028","o":{},"a":[],"nested":{"x":[{"y":[]}]}})";
  std::string state(kValues);
  state.insert(1, R"("_rt_node_ops":{"plan":"ask"},)");
  suspended_run("odd", state);
  append("odd", "step", std::string(kValues));
  append("odd", "list", R"([0.9185810067829513,-0.0,{},"\u0000"])");
  insert_event("'odd','raw','not json',7");
  if (GetParam() == DatabaseBackend::kSqlite) insert_event("'odd',CAST(X'74FF6563' AS TEXT),'1.5',8");
  create_run("started");
  append("started", "run.created", "{}");
  create_run("empty");
  // Nested as deep as the reader reads, and as deep again within the page:
  // the gathered answer was null, and so is the streamed one.
  create_run("deep");
  append("deep", "step", std::string(kJsonMaxDepth - 1, '[') + std::string(kJsonMaxDepth - 1, ']'));

  const struct {
    std::string_view tool;
    std::string_view arguments;
  } cases[] = {
      {"workflow.run_events", R"({"run_id":"odd"})"},
      {"workflow.run_events", R"({"run_id":"odd","after_seq":2,"limit":2})"},
      {"workflow.scheduler_timeline", R"({"run_id":"odd"})"},
      {"workflow.scheduler_timeline", R"({"run_id":"odd","limit":2})"},
      {"workflow.run_checkpoint_get", R"({"run_id":"odd","step_seq":1})"},
      {"workflow.run_replay", R"({"run_id":"odd","target_step_seq":1})"},
      {"workflow.run_resume_contract", R"({"run_id":"odd"})"},
      {"workflow.run_events", R"({"run_id":"empty"})"},
      {"workflow.run_events", R"({"run_id":"deep"})"},
      // The error envelopes: a route's refusal before its body (an unknown
      // run), a producer's failure (no such checkpoint; a run that is not
      // suspended), a run the timeline does not list.
      {"workflow.run_events", R"({"run_id":"missing"})"},
      {"workflow.run_checkpoint_get", R"({"run_id":"odd","step_seq":99})"},
      {"workflow.run_replay", R"({"run_id":"missing","target_step_seq":1})"},
      {"workflow.run_resume_contract", R"({"run_id":"started"})"},
      {"workflow.scheduler_timeline", R"({"run_id":"missing"})"},
  };
  for (const auto& c : cases) {
    const ApiEffectRequest request = tool_request(c.tool, c.arguments);
    const std::string today = gathered(request);
    EXPECT_EQ(streamed(request).body, today) << c.tool << " " << c.arguments;
  }
  // The route's own text is not today's: reading it again changes numbers.
  const ApiEffectRequest events = tool_request("workflow.run_events", R"({"run_id":"odd"})");
  EXPECT_EQ(gathered(events).find(http_route(events).body), std::string::npos);
  EXPECT_EQ(gathered(tool_request("workflow.run_events", R"({"run_id":"deep"})")),
            R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"result":null})");
}

// More than a piece's worth of events: several pieces, today's bytes, and
// never more of the budget held than the route's HTTP stream holds (but for
// the envelope's bytes). A payload
// nested too deep for the reader, once the answer has begun, is the one
// difference: the streamed answer carries it.
TEST_P(McpHistoryAnswerTest, ALargeHistoryComesInPiecesUnderTheStreamsShare) {
  create_run("big");
  for (int i = 0; i < 6; ++i) {
    append("big", "step", R"({"f":5.409760742964738e124,"pad":")" + std::string(400000, 'p') + R"("})");
  }
  for (const auto& [tool, arguments] :
       {std::pair{"workflow.run_events", R"({"run_id":"big"})"},
        std::pair{"workflow.scheduler_timeline", R"({"run_id":"big"})"}}) {
    const ApiEffectRequest request = tool_request(tool, arguments);
    const Taken answer = streamed(request);
    EXPECT_GT(answer.pieces, 1) << tool;
    EXPECT_EQ(answer.body, gathered(request)) << tool;
    const Taken route = http_route(request);
    EXPECT_GT(route.most_held, 0u) << tool;
    // The piece the reader hands on carries the envelope's few bytes too.
    EXPECT_LE(answer.most_held, route.most_held + 256) << tool;
  }

  append("big", "step", std::string(kJsonMaxDepth - 1, '[') + std::string(kJsonMaxDepth - 1, ']'));
  const ApiEffectRequest request = tool_request("workflow.run_events", R"({"run_id":"big"})");
  EXPECT_EQ(gathered(request), R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"result":null})");
  const std::string body = streamed(request).body;
  EXPECT_TRUE(body.starts_with(R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"result":{"run_id":"big","events":[)"));
  EXPECT_NE(body.find(R"("payload":)" + std::string(kJsonMaxDepth - 1, '[')), std::string::npos);
  EXPECT_TRUE(body.ends_with("]}}"));
}

// Every answer of "tools/call" refuses in its envelope when the frame
// refuses it (busy_effect), streamed or not.
TEST_P(McpHistoryAnswerTest, TheFramesRefusalIsAJsonRpcError) {
  create_run("r1");
  const std::string busy =
      R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"error":{"code":-32000,"message":"Native application service error",)"
      R"("data":{"code":"MARNIVOLE_SERVER_BUSY","message":"the server's memory budget for reading run history is )"
      R"(taken; retry later"}}})";
  for (const char* arguments : {R"({"run_id":"r1"})", R"({"run_id":"missing"})"}) {
    ApiEffectRequest request = tool_request("workflow.run_events", arguments);
    request.memory = request_share(budget_);
    const HttpAnswer answer = mcp_call_answer(*service_, std::string(kId), std::move(request));
    ASSERT_TRUE(answer.refusal) << arguments;
    const HttpAnswer refused = answer.refusal(busy_effect());
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, busy) << arguments;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, McpHistoryAnswerTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace mcp_history_answer_test
}  // namespace marnivole
