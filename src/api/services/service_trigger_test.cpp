// The service trigger on both backends: taken, held back by a child run or a
// window, refused; the run admission and its records; and, on PostgreSQL,
// the races that its locks settle.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/runs/run_submission.h"
#include "api/services/service_backend_testing.h"
#include "json/json_writer.h"
#include "store/projection_payload.h"
#include "workflow/design/design_testing.h"
#include "workflow/services/service_history.h"
#include "workflow/services/service_registry.h"

namespace marnivole {
namespace service_trigger_test {

using testing::Backend;
using testing::ServiceBackendTest;

// The n-th UUID of the test's source: 00000000-0000-4000-8000-0000000000nn.
Uuid numbered_uuid(std::uint16_t n) {
  // Bytes 6 and 8 carry the version 4 and variant bits, so the result is a well-formed UUID. The
  // last two bytes hold n with the high byte first: n = 258 ends in 0102.
  Uuid id{};
  id[6] = 0x40;
  id[8] = 0x80;
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

std::string numbered(std::uint16_t n) { return uuid_hyphenated(numbered_uuid(n)); }

// Fixture for both suites. The base class gives the store, the clock and the declaring calls; this
// one adds a predictable UUID source, a trigger call and readers for what a trigger leaves behind:
// runs, lane messages, events and the stored row.
class ServiceTriggerTest : public ServiceBackendTest {
 protected:
  void SetUp() override {
    ServiceBackendTest::SetUp();
    // Ids come from a counter, so a test can foretell them: after k draws the next id is numbered
    // k + 1. The lock is needed because the race tests trigger from several threads at once.
    services_.new_uuid = [this] {
      std::lock_guard<std::mutex> hold(uuid_lock_);
      return numbered_uuid(++uuids_drawn_);
    };
  }

  // The queue bound and the capabilities are read from the fixture at the time of the call, so a
  // test changes max_queue_ or caps_ between two triggers and the next one sees it.
  ApiEffectResponse trigger(const std::string& service_id, std::string body) {
    return trigger_service_effect(services_,
                                  request("POST", "/api/workflow/services/" + service_id + "/trigger", std::move(body)),
                                  service_id, max_queue_, caps_);
  }
  // A failed ASSERT leaves this helper but not the test that called it, which then runs on with
  // the failure recorded.
  void declare_ok(std::string_view body) {
    const ApiEffectResponse answer = declare(std::string(body));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  // Reads the inbox that admitted runs are sent to. The filter names neither status nor type, so
  // messages put there by put_message are counted together with those of real admissions. A store
  // error is recorded as a failure and yields an empty list.
  std::vector<ProjectedLaneMessage> runtime_messages() {
    store_op::ListProjectedLaneMessages list;
    list.filter.namespace_name = "workflow";
    list.filter.inbox_id = "workflow-runtime";
    auto messages = store_->run(list);
    EXPECT_TRUE(messages.has_value()) << messages.error().display();
    return messages ? std::move(*messages) : std::vector<ProjectedLaneMessage>();
  }
  std::vector<ServerRun> runs() {
    store_op::ListServerRuns list;
    // Counts taken from this list are exact only while a test keeps fewer runs than the limit.
    list.limit = 1000;
    auto listed = store_->run(list);
    EXPECT_TRUE(listed.has_value()) << listed.error().display();
    return listed ? std::move(*listed) : std::vector<ServerRun>();
  }
  // Plays the part of a worker: it moves the run's status in the store directly, without going
  // through the service, so the service's row and log stay as they were.
  void set_run_status(const std::string& run_id, std::string status) {
    store_op::UpdateServerRun update;
    update.run_id = run_id;
    update.update.status = std::move(status);
    auto updated = store_->run(update);
    ASSERT_TRUE(updated.has_value()) << updated.error().display();
  }
  // Places a lane message in the projection by hand, with no run behind it. The default type is
  // the one that a run admission writes.
  void put_message(std::string id, std::string namespace_name, std::string inbox, std::string status,
                   std::string type = "workflow.run.execute") {
    store_op::ProjectLaneMessage project;
    project.message.message_id = std::move(id);
    project.message.namespace_name = std::move(namespace_name);
    project.message.inbox_id = std::move(inbox);
    project.message.conversation_id = "c";
    project.message.msg_type = std::move(type);
    project.message.status = std::move(status);
    auto projected = store_->run(project);
    ASSERT_TRUE(projected.has_value()) << projected.error().display();
  }
  void clear_messages() {
    // These are the two namespaces that the tests here put messages in; a test that uses a third
    // has to add it, or its messages survive into the next case.
    for (const char* name : {"workflow", "other"}) {
      ASSERT_TRUE(store_->run(store_op::ClearProjectedLaneMessages{.namespace_name = name}).has_value());
    }
  }
  std::vector<std::string> event_types(const std::string& service_id) {
    std::vector<std::string> types;
    for (const JsonValue& event : service_event_values(history(), service_id, 10000)) {
      types.push_back(event.find("event_type")->as_string());
    }
    return types;
  }
  JsonValue last_event_payload(const std::string& service_id, std::string_view type) {
    JsonValue found;
    for (const JsonValue& event : service_event_values(history(), service_id, 10000)) {
      // The loop does not stop at the first match, so a later event of the same type overwrites an
      // earlier one. With no match the result is a default JsonValue.
      if (event.find("event_type")->as_string() == type) found = *event.find("payload");
    }
    return found;
  }
  static std::string member(const ApiEffectResponse& answer, std::string_view key) {
    const JsonValue body = body_of(answer);
    const JsonValue* value = body.find(key);
    // Strings come back with their JSON quotes, so the bare word absent cannot be mistaken for a
    // member that holds that text, and a member that is null reads as null.
    return value != nullptr ? compact_json(*value) : "absent";
  }
  // The stored row as the store returns it, written as an answer would be.
  std::string stored_text(const std::string& service_id) {
    std::optional<NamedProjection> row = stored_row(service_id);
    return row ? compact_json(JsonValue(row->payload)) : "none";
  }

  // Wide enough that tests which leave it alone do not meet the bound; the queue tests lower it to
  // 1 or 2.
  std::uint64_t max_queue_ = 128;
  std::mutex uuid_lock_;
  // The number of the latest id drawn. Threads change it under uuid_lock_; the tests read it
  // without the lock only while no other thread is running.
  std::uint16_t uuids_drawn_ = 0;
};

// Only the schedule type has a rule, a cooldown of 60,000 ms. Other types such as restart have
// none, which lets a test tell the cooldown apart from the hold of a child run.
constexpr std::string_view kWorkflowService =
    R"({"service_id":"w","target_ref":"wf","trigger_specs":[{"type":"schedule","cooldown_ms":60000}]})";

TEST_P(ServiceTriggerTest, ATakenTriggerAdmitsARunAndTheChildHoldsTheNextBack) {
  // Declaration and trigger get different times, so a 5678 in the answer can only stem from the
  // trigger.
  clock_ms_ = 1'000;
  declare_ok(kWorkflowService);
  // Taken after the declaration, so that any ids it drew are already counted and the trigger's own
  // draws start at drawn + 1.
  const std::uint16_t drawn = uuids_drawn_;
  clock_ms_ = 5'678;
  // The type is given with spaces and a capital, and the payload has a trigger_type of its own.
  // The checks below expect the trimmed, lowercase type in both places, with the payload's "x"
  // replaced and its "a" kept.
  const ApiEffectResponse taken = trigger("w", R"({"trigger_type":" Schedule ","payload":{"a":1,"trigger_type":"x"}})");
  ASSERT_EQ(taken.status, 200) << taken.body;
  // Draw order: turn node (none given), run id, lane message id.
  const std::string turn_node_id = "wf_turn|" + numbered(drawn + 1);
  const std::string run_id = numbered(drawn + 2);
  const std::string lane_id = "lane|" + numbered(drawn + 3);
  EXPECT_EQ(member(taken, "current_child_run_id"), "\"" + run_id + "\"");
  EXPECT_EQ(member(taken, "current_child_status"), R"("queued")");
  EXPECT_EQ(member(taken, "current_child_started_at_ms"), "5678");
  EXPECT_EQ(member(taken, "last_trigger_type"), R"("schedule")");
  EXPECT_EQ(member(taken, "last_triggered_at_ms"), "5678");
  EXPECT_EQ(member(taken, "lifecycle_status"), R"("starting")");
  EXPECT_EQ(member(taken, "health_status"), R"("healthy")");
  // The answer is the fold's row (its own key order); the store keeps it
  // with sorted keys.
  EXPECT_EQ(projection_payload_json(body_of(taken).as_object()), stored_text("w"));
  EXPECT_NE(taken.body, stored_text("w"));

  // The order matters: the service is starting before it is triggered, and the run is named last.
  // A target without a run ends at service.triggered, as ServicesOfOtherTargetsAdmitNothing shows.
  EXPECT_EQ(event_types("w"), (std::vector<std::string>{"service.enabled", "service.degraded", "service.starting",
                                                        "service.triggered", "service.run_spawned"}));
  EXPECT_EQ(compact_json(last_event_payload("w", "service.starting")), R"({"trigger_type":"schedule"})");
  EXPECT_EQ(compact_json(last_event_payload("w", "service.triggered")), R"({"a":1,"trigger_type":"schedule"})");
  EXPECT_EQ(compact_json(last_event_payload("w", "service.run_spawned")),
            R"({"trigger_type":"schedule","run_id":")" + run_id + R"(","workflow_id":"wf"})");

  auto run = store_->run(store_op::GetServerRun{.run_id = run_id});
  // Two checks in one: the store call succeeded, and it found a row for the run id.
  ASSERT_TRUE(run.has_value() && run->has_value());
  EXPECT_EQ((*run)->status, "queued");
  EXPECT_EQ((*run)->conversation_id, "svc:w");
  EXPECT_EQ((*run)->workflow_id, "wf");
  // The service's declaration has no target_config, so there is no user to put on the run;
  // AReadyDesignGivesThePlan covers the case where one is given.
  EXPECT_EQ((*run)->user_id, std::nullopt);
  EXPECT_EQ((*run)->user_turn_node_id, turn_node_id);
  auto run_events = store_->run(store_op::ListServerRunEvents{.run_id = run_id});
  ASSERT_TRUE(run_events.has_value());
  // Admission writes a single event. Its sequence number is needed again below, where the lane
  // message has to carry it as expected_event_seq.
  ASSERT_EQ(run_events->size(), 1u);
  const ServerRunEvent& created = run_events->front();
  EXPECT_EQ(created.event_type, "run.created");
  EXPECT_EQ(created.payload_json, R"({"run_id":")" + run_id +
                                      R"(","run_kind":"workflow_runtime","conversation_id":"svc:w","workflow_id":"wf",)"
                                      R"("status":"queued","turn_node_id":")" + turn_node_id + R"("})");

  const std::vector<ProjectedLaneMessage> messages = runtime_messages();
  ASSERT_EQ(messages.size(), 1u);
  const ProjectedLaneMessage& message = messages.front();
  EXPECT_EQ(message.message_id, lane_id);
  EXPECT_EQ(message.purpose, "system");
  EXPECT_EQ(message.conversation_id, "svc:w");
  EXPECT_EQ(message.recipient_id, "python-worker");
  EXPECT_EQ(message.sender_id, "native-scheduler");
  EXPECT_EQ(message.msg_type, "workflow.run.execute");
  EXPECT_EQ(message.status, "pending");
  // Lane messages keep whole seconds while the service keeps milliseconds: 5,678 ms is cut down to
  // 5, not rounded to 6.
  EXPECT_EQ(message.created_at, 5);
  EXPECT_EQ(message.available_at, 5);
  EXPECT_EQ(message.run_id, run_id);
  EXPECT_EQ(message.step_id, "start");
  EXPECT_EQ(message.correlation_id, run_id);
  // Compared as text, so the key order and the explicit nulls are pinned as well as the values. No
  // design is stored for wf here, which is why the plan has the start node "start", a null op and
  // no routes.
  EXPECT_EQ(message.payload_json,
            R"({"contract_version":1,"kind":"workflow.run.execute","run_id":")" + run_id +
                R"(","workflow_id":"wf","conversation_id":"svc:w","turn_node_id":")" + turn_node_id +
                R"(","user_id":null,"initial_state":{"_rt_worker_protocol":"sync-v1"},"priority_class":"background",)"
                R"("token_budget":null,"time_budget_ms":null,"runtime_kind":"sync","worker_protocol":"sync-v1",)"
                R"("join_node_ids":[],"start_join_mask":0,"start_node_id":"start","op":null,"runtime_routes":[],)"
                R"("expected_event_seq":)" + std::to_string(created.seq) + "}");

  // The child run holds every trigger back, whatever the type; nothing is
  // written and the stored row is answered.
  const std::size_t logged = history().size();
  for (const char* status : {"queued", "running", "cancelling"}) {
    set_run_status(run_id, status);
    // The restart type has no rule in the declaration, so the cooldown cannot be what stops it;
    // the child run alone does.
    const ApiEffectResponse held = trigger("w", R"({"trigger_type":"restart"})");
    EXPECT_EQ(held.status, 200) << status;
    EXPECT_EQ(held.body, stored_text("w")) << status;
  }
  // Three held triggers leave the log as long as it was and the number of runs at one.
  EXPECT_EQ(history().size(), logged);
  EXPECT_EQ(runs().size(), 1u);

  // An ended child lets the next one through, unless a window is open.
  set_run_status(run_id, "succeeded");
  // One millisecond after the first trigger, far inside the 60,000 ms cooldown. The child has
  // ended by now, so the window is the only thing left to hold the trigger back.
  clock_ms_ = 5'679;
  EXPECT_EQ(trigger("w", R"({"trigger_type":"schedule"})").body, stored_text("w"));  // cooldown
  EXPECT_EQ(history().size(), logged);
  const ApiEffectResponse again = trigger("w", R"({"trigger_type":"restart"})");  // no rule, no window
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string second_run = body_of(again).find("current_child_run_id")->as_string();
  EXPECT_NE(second_run, run_id);
  // A cancelled child counts as ended, just as a succeeded one does, whereas cancelling still held
  // the trigger back above.
  set_run_status(second_run, "cancelled");
  // 65,679 is exactly 60,000 ms after the restart trigger and 60,001 after the first schedule
  // trigger, so the cooldown is over whichever of the two it is counted from.
  clock_ms_ = 5'679 + 60'000;
  ASSERT_EQ(trigger("w", R"({"trigger_type":"schedule"})").status, 200);
  // The three runs are the first schedule, the restart and the last schedule; each one also left
  // its lane message.
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_EQ(runtime_messages().size(), 3u);
}

TEST_P(ServiceTriggerTest, AMissingChildRunDoesNotHoldBack) {
  declare_ok(R"({"service_id":"w","target_ref":"wf"})");
  ASSERT_EQ(trigger("w", R"({"trigger_type":"restart"})").status, 200);
  // The row names a run that no longer exists: the trigger goes on.
  std::optional<NamedProjection> row = stored_row("w");
  ASSERT_TRUE(row.has_value());
  // Only the stored row is altered; the log still names the first run, and that run is still
  // queued. Had the trigger looked that run up, it would have been held and the count below would
  // stay at one.
  row->payload.insert_or_assign("current_child_run_id", JsonValue("gone"));
  put_row("w", compact_json(JsonValue(row->payload)));
  const ApiEffectResponse taken = trigger("w", R"({"trigger_type":"restart"})");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_NE(member(taken, "current_child_run_id"), R"("gone")");
  EXPECT_EQ(runs().size(), 2u);
}

TEST_P(ServiceTriggerTest, ServicesOfOtherTargetsAdmitNothing) {
  // The bound is one and the message below uses it up, so any attempt to admit a run would be
  // answered with 429. The 200 shows that the bound is not applied to a trigger that admits none.
  max_queue_ = 1;
  put_message("busy", "workflow", "workflow-runtime", "pending");  // a full queue
  clock_ms_ = 2'000;
  // The kind differs from the workflow kind by its capital letter alone, and that is enough for
  // the service to get no child run.
  declare_ok(R"({"service_id":"agent","target_kind":"Workflow","target_ref":"wf"})");
  const ApiEffectResponse taken = trigger("agent", R"({"trigger_type":"external event"})");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(member(taken, "lifecycle_status"), R"("starting")");
  // The member is present and null; had it been left out, the helper would give absent.
  EXPECT_EQ(member(taken, "current_child_run_id"), "null");
  EXPECT_EQ(member(taken, "last_trigger_type"), R"("external event")");
  EXPECT_EQ(event_types("agent"), (std::vector<std::string>{"service.enabled", "service.degraded", "service.starting",
                                                            "service.triggered"}));
  EXPECT_TRUE(runs().empty());
  // The one message is the "busy" one put there at the start.
  EXPECT_EQ(runtime_messages().size(), 1u);
}

// A trigger is refused once the open messages in the runtime inbox reach the bound. Pending and
// claimed ones are open, of whatever type; settled ones and those of another inbox or namespace
// are left out.
TEST_P(ServiceTriggerTest, TheQueueBound) {
  max_queue_ = 2;
  struct Case {
    const char* name;
    std::vector<std::array<std::string, 4>> messages;  // namespace, inbox, status, type
    int status;
  };
  const std::string run_type = "workflow.run.execute";
  // With a bound of 2, the first three cases have two open messages and are refused. The others
  // have one that counts: in the settled case, for example, four of the five messages are
  // finished, so 1 is below 2 and the run is admitted.
  const Case cases[] = {
      {"two pending", {{"workflow", "workflow-runtime", "pending", run_type}, {"workflow", "workflow-runtime", "pending", run_type}}, 429},
      {"pending and claimed", {{"workflow", "workflow-runtime", "pending", run_type}, {"workflow", "workflow-runtime", "claimed", run_type}}, 429},
      {"step messages count", {{"workflow", "workflow-runtime", "claimed", "workflow.step.execute"}, {"workflow", "workflow-runtime", "claimed", "other"}}, 429},
      {"one pending", {{"workflow", "workflow-runtime", "pending", run_type}}, 200},
      {"settled messages do not count",
       {{"workflow", "workflow-runtime", "completed", run_type}, {"workflow", "workflow-runtime", "failed", run_type},
        {"workflow", "workflow-runtime", "cancelled", run_type}, {"workflow", "workflow-runtime", "dead-letter", run_type},
        {"workflow", "workflow-runtime", "pending", run_type}}, 200},
      {"other inboxes and namespaces do not count",
       {{"other", "workflow-runtime", "pending", run_type}, {"workflow", "elsewhere", "pending", run_type},
        {"workflow", "workflow-runtime", "claimed", run_type}}, 200},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A case that ends in 200 leaves the message of its own run in the inbox, which would be
    // counted in the next case.
    clear_messages();
    int n = 0;
    for (const auto& [namespace_name, inbox, status, type] : c.messages) {
      // The case number is part of the id, as in m1-0, so ids differ within a case and between
      // cases.
      put_message("m" + std::to_string(index) + "-" + std::to_string(n++), namespace_name, inbox, status, type);
    }
    // A new service for each case: one whose trigger was taken has a queued child, which would
    // hold the next trigger back before the bound came into play. The increment comes after the
    // messages, so both use the same number.
    const std::string id = "q" + std::to_string(index++);
    declare_ok(R"({"service_id":")" + id + R"(","target_ref":"wf"})");
    // The snapshots are taken after the declaration, which itself writes a row and events, so that
    // the comparisons below see the trigger's effects alone.
    const std::string before = stored_text(id);
    const std::size_t logged = history().size();
    const std::size_t run_count = runs().size();
    const ApiEffectResponse answer = trigger(id, R"({"trigger_type":"autostart"})");
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    // A refusal has to leave no trace: the row, the log and the number of runs are as before the
    // trigger.
    if (c.status == 429) {
      EXPECT_EQ(answer.body, R"({"code":"MARNIVOLE_QUEUE_FULL","message":"workflow runtime queue is full"})");
      EXPECT_EQ(stored_text(id), before) << c.name;
      EXPECT_EQ(history().size(), logged) << c.name;
      EXPECT_EQ(runs().size(), run_count) << c.name;
    } else {
      EXPECT_EQ(runs().size(), run_count + 1) << c.name;
    }
  }
}

// Stores a design for wf and marks it ready, then checks that the run's message is planned from it
// and from the service's target_config, in place of the defaults seen in the first test.
TEST_P(ServiceTriggerTest, AReadyDesignGivesThePlan) {
  // The two nodes name their operation under different keys, wf_op and op; the last check expects
  // both to be read.
  const std::string design = R"({"nodes":[{"id":"wf|start","metadata":{"wf_start":true,"wf_op":"begin"}},)"
                             R"({"id":"wf|a","metadata":{"op":"work"}}],)"
                             R"("edges":[{"id":"e1","source_ids":["wf|start"],"target_ids":["wf|a"]}]})";
  ASSERT_TRUE(store_->run(store_op::PutWorkflowDesignSnapshot{
                              .workflow_id = "wf", .version = 3, .seq = 1, .payload_json = design, .schema_version = 1})
                  .has_value());
  // The current_version here has to agree with the version 3 of the snapshot stored above, since
  // this row is what points to it.
  ASSERT_TRUE(store_->run(store_op::ReplaceNamedProjection{
                              .namespace_name = "workflow_design",
                              .key = "wf",
                              .write = NamedProjectionWrite{.payload = testing::json_object(R"({"current_version":3})"),
                                                            .projection_schema_version = 1,
                                                            .materialization_status = "ready"}})
                  .has_value());
  declare_ok(R"({"service_id":"w","target_ref":"wf","target_config":{"runtime_kind":"async","user_id":"u",)"
             R"("conversation_id":"conf","initial_state":{"k":1}}})");
  // The trigger's payload adds to the target_config: the turn node id comes from the payload,
  // while user, conversation and runtime kind come from the declaration.
  const ApiEffectResponse taken =
      trigger("w", R"({"trigger_type":"restart","payload":{"turn_node_id":"t","initial_state":{"_rt_routes":0}}})");
  ASSERT_EQ(taken.status, 200) << taken.body;
  const std::vector<ProjectedLaneMessage> messages = runtime_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.front().step_id, "wf|start");
  EXPECT_EQ(messages.front().conversation_id, "conf");
  // Parsed and checked field by field, since the whole text is already pinned by the first test.
  const JsonValue payload = testing::json(*messages.front().payload_json);
  EXPECT_EQ(compact_json(*payload.find("op")), R"("begin")");
  EXPECT_EQ(compact_json(*payload.find("user_id")), R"("u")");
  EXPECT_EQ(compact_json(*payload.find("turn_node_id")), R"("t")");
  EXPECT_EQ(compact_json(*payload.find("worker_protocol")), R"("async-v2")");
  // The design has one edge, and so one route.
  EXPECT_EQ(payload.find("runtime_routes")->as_array().size(), 1u);
  std::string keys;
  // The keys are joined in the object's own order, so the check covers their order too: the k of
  // the target_config comes ahead of the _rt_ keys.
  for (const auto& [key, value] : payload.find("initial_state")->as_object()) keys += key + " ";
  EXPECT_EQ(keys, "k _rt_routes _rt_node_ops _rt_worker_protocol ");
  EXPECT_EQ(compact_json(*payload.find("initial_state")->find("_rt_node_ops")), R"({"wf|a":"work","wf|start":"begin"})");
}

TEST_P(ServiceTriggerTest, RefusalsAndConflicts) {
  // 403 before the body is read; 422 from the reader; 400 for the type.
  caps_.held = {"service.inspect"};
  // The body is not even JSON, yet the answer is about the capability, which proves that the
  // capability is checked first.
  EXPECT_EQ(trigger("w", "not json").body,
            R"({"code":"MARNIVOLE_CAPABILITY_FORBIDDEN","message":"Triggering service requires service.manage capability"})");
  caps_.held = {"service.manage"};
  const ApiEffectResponse unread = trigger("w", "{}");
  EXPECT_EQ(unread.status, 422);
  EXPECT_EQ(member(unread, "message"), R"("missing field `trigger_type` at line 1 column 2")");
  const ApiEffectResponse unsupported = trigger("w", R"({"trigger_type":"graph_change"})");
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_EQ(unsupported.body, R"({"code":"MARNIVOLE_INVALID_REQUEST","message":"unsupported trigger_type"})");

  // 404: no row; a row whose service has no definition in the log.
  EXPECT_EQ(trigger("ghost", R"({"trigger_type":"restart"})").body,
            R"({"code":"MARNIVOLE_SERVICE_NOT_FOUND","message":"Unknown service_id: ghost"})");
  // A row alone does not make a service: this one is written past the log, so there is no
  // definition to trigger.
  put_row("orphan", R"({"service_id":"orphan"})");
  EXPECT_EQ(trigger("orphan", R"({"trigger_type":"restart"})").status, 404);
  // Nothing has been declared so far, so an empty log shows that none of the refusals above wrote
  // an event.
  EXPECT_TRUE(history().empty());

  // 409: the latest definition's properties are no object.
  declare_ok(R"({"service_id":"w","target_ref":"wf"})");
  // Appended straight to the log, because the properties are an array and the test needs a
  // definition of that shape. The trigger finds it inside its transaction, which aborts, and the
  // reason reaches the caller in the message.
  raw_append("bad", R"({"metadata":{"entity_type":"service_definition","service_id":"w","updated_at_ms":99999},"properties":[]})");
  const std::size_t logged = history().size();
  EXPECT_EQ(trigger("w", R"({"trigger_type":"restart"})").body,
            R"({"code":"MARNIVOLE_SERVICE_TRIGGER_CONFLICT","message":"transaction aborted: service definition properties must be an object"})");
  EXPECT_EQ(history().size(), logged);
}

TEST_P(ServiceTriggerTest, AFailedAdmissionLeavesNothing) {
  declare_ok(R"({"service_id":"w","target_ref":"wf"})");
  // The run id the trigger will draw (after the turn node's) is taken.
  const std::string taken_id = numbered(uuids_drawn_ + 2);
  store_op::CreateServerRun create;
  create.run.run_id = taken_id;
  create.run.conversation_id = "c";
  create.run.workflow_id = "x";
  ASSERT_TRUE(store_->run(create).has_value());
  const std::string before = stored_text("w");
  const std::size_t logged = history().size();
  // The clash comes up when the run is created. The events, the row and the lane message belong to
  // the same transaction, so the checks below expect none of them to remain.
  const ApiEffectResponse answer = trigger("w", R"({"trigger_type":"restart"})");
  EXPECT_EQ(answer.status, 409) << answer.body;
  EXPECT_EQ(member(answer, "code"), R"("MARNIVOLE_SERVICE_TRIGGER_CONFLICT")");
  EXPECT_EQ(history().size(), logged);
  EXPECT_EQ(stored_text("w"), before);
  EXPECT_TRUE(runtime_messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceTriggerTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         testing::backend_name);

// Concurrent triggers on PostgreSQL, where the row, service and admission
// locks stand in for SQLite's single writer.
class ServiceTriggerRaceTest : public ServiceTriggerTest {
 protected:
  // Runs call(0) to call(count - 1) on threads of their own and returns the answers by index. The
  // threads refer to locals of this function, so they must be joined before it returns.
  template <class Call>
  std::vector<ApiEffectResponse> at_once(int count, Call call) {
    // Sized before the threads start: each one writes its own element and the vector never grows,
    // so no lock is needed.
    std::vector<ApiEffectResponse> answers(count);
    std::barrier start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        // Holds every thread until the last one has arrived, so that the calls overlap instead of
        // running in the order the threads were created.
        start.arrive_and_wait();
        answers[i] = call(i);
      });
    }
    for (std::thread& thread : threads) thread.join();
    return answers;
  }
};

TEST_P(ServiceTriggerRaceTest, TriggersOfOneServiceAdmitOneRun) {
  declare_ok(R"({"service_id":"w","target_ref":"wf"})");
  // Whichever thread comes first admits the run. The other seven are held back by that child and
  // get the stored row, so all eight answer 200 with the same run id.
  const auto answers = at_once(8, [&](int) { return trigger("w", R"({"trigger_type":"restart"})"); });
  ASSERT_EQ(runs().size(), 1u);
  const std::string run_id = runs().front().run_id;
  for (const ApiEffectResponse& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(member(answer, "current_child_run_id"), "\"" + run_id + "\"");
  }
  // Five is what one declaration and one taken trigger write in the first test; a second taken
  // trigger would have added more.
  EXPECT_EQ(event_types("w").size(), 5u);
}

TEST_P(ServiceTriggerRaceTest, TheBoundHoldsAcrossServicesAndSubmissions) {
  max_queue_ = 1;
  for (int round = 0; round < 3; ++round) {
    clear_messages();
    const std::string a = "a" + std::to_string(round);
    const std::string b = "b" + std::to_string(round);
    declare_ok(R"({"service_id":")" + a + R"(","target_ref":"wf"})");
    declare_ok(R"({"service_id":")" + b + R"(","target_ref":"wf"})");
    // Two different services, so neither one's child run can hold the other back; what they share
    // is the queue bound of one.
    auto answers = at_once(2, [&](int i) { return trigger(i == 0 ? a : b, R"({"trigger_type":"restart"})"); });
    // Either may win, so the statuses are compared without regard to order.
    std::multiset<int> statuses = {answers[0].status, answers[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 429})) << answers[0].body << " " << answers[1].body;
    EXPECT_EQ(runtime_messages().size(), 1u);

    // The winner's message still fills the queue and its service has a live child, so the second
    // half needs an empty inbox and a new service.
    clear_messages();
    const std::string c = "c" + std::to_string(round);
    declare_ok(R"({"service_id":")" + c + R"(","target_ref":"wf"})");
    answers = at_once(2, [&](int i) {
      // A direct submission passes its own bound of 1 and answers 202 when admitted, where a
      // trigger answers 200. Both count the same inbox, so exactly one may get in.
      return i == 0 ? trigger(c, R"({"trigger_type":"restart"})")
                    : submit_runtime_run(*store_, 1, R"({"workflow_id":"wf","conversation_id":"conv"})");
    });
    const bool trigger_won = answers[0].status == 200;
    EXPECT_EQ(answers[0].status, trigger_won ? 200 : 429) << answers[0].body;
    EXPECT_EQ(answers[1].status, trigger_won ? 429 : 202) << answers[1].body;
    EXPECT_EQ(runtime_messages().size(), 1u);
  }
}

// Without the registry and service locks a declaration could write its fold
// over a concurrent trigger's row (or the reverse): the stored row must stay
// the fold of the log.
TEST_P(ServiceTriggerRaceTest, DeclarationsRacingTriggersLeaveTheFold) {
  // An agent target has no child run and the declaration sets no window, so triggers are not held
  // back and keep writing rows that compete with the declarations.
  declare_ok(R"({"service_id":"s","target_kind":"agent","target_ref":"wf"})");
  for (int round = 0; round < 6; ++round) {
    const auto answers = at_once(4, [&](int i) {
      return i % 2 == 0 ? trigger("s", R"({"trigger_type":"message arrival"})")
                        : declare(R"({"service_id":"s","target_kind":"agent","target_ref":"wf"})");
    });
    for (const ApiEffectResponse& answer : answers) EXPECT_EQ(answer.status, 200) << answer.body;
    // The log is folded anew after each round, once the threads are joined, and the result must
    // match the stored row in every member.
    auto folded = service_projection_values(history());
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(projection_payload_json(folded->at("s").row), stored_text("s")) << "round " << round;
  }
}

// Deriving from ServiceTriggerTest shares its helpers but not its tests, so only the race tests
// run here, on PostgreSQL alone.
INSTANTIATE_TEST_SUITE_P(Postgres, ServiceTriggerRaceTest, ::testing::Values(Backend::kPostgres),
                         testing::backend_name);

}  // namespace service_trigger_test
}  // namespace marnivole
