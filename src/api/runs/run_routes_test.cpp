// The run routes through the application service's dispatcher, on a SQLite
// file and on a PostgreSQL schema of their own, with runs made through the
// store operations.
#include "api/runs/run_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/application/route_families_service_testing.h"
#include "api/budget/memory_budget.h"
#include "api/routes/router.h"
#include "api/runs/run_event_batches.h"
#include "api/runs/run_step_history_effect.h"
#include "api/runs/run_step_history_effect_testing.h"
#include "api/runs/run_views.h"
#include "api/server/http_message.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "runtime/recorded_transition_testing.h"
#include "store-postgres/core/test_support.h"
#include "store-sqlite/core/test_support.h"
#include "store/recording_store_testing.h"
#include "store/store_testing.h"
#include "workflow/runs/run_step_history_testing.h"

namespace marnivole {
namespace run_routes_test {

class RunRoutesTest : public ::testing::TestWithParam<DatabaseBackend> {
 protected:
  void SetUp() override {
    service_ = testing::open_route_families_service(GetParam(), dir_, schema_);
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    service_.reset();
    dir_.reset();
    schema_.reset();
  }

  DatabaseStore& store() { return service_->store(); }

  ApiEffectResponse call(std::string method, std::string path, std::string body = "") {
    return execute_call(*service_, ApiEffectRequest{.method = std::move(method), .path = std::move(path),
                                              .body = std::move(body), .principal = JsonValue(JsonObject())});
  }
  JsonValue json_of(const ApiEffectResponse& answer) {
    auto value = parse_json(answer.body);
    EXPECT_TRUE(value.has_value()) << answer.body;
    return value ? std::move(*value) : JsonValue();
  }
  std::string error_code(const ApiEffectResponse& answer) {
    const JsonValue value = json_of(answer);
    const JsonValue* code = value.find("code");
    return code != nullptr && code->is_string() ? code->as_string() : std::string();
  }

  void create_run(const std::string& run_id) {
    ServerRunCreate run{run_id, "c1", "w1", std::nullopt, "turn", "queued"};
    auto created = store().run(store_op::CreateServerRun{run});
    ASSERT_TRUE(created.has_value()) << created.error().display();
  }
  ServerRunEvent append(const std::string& run_id, std::string type, std::string payload) {
    auto event = store().run(store_op::AppendServerRunEvent{run_id, std::move(type), std::move(payload)});
    EXPECT_TRUE(event.has_value()) << event.error().display();
    return event ? *event : ServerRunEvent{};
  }
  RecordedRuntimeTransition transition(const std::string& run_id, RecordedTransitionKind kind, std::string id,
                                       std::int64_t expected, std::int64_t step) {
    RecordedRuntimeTransition t = testing::recorded_transition(kind, std::move(id), expected, step);
    t.run_id = run_id;
    return t;
  }
  RecordedTransitionResult apply(const RecordedRuntimeTransition& t) {
    auto applied = store().run(store_op::ApplyRecordedRuntimeTransition{t, false});
    EXPECT_TRUE(applied.has_value()) << applied.error().display();
    return applied ? *applied : RecordedTransitionResult{};
  }
  // A started run: token tok-1 pending at "plan".
  RecordedTransitionResult start(const std::string& run_id) {
    RecordedRuntimeTransition t = transition(run_id, RecordedTransitionKind::kStart, "t-start-" + run_id, 0, 0);
    t.user_turn_node_id = "turn";
    t.initial_state = parse_json(R"({"question":"hi","_rt_node_ops":{"plan":"ask"}})").value().as_object();
    t.frontier = RuntimeFrontier{};
    t.frontier->pending.push_back(RuntimeFrontierToken{"plan", 0, "tok-1", std::nullopt});
    return apply(t);
  }
  // A run suspended at (plan, tok-1) after step 1.
  RecordedTransitionResult suspend(const std::string& run_id) {
    const RecordedTransitionResult started = start(run_id);
    RecordedRuntimeTransition t =
        transition(run_id, RecordedTransitionKind::kSuspend, "t-suspend-" + run_id, started.event_seq, 1);
    t.node_id = "plan";
    t.token_id = "tok-1";
    t.wait_reason = "approval";
    t.frontier = RuntimeFrontier{};
    t.frontier->suspended.push_back(RuntimeFrontierToken{"plan", 0, "tok-1", std::nullopt});
    return apply(t);
  }

  // A recorded step whose state pads its payload to about `bytes`.
  void append_step(int step, std::size_t bytes) {
    const std::string tid = "\"t" + std::to_string(step) + "\"";
    const std::string state = "{\"pad\":\"" + std::string(bytes, 'p') + "\"}";
    const std::string seq = std::to_string(step);
    append("r1", std::string(step_history_testing::kType),
           step_history_testing::payload_text({.transition_id = tid.c_str(), .step = seq.c_str(), .state = state.c_str()}));
  }
  ApiEffectResponse get_with(const std::string& path, std::shared_ptr<MemoryShare> share = nullptr) {
    return execute_call(*service_, ApiEffectRequest{.method = "GET", .path = path, .body = "",
                                                    .principal = JsonValue(JsonObject()), .memory = std::move(share)});
  }
  // The route's effect as the frame takes it: its producer called until it
  // ends, each call counted; a call that makes nothing while its share is
  // wanted is a wait (`waits`), which `grant` ends.
  struct Produced {
    std::uint16_t status = 0;
    std::string body;
    int waits = 0;
    // Per call: the size of its piece, the memory it holds, what the share
    // held after the call (before the frame took the piece).
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> capacities;
    std::vector<std::size_t> held;
  };
  static bool piece_empty(const Produced& produced) { return produced.pieces.back() == 0; }
  Produced produce(const std::string& path, const std::shared_ptr<MemoryShare>& share,
                   const std::function<void()>& grant = {}) {
    const RouteLookup lookup = call_router().find_call("GET", target_path(path));
    EXPECT_EQ(lookup.outcome, RouteLookup::Outcome::kFound) << path;
    ApiEffectResponse effect = service_->execute(
        lookup.match,
        ApiEffectRequest{.method = "GET", .path = path, .body = "", .principal = JsonValue(JsonObject()), .memory = share});
    Produced produced{
        .status = effect.status, .body = effect.body, .waits = 0, .pieces = {}, .capacities = {}, .held = {}};
    if (!effect.body_producer) return produced;
    for (bool begun = false;; begun = begun || !piece_empty(produced)) {
      std::string piece;
      auto more = effect.body_producer(piece);
      produced.pieces.push_back(piece.size());
      produced.capacities.push_back(text_memory(piece));
      if (share) {
        produced.held.push_back(share->held());
        // As the frame takes the piece, writes it and lets it go (a whole
        // answer, or a failure before the body began: what the reader held
        // with it too).
        share->hand_to_writer(text_memory(piece));
        if (!begun && (!more || !*more)) share->keep(0);
        share->keep_writing(0);
      }
      if (!more) {
        produced.status = more.error().status;
        produced.body = more.error().body;
        return produced;
      }
      produced.body += piece;
      if (!*more) return produced;
      if (piece.empty() && share->wanted() != 0) {
        ++produced.waits;
        if (!grant) return produced;
        grant();
      }
    }
  }

  // The share a view's reader asks for before its first read: the budget
  // has no room for it, so it asks, and waits.
  std::size_t asked_share(const std::string& view) {
    auto budget = std::make_shared<MemoryBudget>(1);
    auto other = request_share(budget);
    EXPECT_TRUE(other->hold(1));
    auto share = request_share(budget);
    EXPECT_EQ(produce(view, share).waits, 1) << view;
    return share->wanted();
  }

  std::shared_ptr<RouteFamiliesService> service_;
  std::optional<testing::TempDir> dir_;
  std::optional<pg_testing::TestSchema> schema_;
};

// The family's contract, past what the route table routes: every method and
// tail on a missing run answers 404.
TEST_P(RunRoutesTest, AMissingRunIsNotFoundForEveryMethodAndTail) {
  create_run("other");
  using Tail = std::vector<std::string>;
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    for (const Tail& tail : {Tail{}, Tail{"events"}, Tail{"events", "poll"}, Tail{"cancel"}, Tail{"resume"},
                             Tail{"resume-contract"}, Tail{"steps"}, Tail{"checkpoints", "x"}, Tail{"evidence"},
                             Tail{"lineage"}, Tail{""}}) {
      const ApiEffectResponse answer = run_route_effect(
          store(),
          ApiEffectRequest{.method = method, .path = "/api/runs/missing", .body = "{}", .principal = JsonValue(JsonObject())},
          RunRoute{.run_id = "missing", .tail = tail});
      EXPECT_EQ(answer.status, 404) << method << " " << tail.size();
      EXPECT_EQ(answer.body, R"({"code":"MARNIVOLE_RUN_NOT_FOUND","message":"Unknown run_id: missing"})")
          << method << " " << tail.size();
    }
  }
  // Through the service, a routed one.
  EXPECT_EQ(call("POST", "/api/workflow/runs/missing/cancel").status, 404);
}

TEST_P(RunRoutesTest, ShapesThatNoRouteServesAnswer501) {
  create_run("r1");
  struct Case {
    const char* method;
    const char* path;
  };
  for (const Case& c : {Case{"GET", "/api/runs/"}, Case{"GET", "/api/workflow/runs/"}, Case{"GET", "/api/runs//events"},
                        Case{"GET", "/api/workflow/runs"}, Case{"GET", "/api/runs/r1/"},
                        Case{"GET", "/api/runs/r1/evidence"}, Case{"GET", "/api/workflow/runs/r1/lineage"},
                        Case{"DELETE", "/api/runs/r1"}, Case{"POST", "/api/runs/r1"}, Case{"GET", "/api/runs/r1/cancel"},
                        Case{"GET", "/api/runs/r1/resume"}, Case{"POST", "/api/runs/r1/steps"},
                        Case{"POST", "/api/runs/r1/events"}, Case{"GET", "/api/runs/r1/events/poll/x"},
                        Case{"GET", "/api/runs/r1/Events"}, Case{"get", "/api/runs/r1"}}) {
    const ApiEffectResponse answer = call(c.method, c.path);
    EXPECT_EQ(answer.status, 501) << c.method << " " << c.path;
    EXPECT_EQ(error_code(answer), "MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER") << c.method << " " << c.path;
  }
}

TEST_P(RunRoutesTest, RunViewUnderBothPrefixes) {
  create_run("r1");
  const ApiEffectResponse plain = call("GET", "/api/runs/r1");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, "application/json");
  const auto stored = store().run(store_op::GetServerRun{"r1"});
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(plain.body, compact_json(server_run_value(**stored)));
  const JsonValue view = json_of(plain);
  EXPECT_EQ(view.find("status")->as_string(), "queued");
  EXPECT_FALSE(view.find("terminal")->as_bool());
  EXPECT_EQ(call("GET", "/api/workflow/runs/r1").body, plain.body);
  EXPECT_EQ(call("GET", "/api/runs/r1?verbose=1").body, plain.body);
}

TEST_P(RunRoutesTest, PollPagesAndTheirLimits) {
  create_run("r1");
  create_run("r2");
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < 5; ++i) {
    seqs.push_back(append("r1", "run.step", "{\"i\":" + std::to_string(i) + "}").seq);
    append("r2", "run.step", "{}");
  }
  auto page_seqs = [&](const std::string& query) {
    const ApiEffectResponse answer = call("GET", "/api/runs/r1/events/poll" + query);
    EXPECT_EQ(answer.status, 200) << query;
    const JsonValue page = json_of(answer);
    EXPECT_EQ(page.find("run_id")->as_string(), "r1");
    std::vector<std::int64_t> out;
    for (const JsonValue& event : page.find("events")->as_array()) out.push_back(*event.find("seq")->get_i64());
    return out;
  };
  EXPECT_EQ(page_seqs(""), seqs);
  EXPECT_EQ(page_seqs("?limit=2"), (std::vector<std::int64_t>{seqs[0], seqs[1]}));
  EXPECT_EQ(page_seqs("?limit=2&after_seq=" + std::to_string(seqs[1])), (std::vector<std::int64_t>{seqs[2], seqs[3]}));
  EXPECT_EQ(page_seqs("?limit=0"), (std::vector<std::int64_t>{seqs[0]}));
  EXPECT_EQ(page_seqs("?limit=-3"), (std::vector<std::int64_t>{seqs[0]}));
  EXPECT_EQ(page_seqs("?limit=x"), seqs);
  EXPECT_EQ(page_seqs("?after_seq=x"), seqs);
  EXPECT_EQ(page_seqs("?after_seq=-9223372036854775808"), seqs);
  EXPECT_EQ(page_seqs("?after_seq=9223372036854775807"), std::vector<std::int64_t>{});
  const JsonValue page = json_of(call("GET", "/api/workflow/runs/r1/events/poll?limit=1"));
  EXPECT_EQ(compact_json(page.find("events")->as_array()[0]),
            R"({"seq":)" + std::to_string(seqs[0]) + R"(,"run_id":"r1","event_type":"run.step","payload":{"i":0},)" +
                R"("created_at_ms":)" + std::to_string(*page.find("events")->as_array()[0].find("created_at_ms")->get_i64()) +
                "}");
}

TEST_P(RunRoutesTest, PollAndStreamStopAtTenThousand) {
  create_run("r1");
  auto written = store().transaction([&](UnitOfWork& uow) -> DatabaseResult<void> {
    for (int i = 0; i < 10001; ++i) {
      auto event = uow.run(store_op::AppendServerRunEvent{"r1", "run.step", "{}"});
      if (!event) return std::unexpected(std::move(event.error()));
    }
    return {};
  });
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(json_of(call("GET", "/api/runs/r1/events/poll?limit=20000")).find("events")->as_array().size(), 10000u);
  const ApiEffectResponse stream = call("GET", "/api/runs/r1/events");
  std::size_t frames = 0;
  for (std::size_t at = stream.body.find("\n\n"); at != std::string::npos; at = stream.body.find("\n\n", at + 2)) ++frames;
  EXPECT_EQ(frames, 10000u);
}

TEST_P(RunRoutesTest, StreamFramesAndAfterSeq) {
  create_run("r1");
  EXPECT_EQ(call("GET", "/api/runs/r1/events").body, "");
  const ServerRunEvent first = append("r1", "run.step", R"({"event_type":7,"k":"v"})");
  const ServerRunEvent second = append("r1", "run.note", R"({"event_type":"custom"})");
  const ApiEffectResponse stream = call("GET", "/api/runs/r1/events");
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.content_type, "text/event-stream; charset=utf-8");
  const std::string f1 = "id: " + std::to_string(first.seq) +
                         "\nevent: run.event\ndata: {\"run_id\":\"r1\",\"event_type\":7,\"created_at_ms\":" +
                         std::to_string(first.created_at_ms) + ",\"k\":\"v\"}\n\n";
  const std::string f2 = "id: " + std::to_string(second.seq) +
                         "\nevent: custom\ndata: {\"run_id\":\"r1\",\"event_type\":\"custom\",\"created_at_ms\":" +
                         std::to_string(second.created_at_ms) + "}\n\n";
  EXPECT_EQ(stream.body, f1 + f2);
  EXPECT_EQ(call("GET", "/api/runs/r1/events?after_seq=" + std::to_string(first.seq)).body, f2);
  EXPECT_EQ(call("GET", "/api/runs/r1/events?after_seq=oops").body, f1 + f2);
}

TEST_P(RunRoutesTest, CancelOfARunningAndOfAFinishedRun) {
  create_run("r1");
  start("r1");
  const ApiEffectResponse cancelled = call("POST", "/api/runs/r1/cancel", "not even json");
  EXPECT_EQ(cancelled.status, 202);
  const JsonValue view = json_of(cancelled);
  EXPECT_EQ(view.find("status")->as_string(), "cancelled");
  EXPECT_TRUE(view.find("cancel_requested")->as_bool());
  EXPECT_TRUE(view.find("terminal")->as_bool());
  EXPECT_EQ(cancelled.body, call("GET", "/api/runs/r1").body);

  create_run("r2");
  ASSERT_TRUE(store().run(store_op::UpdateServerRun{"r2", ServerRunUpdate{"succeeded", {}, {}, {}, {}, {}, {}}}).has_value());
  const ApiEffectResponse finished = call("POST", "/api/workflow/runs/r2/cancel");
  EXPECT_EQ(finished.status, 202);
  const JsonValue done = json_of(finished);
  EXPECT_EQ(done.find("status")->as_string(), "succeeded");
  EXPECT_TRUE(done.find("cancel_requested")->as_bool());

  // The cancel function the syscall gate calls: a run that does not exist.
  const ApiEffectResponse gone = run_cancel_effect(store(), "nope");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"code":"MARNIVOLE_RUN_NOT_FOUND","message":"Unknown run_id: nope"})");
}

TEST_P(RunRoutesTest, SuspendResumeContractResumeAndASecondResume) {
  create_run("r1");
  // Never started by a worker: no recorded state.
  ApiEffectResponse contract = call("GET", "/api/runs/r1/resume-contract");
  EXPECT_EQ(contract.status, 404);
  EXPECT_EQ(contract.body,
            R"({"code":"MARNIVOLE_RUNTIME_STATE_NOT_FOUND","message":"No recorded runtime state for r1"})");
  const RecordedTransitionResult started = start("r1");
  contract = call("GET", "/api/runs/r1/resume-contract");
  EXPECT_EQ(contract.status, 409);
  EXPECT_EQ(contract.body, R"({"code":"MARNIVOLE_RUNTIME_NOT_SUSPENDED","message":"run has no suspended token"})");

  RecordedRuntimeTransition t = transition("r1", RecordedTransitionKind::kSuspend, "t-suspend", started.event_seq, 1);
  t.node_id = "plan";
  t.token_id = "tok-1";
  t.wait_reason = "approval";
  t.frontier = RuntimeFrontier{};
  t.frontier->suspended.push_back(RuntimeFrontierToken{"plan", 0, "tok-1", std::nullopt});
  apply(t);
  contract = call("GET", "/api/workflow/runs/r1/resume-contract");
  EXPECT_EQ(contract.status, 200);
  EXPECT_EQ(contract.body,
            R"({"run_id":"r1","status":"suspended","wait_reason":"approval","resume_payload":null,)"
            R"("suspended":[["plan",0,"tok-1",null]],"last_step_seq":1,"runtime_routes":[],"node_ops":{"plan":"ask"}})");

  // Bodies that do not read: 422 with the reader's text; nothing written.
  const ApiEffectResponse unknown = call("POST", "/api/runs/r1/resume", R"({"suspended_node_id":"plan","run_id":"r1"})");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(json_of(unknown).find("message")->as_string(),
            "unknown field `run_id`, expected one of `suspended_node_id`, `suspended_token_id`, `client_result`, "
            "`workflow_id`, `conversation_id`, `turn_node_id` at line 1 column 36");
  EXPECT_EQ(json_of(call("POST", "/api/runs/r1/resume", "")).find("message")->as_string(),
            "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(json_of(call("POST", "/api/runs/r1/resume", R"(["plan","tok-1"])")).find("message")->as_string(),
            "invalid length 3, expected struct RuntimeResumeRequest with 6 elements at line 1 column 16");
  // The store refuses an identity that is not the run's.
  const ApiEffectResponse stranger = call(
      "POST", "/api/runs/r1/resume",
      R"({"suspended_node_id":"plan","suspended_token_id":"tok-1","workflow_id":"w2","conversation_id":"c1"})");
  EXPECT_EQ(stranger.status, 409);
  EXPECT_EQ(error_code(stranger), "MARNIVOLE_RUNTIME_RESUME_CONFLICT");

  const std::string body =
      R"({"suspended_node_id":"plan","suspended_token_id":"tok-1","client_result":{"ok":true},)"
      R"("workflow_id":"w1","conversation_id":"c1","turn_node_id":"ignored"})";
  const ApiEffectResponse resumed = call("POST", "/api/runs/r1/resume", body);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  const JsonValue result = json_of(resumed);
  std::vector<std::string> keys;
  for (const JsonMember& member : result.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract_version", "transition_id", "transition_digest", "state_digest",
                                            "checkpoint_schema_version", "state_json", "state", "server_status",
                                            "checkpoint", "run_status", "result", "errors", "event_seq",
                                            "idempotent"}));
  EXPECT_TRUE(result.find("transition_id")->as_string().starts_with("resume-r1-tok-1-"));
  EXPECT_EQ(result.find("server_status")->as_string(), "running");
  const auto events = store().run(store_op::ListServerRunEvents{"r1", 0, 100});
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*result.find("event_seq")->get_i64(), events->back().seq);

  const ApiEffectResponse again = call("POST", "/api/runs/r1/resume", body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_code(again), "MARNIVOLE_RUNTIME_RESUME_CONFLICT");
  EXPECT_EQ(call("GET", "/api/runs/r1/resume-contract").status, 409);

  // The recorded steps: the start (at step -1, in no list), the suspend and
  // the resume (1 and 2).
  const JsonValue steps = json_of(call("GET", "/api/runs/r1/steps"));
  std::vector<std::string> rows;
  for (const JsonValue& row : steps.find("steps")->as_array()) {
    rows.push_back(row.find("node_id")->as_string() + " " + row.find("workflow_node_id")->as_string() + " " +
                   row.find("transition_id")->as_string());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"wf_step|r1|1 plan t-suspend",
                                            "wf_step|r1|2 plan " + result.find("transition_id")->as_string()}));
  const ApiEffectResponse at_one = call("GET", "/api/runs/r1/checkpoints/+1");
  EXPECT_EQ(at_one.status, 200);
  EXPECT_EQ(at_one.body,
            R"({"run_id":"r1","step_seq":1,"state":{"question":"hi","_rt_node_ops":{"plan":"ask"},"_rt_join":)"
            R"({"pending":[],"suspended":[["plan",0,"tok-1",null]],"join_node_ids":[],"join_outstanding":[],)"
            R"("join_waiters":{}},"wait_reason":"approval"}})");
  EXPECT_EQ(call("GET", "/api/runs/r1/replay?target_step_seq=1").body,
            R"({"run_id":"r1","target_step_seq":1,"state":)" + compact_json(*json_of(at_one).find("state")) + "}");
  EXPECT_EQ(call("GET", "/api/runs/r1/replay?target_step_seq=-1").status, 404);
  EXPECT_EQ(call("GET", "/api/runs/r1/checkpoints/9").body,
            R"({"code":"MARNIVOLE_CHECKPOINT_NOT_FOUND","message":"No checkpoint for r1 at step 9"})");
  EXPECT_EQ(call("GET", "/api/runs/r1/checkpoints/7a").status, 422);
  // The inspection function the syscall gate calls reads no run.
  const ApiEffectRequest request{.method = "POST", .path = "/api/syscall/v1/checkpoint", .body = "",
                                 .principal = JsonValue()};
  EXPECT_EQ(run_inspection_read_effect(store(), request, "r1", {"checkpoints", "1"}, 100000).body, at_one.body);
  EXPECT_EQ(run_inspection_read_effect(store(), request, "nope", {"checkpoints", "1"}, 100000).status, 404);
}

// The inspection views read from the store a batch at a time answer what
// the views over the whole event list answer, whatever the events (skipped
// ones, neighbours that collapse, other types, float and negative steps),
// also where two neighbours that collapse stand in two batches, and with the
// event limit counted from the run's first event.
TEST_P(RunRoutesTest, InspectionViewsReadInBatchesAnswerAsOverTheWholeList) {
  using step_history_testing::payload_text;
  create_run("r1");
  std::size_t count = 0;
  auto add = [&](std::string type, std::string payload) {
    append("r1", std::move(type), std::move(payload));
    ++count;
  };
  int id = 0;
  auto transition_at = [&](std::string step, const char* node = R"("plan")") {
    const std::string tid = "\"t" + std::to_string(id++) + "\"";
    const std::string state = "{\"n\":" + std::to_string(id) + "}";
    add(step_history_testing::kType,
        payload_text({.transition_id = tid.c_str(), .step = step.c_str(), .node = node, .state = state.c_str()}));
  };
  int step = 0;
  auto add_step = [&] {
    transition_at(std::to_string(step));
    if (step % 5 == 1) transition_at(std::to_string(step));                // collapses into the one before
    if (step % 7 == 2) transition_at(std::to_string(step), R"("other")");  // stays
    if (step % 6 == 3) add("workflow.usage.v1", R"({"tokens":1})");
    if (step % 9 == 4) transition_at(std::to_string(step) + ".0");  // a float: skipped
    if (step % 8 == 5) transition_at("-1");                        // never kept
    ++step;
  };
  while (count + 8 < kRunEventBatchEvents) add_step();
  while (count + 1 < kRunEventBatchEvents) add("workflow.usage.v1", "{}");
  const std::int64_t across = step++;
  transition_at(std::to_string(across));  // the last event of the first batch
  transition_at(std::to_string(across));  // the first of the second: replaces it
  for (int i = 0; i < 20; ++i) add_step();
  transition_at("3");  // a late repeat of a step: not the first
  transition_at(std::to_string(step - 1));

  const auto events = store().run(store_op::ListServerRunEvents{"r1", 0, 100000});
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), count);
  const ApiEffectRequest request{.method = "GET", .path = "/api/runs/r1", .body = "", .principal = JsonValue()};
  for (const char* view : {"steps", "checkpoints"}) {
    EXPECT_EQ(call("GET", std::string("/api/runs/r1/") + view).body,
              testing::runtime_inspection_effect(request, "r1", {view}, *events).body)
        << view;
  }
  for (int at = -2; at <= step; ++at) {
    const std::string n = std::to_string(at);
    const ApiEffectResponse whole = testing::runtime_inspection_effect(request, "r1", {"checkpoints", n}, *events);
    const ApiEffectResponse read = call("GET", "/api/runs/r1/checkpoints/" + n);
    EXPECT_EQ(read.status, whole.status) << n;
    EXPECT_EQ(read.body, whole.body) << n;
    const ApiEffectRequest replay{.method = "GET", .path = "/api/runs/r1/replay?target_step_seq=" + n, .body = "",
                                  .principal = JsonValue()};
    EXPECT_EQ(call("GET", replay.path).body,
              testing::runtime_inspection_effect(replay, "r1", {"replay"}, *events).body)
        << n;
  }
  const std::string last = std::to_string(step - 1);
  for (std::size_t limit : {std::size_t{1}, kRunEventBatchEvents - 1, kRunEventBatchEvents, kRunEventBatchEvents + 1,
                            count - 1}) {
    const std::vector<ServerRunEvent> first(events->begin(), events->begin() + static_cast<std::ptrdiff_t>(limit));
    for (const std::vector<std::string>& tail : std::vector<std::vector<std::string>>{
             {"steps"}, {"checkpoints"}, {"checkpoints", std::to_string(across)}, {"checkpoints", last}}) {
      const ApiEffectResponse read = gathered_effect(run_inspection_read_effect(store(), request, "r1", tail, limit));
      const ApiEffectResponse whole = testing::runtime_inspection_effect(request, "r1", tail, first);
      EXPECT_EQ(read.status, whole.status) << limit << " " << tail.back();
      EXPECT_EQ(read.body, whole.body) << limit << " " << tail.back();
    }
  }
}

// The readers of run history under a memory budget: they hold the share
// that covers what they measured before reading anything, read only what
// they measured, and answer as without a budget.
const char* const kViews[] = {"/api/runs/r1/events", "/api/runs/r1/steps", "/api/runs/r1/checkpoints",
                              "/api/runs/r1/checkpoints/2", "/api/runs/r1/replay?target_step_seq=3",
                              "/api/runs/r1/checkpoints/9", "/api/runs/r1/resume-contract"};

// With room in the budget, every view answers the bytes it answers without
// one, holding while it reads the share of what it measured (whole events,
// or the payloads of the recorded transitions it reads fields of) by what it
// keeps; once its answer is made, a streamed one holds only the pieces the
// frame holds, a whole one its read share until the frame writes it.
TEST_P(RunRoutesTest, AReaderHoldsTheShareOfWhatItMeasuredAndAnswersAsWithoutABudget) {
  create_run("r1");
  append("r1", "run.created", R"({"run_id":"r1","pad":")" + std::string(9000, 'x') + R"("})");
  for (int step = 1; step <= 4; ++step) append_step(step, 1000 * static_cast<std::size_t>(step));
  auto measure = [&](std::optional<std::string> event_type) {
    auto measured = store().run(store_op::MeasureServerRunEvents{.run_id = "r1",
                                                                 .after_seq = 0,
                                                                 .limit = 10000,
                                                                 .event_type = std::move(event_type),
                                                                 .max_bytes = kRunEventBatchBytes});
    EXPECT_TRUE(measured.has_value()) << measured.error().display();
    return measured.value_or(ServerRunEventMeasure{});
  };
  const ServerRunEventMeasure events = measure(std::nullopt);
  const ServerRunEventMeasure transitions = measure(std::string(kRecordedTransitionEventType));
  EXPECT_EQ(events.events, 5u);
  EXPECT_EQ(transitions.events, 5u);
  EXPECT_LT(transitions.largest_payload_bytes, events.largest_payload_bytes);
  const std::map<std::string, std::size_t> shares = {
      {"/api/runs/r1/events", run_event_read_share(events, RunEventKeep::kPayloads, false)},
      {"/api/runs/r1/steps", run_event_read_share(transitions, RunEventKeep::kSmallFields, false)},
      {"/api/runs/r1/checkpoints", run_event_read_share(transitions, RunEventKeep::kStates, false)},
      // A lookup asks first for the share of the keys it reads.
      {"/api/runs/r1/checkpoints/2", run_event_read_share(transitions, RunEventKeep::kSmallFields, false)},
      {"/api/runs/r1/replay?target_step_seq=3", run_event_read_share(transitions, RunEventKeep::kSmallFields, false)},
      {"/api/runs/r1/checkpoints/9", run_event_read_share(transitions, RunEventKeep::kSmallFields, false)},
      {"/api/runs/r1/resume-contract", run_event_read_share(transitions, RunEventKeep::kReplayedState, false)}};
  // A lookup that finds its event then holds the share of that event's
  // state alone (the steps are events 2 to 5).
  auto state_of = [&](std::int64_t seq) {
    auto measured = store().run(store_op::MeasureServerRunEvents{.run_id = "r1",
                                                                 .after_seq = seq - 1,
                                                                 .limit = 1,
                                                                 .event_type = std::string(kRecordedTransitionEventType),
                                                                 .max_bytes = kRunEventBatchBytes});
    EXPECT_TRUE(measured.has_value()) << measured.error().display();
    return run_event_read_share(measured.value_or(ServerRunEventMeasure{}), RunEventKeep::kOneState, false);
  };
  // Once its answer is made: a stream's reader keeps its last piece alone,
  // until the frame takes it (0 here: its capacity); a lookup its share.
  const std::map<std::string, std::size_t> held_once_made = {
      {"/api/runs/r1/events", 0},
      {"/api/runs/r1/steps", 0},
      {"/api/runs/r1/checkpoints", 0},
      {"/api/runs/r1/checkpoints/2", state_of(3)},
      {"/api/runs/r1/replay?target_step_seq=3", state_of(4)},
      {"/api/runs/r1/checkpoints/9", shares.at("/api/runs/r1/checkpoints/9")},
      {"/api/runs/r1/resume-contract", shares.at("/api/runs/r1/resume-contract")}};
  EXPECT_LT(state_of(3), state_of(4));
  auto budget = std::make_shared<MemoryBudget>(std::size_t{1} << 30);
  for (const char* view : kViews) {
    const ApiEffectResponse plain = get_with(view);
    auto share = request_share(budget);
    const Produced produced = produce(view, share);
    EXPECT_EQ(produced.status, plain.status) << view;
    EXPECT_EQ(produced.body, plain.body) << view;
    EXPECT_EQ(produced.waits, 0) << view;
    EXPECT_EQ(asked_share(view), shares.at(view)) << view;
    const std::size_t held = held_once_made.at(view);
    EXPECT_EQ(produced.held.back(), held != 0 ? held : produced.capacities.back()) << view;
    // The frame took all of it: nothing is held.
    EXPECT_EQ(share->held(), 0u) << view;
    share.reset();
    EXPECT_EQ(budget->taken(), 0u) << view;
  }
}

// The README's sizing rule (The memory budget): the largest state is the
// size of the checkpoint answer of the run's last step (the last of its
// steps list), and 8 times that plus 6 MiB covers what any read of the
// run's history holds at once beside the piece of its answer being sent
// (kRunEventPieceBytes): a recorded step holds its state twice (the state
// and its text), and a stream or list holds up to four batches, each its
// largest event and up to 1 MiB more, and kReadShareBase while it reads.
TEST_P(RunRoutesTest, TheSizingRuleCoversEveryReadOfTheLargestState) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  create_run("r1");
  std::int64_t expected = start("r1").event_seq;
  for (int step = 0; step < 4; ++step) {
    RecordedRuntimeTransition t = transition("r1", RecordedTransitionKind::kRecordedStepSuccess,
                                             "t-step-" + std::to_string(step), expected, step);
    t.node_id = "plan";
    t.token_id = "tok-1";
    const std::string key = "k" + std::to_string(step);
    t.update = parse_json(R"({")" + key + R"(":")" + std::string(kMiB, 'x') + R"("})").value().as_object();
    t.frontier = RuntimeFrontier{};
    t.frontier->pending.push_back(RuntimeFrontierToken{"plan", 0, "tok-1", std::nullopt});
    expected = apply(t).event_seq;
  }
  const ApiEffectResponse steps = call("GET", "/api/workflow/runs/r1/steps");
  ASSERT_EQ(steps.status, 200) << steps.body;
  const JsonValue steps_answer = json_of(steps);
  const JsonValue* listed = steps_answer.find("steps");
  ASSERT_TRUE(listed != nullptr && listed->is_array() && !listed->as_array().empty()) << steps.body;
  const JsonValue* last_seq = listed->as_array().back().find("step_seq");
  ASSERT_TRUE(last_seq != nullptr && last_seq->is_u64());
  const std::string last = std::to_string(last_seq->as_u64());
  const ApiEffectResponse checkpoint = call("GET", "/api/workflow/runs/r1/checkpoints/" + last);
  ASSERT_EQ(checkpoint.status, 200) << checkpoint.body.substr(0, 200);
  const std::size_t largest_state = checkpoint.body.size();
  EXPECT_GT(largest_state, 4 * kMiB);
  const std::size_t rule = 8 * largest_state + 6 * kMiB;
  const std::vector<std::string> views = {
      "/api/workflow/runs/r1/events", "/api/runs/r1/events/poll?limit=10000", "/api/workflow/runs/r1/steps",
      "/api/workflow/runs/r1/checkpoints", "/api/workflow/runs/r1/checkpoints/" + last,
      "/api/workflow/runs/r1/replay?target_step_seq=" + last, "/api/workflow/runs/r1/resume-contract"};
  for (const std::string& view : views) {
    std::size_t most = asked_share(view);
    auto share = request_share(std::make_shared<MemoryBudget>(std::size_t{1} << 30));
    const Produced produced = produce(view, share);
    EXPECT_EQ(produced.waits, 0) << view;
    for (const std::size_t held : produced.held) most = std::max(most, held);
    EXPECT_LE(most + kRunEventPieceBytes, rule) << view << ": the state " << largest_state;
    // Not far below it either: the rule is no guess of a large margin.
    if (view.ends_with("/events")) {
      EXPECT_GT(most, 7 * largest_state) << view;
    }
  }
}

// What a view is charged follows what it keeps, over a run whose states
// are larger than a batch and whose largest event is of another type: the
// stream counts that event several times, the views of the recorded
// transitions do not; the checkpoints list counts the states as the payloads
// they are most of, a lookup the one state it found (once its keys have found
// it), the steps list only what the store holds whole to read its fields
// (SQLite: a payload at a time; PostgreSQL: none of those larger than a
// batch), and a lookup's keys the payloads it reads whole on both stores.
TEST_P(RunRoutesTest, AFieldViewIsChargedByWhatItKeeps) {
  create_run("r1");
  for (int step = 1; step <= 3; ++step) append_step(step, 2 * kRunEventBatchBytes);
  const std::size_t usage = 6 * kRunEventBatchBytes;
  append("r1", "workflow.usage.v1", R"({"pad":")" + std::string(usage, 'u') + R"("})");
  const std::size_t state = 2 * kRunEventBatchBytes;  // about a transition's payload
  const std::size_t events = asked_share("/api/runs/r1/events");
  const std::size_t checkpoints = asked_share("/api/runs/r1/checkpoints");
  const std::size_t keys = asked_share("/api/runs/r1/checkpoints/2");
  const std::size_t steps = asked_share("/api/runs/r1/steps");
  auto share = request_share(std::make_shared<MemoryBudget>(std::size_t{1} << 30));
  const Produced lookup = produce("/api/runs/r1/checkpoints/2", share);
  EXPECT_EQ(lookup.status, 200);
  const std::size_t found = lookup.held.back();
  EXPECT_GE(events, 3 * usage);
  EXPECT_GE(checkpoints, 2 * state);
  EXPECT_LT(checkpoints, 3 * usage);
  EXPECT_GE(found, 2 * state);
  EXPECT_LT(found, checkpoints);
  EXPECT_GE(keys, 2 * state);
  if (GetParam() == DatabaseBackend::kSqlite) {
    EXPECT_EQ(steps, keys);
  } else {
    EXPECT_LT(steps, kReadShareBase + kRunEventBatchBytes);
  }
}

// A stream hands out its text a piece of at most kRunEventPieceBytes at a time,
// however large an event; between two reads its share holds only the text
// not handed out yet (and the piece it hands the frame), less than its read
// share, given back once handed out and taken again by the next read.
TEST_P(RunRoutesTest, AStreamHandsOutBoundedPiecesAndHoldsOnlyWhatItHasYetToHandOut) {
  create_run("r1");
  // Each event larger than a batch's bytes (one a read), the whole no
  // large read.
  for (int step = 1; step <= 3; ++step) append_step(step, 6 * kRunEventBatchBytes / 5);
  const std::string view = "/api/runs/r1/events";
  const ApiEffectResponse plain = get_with(view);
  const std::size_t read_share = asked_share(view);
  auto budget = std::make_shared<MemoryBudget>(std::size_t{1} << 30);
  auto share = request_share(budget);
  const Produced produced = produce(view, share);
  EXPECT_EQ(produced.body, plain.body);
  EXPECT_FALSE(share->heavy());
  int rises = 0;
  for (std::size_t call = 0; call < produced.pieces.size(); ++call) {
    EXPECT_LE(produced.pieces[call], kRunEventPieceBytes) << call;
    EXPECT_LT(produced.held[call], read_share) << call;
    EXPECT_GE(produced.held[call], produced.capacities[call]) << call;
    if (call > 0 && produced.held[call] > produced.held[call - 1]) ++rises;
  }
  EXPECT_GT(produced.pieces.size(), 3 * (6 * kRunEventBatchBytes / 5) / kRunEventPieceBytes);
  EXPECT_EQ(rises, 2);
  EXPECT_EQ(share->held(), 0u);
}

// Without room, the first call reads nothing but the measure and makes
// nothing; once the share is granted, the answer is the same. A gathering
// share (an MCP tool, a syscall) is answered 503 at once.
TEST_P(RunRoutesTest, AReaderWithoutRoomWaitsBeforeReadingOrIsRefusedWhenItCannotWait) {
  create_run("r1");
  for (int step = 1; step <= 4; ++step) append_step(step, 2000);
  auto budget = std::make_shared<MemoryBudget>(1000);
  auto other = request_share(budget);
  ASSERT_TRUE(other->hold(1000));
  for (const char* view : kViews) {
    const ApiEffectResponse plain = get_with(view);
    auto share = request_share(budget);
    bool granted = false;
    const Produced produced = produce(view, share, [&] {
      budget->wait(*share, [&] { granted = true; });
      EXPECT_FALSE(granted) << view;
      other.reset();  // the other answer written
      EXPECT_TRUE(granted) << view;
    });
    EXPECT_EQ(produced.waits, 1) << view;
    EXPECT_EQ(produced.status, plain.status) << view;
    EXPECT_EQ(produced.body, plain.body) << view;
    share.reset();
    other = request_share(budget);
    ASSERT_TRUE(other->hold(1000));

    const ApiEffectResponse busy = get_with(view, request_share(budget)->gathering());
    EXPECT_EQ(busy.status, 503) << view;
    EXPECT_EQ(busy.body, busy_effect().body) << view;
  }
}

// The resume contract of a suspended run, under a budget without room,
// waits before reading, then holds the share of the recorded transitions
// it replays and answers as without a budget.
TEST_P(RunRoutesTest, AResumeContractWaitsForTheShareOfTheStateItReads) {
  suspend("r2");
  const std::string view = "/api/runs/r2/resume-contract";
  const ApiEffectResponse plain = get_with(view);
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto measure = store().run(store_op::MeasureServerRunEvents{.run_id = "r2",
                                                              .after_seq = 0,
                                                              .limit = kRunInspectionEventLimit,
                                                              .event_type = std::string(kRecordedTransitionEventType),
                                                              .max_bytes = kRunEventBatchBytes});
  ASSERT_TRUE(measure.has_value()) << measure.error().display();
  EXPECT_EQ(measure->events, 2u);
  const std::size_t needed = run_event_read_share(*measure, RunEventKeep::kReplayedState, false);
  auto budget = std::make_shared<MemoryBudget>(needed);
  auto other = request_share(budget);
  ASSERT_TRUE(other->hold(needed / 2));
  auto share = request_share(budget);
  const Produced produced = produce(view, share, [&] {
    budget->wait(*share, [] {});
    other.reset();
  });
  EXPECT_EQ(produced.waits, 1);
  EXPECT_EQ(produced.status, 200);
  EXPECT_EQ(produced.body, plain.body);
  EXPECT_EQ(produced.held.back(), needed);
}

// What a reader reads is what it measured before its first batch, whole
// events or fields: events appended after that are left to the next
// request.
TEST_P(RunRoutesTest, AReaderReadsOnlyWhatItMeasured) {
  create_run("r1");
  for (int step = 1; step <= 2; ++step) append_step(step, 10);
  auto budget = std::make_shared<MemoryBudget>(std::size_t{1} << 30);
  const RunEventFieldRead keys{.event_type = kRecordedTransitionEventType,
                               .fields = &snapshot_fields(SnapshotParts::kKeys),
                               .keep = RunEventKeep::kSmallFields};
  for (const bool fields : {false, true}) {
    auto share = request_share(budget);
    RunEventBatches batches("r1", 0, 10000, share);
    EXPECT_FALSE((fields ? batches.admit(store(), keys) : batches.admit(store())).has_value());
    append_step(fields ? 4 : 3, 100000);
    std::size_t read = 0;
    auto next = [&]() -> DatabaseResult<std::size_t> {
      if (fields) {
        auto batch = batches.next_fields(store(), keys);
        if (!batch) return std::unexpected(std::move(batch.error()));
        return batch->size();
      }
      auto batch = batches.next(store());
      if (!batch) return std::unexpected(std::move(batch.error()));
      return batch->size();
    };
    for (;;) {
      auto batch = next();
      ASSERT_TRUE(batch.has_value()) << batch.error().display();
      if (*batch == 0) break;
      read += *batch;
    }
    EXPECT_EQ(read, fields ? 3u : 2u) << fields;
  }
}

// Each route reads of a run only what it shows: the store operations it
// runs, and the bytes of payloads (of payload fields, of the run's result
// and error) they answer, over a run whose recorded states are larger than
// a batch's bytes (on PostgreSQL, their fields are taken out in SQL).
TEST_P(RunRoutesTest, EachRouteReadsOnlyWhatItShows) {
  using step_history_testing::payload_text;
  create_run("r1");
  create_run("r2");
  const std::string state = "{\"big\":\"" + std::string(kRunEventBatchBytes + 1000, 'x') + "\"}";
  std::size_t payloads = 0;
  for (int step = 1; step <= 3; ++step) {
    const std::string id = "\"t" + std::to_string(step) + "\"";
    const std::string n = std::to_string(step);
    payloads += append("r1", step_history_testing::kType,
                       payload_text({.transition_id = id.c_str(), .step = n.c_str(), .state = state.c_str(),
                                     .result = n.c_str()}))
                    .payload_json.size();
    append("r1", "workflow.usage.v1", R"({"usage":{"total_tokens":1}})");
  }
  auto repeated = [](std::string_view kind, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += " " + std::string(kind);
    return out;
  };
  // A batch ends with a large payload (the usage event before it, if any);
  // after the three, the last usage event, then the empty batch that ends
  // the read.
  const std::string field_batches = repeated("list_server_run_event_field_batch", 5);
  const std::string event_batches = repeated("list_server_run_event_batch", 5);
  const std::size_t usage = 3 * std::string(R"({"usage":{"total_tokens":1}})").size();
  const struct {
    const char* method;
    const char* path;
    std::string reads;
    std::size_t at_most;  // payload bytes
  } cases[] = {
      {"GET", "/api/runs/r1", "get_server_run", 0},
      {"GET", "/api/runs/r1/steps", "get_server_run_status" + field_batches, 200},
      // Every state, shown whole.
      {"GET", "/api/runs/r1/checkpoints", "get_server_run_status" + field_batches, 3 * state.size() + 200},
      // The keys of the events up to the group after the step's (to the
      // end for the last step), then the one state.
      {"GET", "/api/runs/r1/checkpoints/2",
       "get_server_run_status" + repeated("list_server_run_event_field_batch", 3 + 1), state.size() + 200},
      {"GET", "/api/runs/r1/replay?target_step_seq=3",
       "get_server_run_status" + repeated("list_server_run_event_field_batch", 5 + 1), state.size() + 200},
      {"GET", "/api/runs/r1/checkpoints/9", "get_server_run_status" + field_batches, 200},
      // Whole events, shown whole.
      {"GET", "/api/runs/r1/events", "get_server_run_status" + event_batches, payloads + usage},
      {"GET", "/api/runs/r1/events/poll", "get_server_run_status" + event_batches, payloads + usage},
      {"GET", "/api/runs/r2/resume-contract", "get_server_run read_recorded_runtime_state", 0},
      {"GET", "/api/runs/r1/evidence", "get_server_run_status", 0},
      {"POST", "/api/runs/r2/cancel", "get_server_run_status request_server_run_cancel get_server_run", 0},
  };
  testing::RecordingStore recording(store());
  for (const auto& c : cases) {
    const ApiEffectRequest request{.method = c.method, .path = c.path, .body = "", .principal = JsonValue(JsonObject())};
    // The route of the path "/api/runs/{run}/{tail...}[?query]".
    RunRoute route;
    std::string_view rest = std::string_view(c.path).substr(std::string_view("/api/runs/").size());
    rest = rest.substr(0, rest.find('?'));
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      (route.run_id.empty() ? route.run_id : route.tail.emplace_back()) = rest.substr(0, slash);
      rest.remove_prefix(slash + 1);
    }
    (route.run_id.empty() ? route.run_id : route.tail.emplace_back()) = rest;
    const ApiEffectResponse answer = gathered_effect(run_route_effect(recording, request, route));
    EXPECT_NE(answer.status, 500) << c.path << ": " << answer.body.substr(0, 200);
    EXPECT_EQ(recording.take_kinds(), c.reads) << c.path;
    EXPECT_LE(recording.take_payload_bytes(), c.at_most) << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RunRoutesTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace run_routes_test
}  // namespace marnivole
