/*
 * Tests how a submitted workflow run is admitted, first as a payload and then as stored records.
 * The table test turns request bodies, with or without a graph plan, into admission payloads and
 * compares their full text, without a store. The store tests open a SQLite store for each test and
 * do the admission work inside transactions: one follows a run, its first event and its lane
 * message through a single write, the other counts the queue. The seq given to the event ties the
 * two halves together, since the stored message payload ends with it.
 */
#include "workflow/runs/runtime_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/runs/run_submission.h"
#include "json/json_reader.h"
#include "store-sqlite/core/store.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace runtime_admission_test {

// The result is unwrapped with value(), so a body has to be a readable request; there is no path
// here for a refused one.
RuntimeSubmitRun submission(const std::string& body) { return read_runtime_request<RuntimeSubmitRun>(body).value(); }

// The run id and the turn node id are arguments, not part of the body, which is why each expected
// payload has "r" and "wf_turn|r". Without a plan the graph comes from the submission itself.
std::string payload_text(const std::string& body, const std::optional<RuntimeGraphPlan>& plan = std::nullopt) {
  return record_to_text(submitted_admission_payload(submission(body), "r", "wf_turn|r", plan));
}

// The members that come out alike in each row, up to turn_node_id. A row's expected text goes on
// from user_id.
const std::string kHead =
    R"({"contract_version":1,"kind":"workflow.run.execute","run_id":"r","workflow_id":"w","conversation_id":"c",)"
    R"("turn_node_id":"wf_turn|r",)";

TEST(SubmittedAdmissionPayload, Table) {
  // A graph of two nodes, s leading to j. The start node's entry in node_ops, "begin", is what the
  // payload must show as its op.
  RuntimeGraphPlan plan;
  plan.start_node_id = "s";
  plan.join_node_ids = {"j"};
  plan.start_join_mask = 1;
  plan.node_ops = {{"j", "noop"}, {"s", "begin"}};
  // The fields not set here, such as multiplicity and priority, appear in route_json with their
  // defaults.
  RuntimeStaticRoute route;
  route.source_node_id = "s";
  route.target_node_id = "j";
  route.aliases = {"j"};
  route.join_mask = 1;
  plan.static_routes = {route};
  // Serves as both input and expected output: a submitted route has to read and write back to the
  // same text, and the plan's route has to render to it as well.
  const std::string route_json =
      R"({"edge_id":"","source_node_id":"s","target_node_id":"j","aliases":["j"],"join_mask":1,"predicate":null,)"
      R"("multiplicity":"one","is_default":false,"priority":100,"source_fanout":true})";

  struct Row {
    std::string name;
    // Ids are trimmed, including the wide space U+3000: " w\t" becomes "w". The runtime kind is
    // not: " async" is kept as given and, not being exactly "async", gets the worker protocol
    // sync-v1.
    std::string body;
    // When present, the plan's graph wins over the submitted one: join node "q" with mask 9 gives
    // way to "j" with mask 1, and the blank start node to "s".
    std::optional<RuntimeGraphPlan> plan;
    // Initial state keys that the admission sets replace a submitted key in its place, or are
    // appended when new. In the budgets row _rt_worker_protocol stays first and changes from 0 to
    // "async-v2", token_budget changes from 2 to 500 after x, and time_budget_ms is added at the
    // end. An empty priority_class turns into "foreground", yet an empty user_id stays empty.
    std::string payload;
  };
  const std::vector<Row> rows{
      {"defaults", R"({"workflow_id":" w\t","conversation_id":"\u3000c"})", std::nullopt,
       kHead + R"("user_id":null,"initial_state":{"_rt_worker_protocol":"sync-v1"},"priority_class":"foreground",)"
               R"("token_budget":null,"time_budget_ms":null,"runtime_kind":"sync","worker_protocol":"sync-v1",)"
               R"("join_node_ids":[],"start_join_mask":0,"start_node_id":"start","op":"noop","runtime_routes":[]})"},
      {"async, budgets, state keys in place or appended",
       R"({"workflow_id":"w","conversation_id":"c","user_id":"","runtime_kind":"async","priority_class":"",)"
       R"("token_budget":500,"time_budget_ms":-1,"initial_state":{"_rt_worker_protocol":0,"x":1,"token_budget":2}})",
       std::nullopt,
       kHead + R"("user_id":"","initial_state":{"_rt_worker_protocol":"async-v2","x":1,"token_budget":500,)"
               R"("time_budget_ms":-1},"priority_class":"foreground","token_budget":500,"time_budget_ms":-1,)"
               R"("runtime_kind":"async","worker_protocol":"async-v2","join_node_ids":[],"start_join_mask":0,)"
               R"("start_node_id":"start","op":"noop","runtime_routes":[]})"},
      {"async only exactly", R"({"workflow_id":"w","conversation_id":"c","runtime_kind":" async"})", std::nullopt,
       kHead + R"("user_id":null,"initial_state":{"_rt_worker_protocol":"sync-v1"},"priority_class":"foreground",)"
               R"("token_budget":null,"time_budget_ms":null,"runtime_kind":" async","worker_protocol":"sync-v1",)"
               R"("join_node_ids":[],"start_join_mask":0,"start_node_id":"start","op":"noop","runtime_routes":[]})"},
      {"the submitted graph",
       R"({"workflow_id":"w","conversation_id":"c","start_node_id":" s ","node_ops":{"s":"go","a":"x"},)"
       R"("join_node_ids":["j"],"start_join_mask":3,"runtime_routes":[)" + route_json + "]}",
       std::nullopt,
       kHead + R"("user_id":null,"initial_state":{"_rt_routes":[)" + route_json +
           R"(],"_rt_node_ops":{"a":"x","s":"go"},"_rt_worker_protocol":"sync-v1"},"priority_class":"foreground",)"
           R"("token_budget":null,"time_budget_ms":null,"runtime_kind":"sync","worker_protocol":"sync-v1",)"
           R"("join_node_ids":["j"],"start_join_mask":3,"start_node_id":"s","op":"go","runtime_routes":[)" +
           route_json + "]}"},
      {"the plan's graph over the submission's",
       R"({"workflow_id":"w","conversation_id":"c","start_node_id":" ","join_node_ids":["q"],"start_join_mask":9,)"
       R"("initial_state":{"_rt_node_ops":1}})",
       plan,
       kHead + R"("user_id":null,"initial_state":{"_rt_node_ops":{"j":"noop","s":"begin"},"_rt_routes":[)" +
           route_json +
           R"(],"_rt_worker_protocol":"sync-v1"},"priority_class":"foreground","token_budget":null,)"
           R"("time_budget_ms":null,"runtime_kind":"sync","worker_protocol":"sync-v1","join_node_ids":["j"],)"
           R"("start_join_mask":1,"start_node_id":"s","op":"begin","runtime_routes":[)" + route_json + "]}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(payload_text(row.body, row.plan), row.payload);
  }
  // With the queue full, the exact classes "batch" and "background" are rejected. "Batch" and the
  // empty text are deferred like "foreground", so the match is case-sensitive and an unknown class
  // is not refused.
  EXPECT_EQ(queue_full_admission("batch"), "rejected");
  EXPECT_EQ(queue_full_admission("background"), "rejected");
  EXPECT_EQ(queue_full_admission("Batch"), "deferred");
  EXPECT_EQ(queue_full_admission("foreground"), "deferred");
  EXPECT_EQ(queue_full_admission(""), "deferred");
}

class RuntimeAdmissionStoreTest : public ::testing::Test {
 protected:
  // Opening can fail, so the store is moved into an optional member once it is known to be good; a
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto store = SqliteStore::open(dir_.file("store.sqlite"));
    ASSERT_TRUE(store) << store.error().display();
    store_.emplace(std::move(*store));
  }
  // Lets go of the store while its directory still exists, as dir_ lives until the fixture is
  // destroyed.
  void TearDown() override { store_.reset(); }

  // Writes one lane message in which only the id, the inbox and the status vary. A failed
  // ASSERT_TRUE returns from this helper alone, so the calling test is marked failed but goes on.
  void project(const std::string& id, const std::string& inbox, const std::string& status) {
    NewProjectedLaneMessage m;
    m.message_id = id;
    m.namespace_name = "workflow";
    m.purpose = "system";
    m.inbox_id = inbox;
    m.conversation_id = "c";
    m.msg_type = "other";
    m.status = status;
    ASSERT_TRUE(store_->run(store_op::ProjectLaneMessage{.message = m}));
  }

  // Declared before store_, so it is destroyed after it: members are destroyed in reverse order.
  testing::TempDir dir_;
  std::optional<SqliteStore> store_;
};

TEST_F(RuntimeAdmissionStoreTest, WritesTheRunItsEventAndItsMessage) {
  // Not const, because the seq is known only after the write and is filled in further down.
  RuntimeAdmissionPayload payload = submitted_admission_payload(
      submission(R"({"workflow_id":"w","conversation_id":"c","user_id":"u","start_node_id":"s"})"), "r", "t",
      std::nullopt);
  // The transaction hands back the seq of the event it wrote. 77 is the time passed in, found
  // again below as the message's created_at and available_at.
  auto seq = store_->transaction([&](UnitOfWork& uow) { return write_runtime_admission(uow, payload, "lane|1", 77); });
  ASSERT_TRUE(seq) << seq.error().display();

  auto run = store_->run(store_op::GetServerRun{.run_id = "r"});
  // Two checks: the outer result says that the read worked, the inner one that the run was found.
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status, "queued");
  EXPECT_EQ((*run)->user_id, "u");
  EXPECT_EQ((*run)->user_turn_node_id, "t");
  // The limit of 10 leaves room for extra events, so a size of 1 shows that the admission wrote
  // exactly one.
  auto events = store_->run(store_op::ListServerRunEvents{.run_id = "r", .after_seq = 0, .limit = 10});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].seq, *seq);
  EXPECT_EQ((*events)[0].event_type, "run.created");
  EXPECT_EQ((*events)[0].payload_json,
            R"({"run_id":"r","run_kind":"workflow_runtime","conversation_id":"c","workflow_id":"w",)"
            R"("status":"queued","turn_node_id":"t"})");

  auto message = store_->run(store_op::GetProjectedLaneMessage{.message_id = "lane|1"});
  ASSERT_TRUE(message && *message);
  const ProjectedLaneMessage& m = **message;
  // Eight fields joined into one text, so a single comparison covers them and a failure shows them
  // together.
  EXPECT_EQ(m.namespace_name + " " + m.purpose + " " + m.inbox_id + " " + m.conversation_id + " " + m.recipient_id +
                " " + m.sender_id + " " + m.msg_type + " " + m.status,
            "workflow system workflow-runtime c python-worker native-scheduler workflow.run.execute pending");
  EXPECT_EQ(m.run_id, "r");
  // The step is the submission's start node, and the correlation id below is the run id.
  EXPECT_EQ(m.step_id, "s");
  EXPECT_EQ(m.correlation_id, "r");
  EXPECT_EQ(m.created_at, 77);
  EXPECT_EQ(m.available_at, 77);
  EXPECT_FALSE(m.error_json);
  // The stored message carries the seq its event was given in the same transaction, so the payload
  // matches only once that seq is set here.
  payload.expected_event_seq = *seq;
  EXPECT_EQ(m.payload_json, record_to_text(payload));
  EXPECT_TRUE(m.payload_json->ends_with(",\"expected_event_seq\":" + std::to_string(*seq) + "}"));

  // The records built before the transaction are the ones written.
  const RuntimeAdmissionRecords records = runtime_admission_records(payload, "lane|1", 77);
  // Putting the seq into an already rendered text must give the same bytes as rendering the
  // payload with that seq.
  EXPECT_EQ(with_expected_event_seq(*records.message.payload_json, *seq), *m.payload_json);
  EXPECT_EQ(records.created_payload, (*events)[0].payload_json);
  // Seqs of one and of thirteen digits, and zero, which must be written like any other number.
  for (std::int64_t other : {std::int64_t{0}, std::int64_t{9}, std::int64_t{1234567890123}}) {
    RuntimeAdmissionPayload sequenced = payload;
    sequenced.expected_event_seq = other;
    EXPECT_EQ(with_expected_event_seq(*records.message.payload_json, other), record_to_text(sequenced)) << other;
  }

  // The same run again fails on the run's key and leaves nothing more.
  auto again = store_->transaction([&](UnitOfWork& uow) { return write_runtime_admission(uow, payload, "lane|2", 78); });
  // Only the message id is new, so the failure comes from run "r". The absence of "lane|2" shows
  // that the failed transaction left no message behind.
  EXPECT_FALSE(again);
  EXPECT_FALSE(*store_->run(store_op::GetProjectedLaneMessage{.message_id = "lane|2"}));
}

TEST_F(RuntimeAdmissionStoreTest, QueueCountsPendingAndClaimedOfTheRuntimeLaneUpToTheBound) {
  // Three pending and one claimed message in the runtime inbox make 4. The completed and
  // dead-letter ones, and the pending one in another inbox, must not count.
  project("p1", "workflow-runtime", "pending");
  project("p2", "workflow-runtime", "pending");
  project("p3", "workflow-runtime", "pending");
  project("c1", "workflow-runtime", "claimed");
  project("d1", "workflow-runtime", "completed");
  project("d2", "workflow-runtime", "dead_letter");
  project("o1", "elsewhere", "pending");
  // Pending and claimed count together up to the bound: the queue is full
  // exactly when the count reaches it.
  for (const auto& [bound, count] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {128, 4}, {5, 4}, {4, 4}, {3, 3}, {2, 2}, {1, 1}, {0, 0}}) {
    // The count is the smaller of 4 and the bound: 128 gives 4, 3 gives 3, and 0 gives 0. A result
    // below the bound therefore means there is still room.
    auto counted = store_->transaction([&](UnitOfWork& uow) {
      // The admission lock is taken before the count, in the same transaction. The error is
      // wrapped in the full result type because both returns of the lambda must have one type.
      if (auto locked = lock_runtime_queue_admission(uow); !locked) return DatabaseResult<std::uint64_t>(std::unexpected(locked.error()));
      return runtime_queue_count(uow, bound);
    });
    ASSERT_TRUE(counted) << counted.error().display();
    EXPECT_EQ(*counted, count) << bound;
  }
}

}  // namespace runtime_admission_test
}  // namespace marnivole
