// The operation dispatch of the SQLite bridge: the answer of each kind, the
// run filter of the lane listing, and batches (which kinds they take, all or
// nothing, the abort flag, inside an external transaction).
#include "python/bridge/sqlite_operation_json.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "python/bridge/sqlite_bridge_testing.h"
#include "python/bridge/store_request_corpus.h"

namespace marnivole {
namespace sqlite_operation_json_test {

using testing::SqliteBridgeFixture;

// One request of a script and its answer ("=..." or "CODE: message").
struct Step {
  // JSON object text of one request, starting with its kind. It is also printed when the step
  // fails.
  std::string operation;
  // Compared as exact text, so member order and spacing of the answer count, as does the whole
  // error message.
  std::string outcome;
};

// Plays the steps in order on one fixture, so a step sees what earlier ones stored. A mismatch is
// reported without stopping the script, and later steps may then fail only because of it: read the
// first failure first.
void run_script(SqliteBridgeFixture& fixture, const std::vector<Step>& steps, std::string_view envelope) {
  int at = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(fixture.call(step.operation, envelope), step.outcome) << "step " << at << ": " << step.operation;
    ++at;
  }
}

// Builds a lane message request in which only the id, run and creation time vary. The texts are
// pasted in unescaped, so they must hold no quote or backslash. No namespace is sent; the clear of
// "default" in AnswersOfSingleOperations relies on the message landing there.
std::string lane(std::string_view id, std::string_view run, int created) {
  std::string text = R"({"kind":"project_lane_message","message_id":")" + std::string(id) +
                     R"(","inbox_id":"i","conversation_id":"c","recipient_id":"r","sender_id":"s","msg_type":"t",)"
                     R"("status":"pending","created_at":)" +
                     std::to_string(created) + R"(,"available_at":0)";
  // An empty run leaves the member out altogether, which makes a message of no run rather than one
  // whose run is the empty text.
  if (!run.empty()) text += R"(,"run_id":")" + std::string(run) + '"';
  return text + '}';
}

// Reduces a listing to its ids in answer order by scanning the text, without parsing JSON: an
// answer holding messages x1 and x2 becomes "[x1,x2]", and "=[]" becomes "[]".
std::string listed_ids(const std::string& answer) {
  std::string ids;
  // The opening quote is part of the search text, so a "reply_to_message_id" member is not taken
  // for an id.
  for (std::size_t at = answer.find(R"("message_id":")"); at != std::string::npos;
       at = answer.find(R"("message_id":")", at + 1)) {
    // 14 is the length of the searched text, quotes and colon included. In =[{"message_id":"x1"
    // the match is at 3, the id begins at 17 and its closing quote is at 19, giving the two
    // characters x1.
    const std::size_t begin = at + 14;
    if (!ids.empty()) ids += ',';
    ids += answer.substr(begin, answer.find('"', begin) - begin);
  }
  // Anything but a list, such as an error, is passed on whole, so that the failed comparison shows
  // it instead of an empty list.
  return answer.starts_with("=[") ? "[" + ids + "]" : answer;
}

// The kinds a batch takes, by the refusal each other kind gets.
TEST_F(SqliteBridgeFixture, BatchTakesTheWriteAndSequenceKinds) {
  // get_index_job_result is left out because it has a refusal of its own, tested below. A kind
  // added to the corpus for SQLite must either join this set or raise the accepted count at the
  // end.
  const std::set<std::string> refused = {
      "open_init", "close", "begin_transaction", "commit_transaction", "rollback_transaction",
      "current_global_seq", "current_user_seq", "current_scoped_seq", "exclusive_raw_replay",
      "latest_retained_event_seq", "cursor_get", "recover_entity_projection", "rebuild_entity_projection",
      "get_named_projection", "list_named_projections", "get_stage1_node_projection",
      "list_stage1_node_projections", "get_workflow_design_snapshot", "get_workflow_design_delta", "get_server_run",
      "list_server_runs", "list_server_run_events", "apply_recorded_runtime_transition",
      "apply_claimed_recorded_runtime_transition", "read_recorded_runtime_state", "get_index_applied_fingerprint",
      "list_index_jobs", "get_projected_lane_message", "list_projected_lane_messages", "batch"};
  int accepted = 0;
  for (const auto& row : testing::minimal_rows()) {
    // Rows meant for Postgres alone say nothing about the SQLite dispatch and would upset the
    // count.
    if (row.protocols == testing::Protocols::kPostgres) continue;
    std::string item = R"({"kind":")" + row.kind + '"';
    // The row's fields are bare members without braces. The comma is added only when there are
    // some, since a trailing comma would make the item invalid JSON and hide the answer under
    // test.
    if (!row.fields.empty()) item += ',' + row.fields;
    item += '}';
    // One item per batch, so that the outcome belongs to this kind and not to a neighbour that
    // failed first.
    const std::string got = call(R"({"kind":"batch","operations":[)" + item + "]}");
    if (row.kind == "get_index_job_result") {
      EXPECT_EQ(got,
                "STORE_TRANSACTION_ABORTED: transaction aborted: get_index_job_result is not available inside a "
                "transaction");
    } else if (refused.contains(row.kind)) {
      EXPECT_EQ(got, "STORE_OPERATION_INVALID: transaction aborted: unsupported SQLite batch operation") << row.kind;
    } else {
      ++accepted;
      // Only the refusal of the kind is ruled out. A minimal row may still fail in the store for
      // want of the data it refers to, and that counts as accepted here.
      EXPECT_EQ(got.find("unsupported SQLite batch operation"), std::string::npos) << row.kind << ": " << got;
    }
  }
  // Keeps the loop from passing on a shortened corpus. It counts rows that reached the last
  // branch, so it changes whenever such a row is added or removed.
  EXPECT_EQ(accepted, 43);
}

// All steps share one store, and their order carries the expected numbers: a user sequence set to
// 7 gives 8 next, and the prune to 0 removes the event with seq 1, so it answers 1 and then 0. The
// final cursor error names latest sequence 0 for the same reason; without that prune the event
// would still be there.
TEST_F(SqliteBridgeFixture, AnswersOfSingleOperations) {
  // Sent only after the steps that expect no run "r" and an empty run list; moving it up would
  // break them.
  const std::string run = R"({"kind":"create_server_run","run_id":"r","conversation_id":"c","workflow_id":"w",)"
                          R"("user_turn_node_id":"u"})";
  const std::vector<Step> steps = {
      {R"({"kind":"open_init"})", R"(={"initialized":true})"},
      {R"({"kind":"open_init"})", R"(={"initialized":true})"},
      {R"({"kind":"set_user_seq","user_id":"u","value":7})", "=null"},
      {R"({"kind":"next_user_seq","user_id":"u"})", "=8"},
      {R"({"kind":"set_scoped_seq","scope_id":"s","value":2})", "=null"},
      {R"({"kind":"current_scoped_seq","scope_id":"s"})", "=2"},
      // Every get kind answers null when nothing is found, every list [].
      {R"({"kind":"get_named_projection","namespace":"n","key":"k"})", "=null"},
      {R"({"kind":"get_stage1_node_projection","namespace":"n","key":"k"})", "=null"},
      {R"({"kind":"get_workflow_design_snapshot","workflow_id":"w","max_version":1,"schema_version":1})", "=null"},
      {R"({"kind":"get_workflow_design_delta","workflow_id":"w","version":1,"schema_version":1})", "=null"},
      {R"({"kind":"get_server_run","run_id":"r"})", "=null"},
      {R"({"kind":"get_projected_lane_message","message_id":"m"})", "=null"},
      {R"({"kind":"get_index_applied_fingerprint","coalesce_key":"k"})", "=null"},
      {R"({"kind":"get_index_job_result","job_id":"j"})", "=null"},
      {R"({"kind":"read_recorded_runtime_state","run_id":"r","workflow_id":"w","conversation_id":"c"})", "=null"},
      {R"({"kind":"list_server_runs"})", "=[]"},
      {R"({"kind":"list_index_jobs"})", "=[]"},
      {R"({"kind":"list_named_projections","namespace":"n"})", "=[]"},
      // Counts of what was removed; clear_projection_namespace answers null.
      {R"({"kind":"raw_append","namespace":"n","event_id":"e1","entity_kind":"k","entity_id":"i","op":"ADD",)"
       R"("payload_json":"{}"})",
       R"(={"seq":1,"inserted":true,"event":{"namespace":"n","seq":1,"event_id":"e1","entity_kind":"k",)"
       R"("entity_id":"i","op":"ADD","payload_json":"{}","created_at":0}})"},
      {R"({"kind":"prune_entity_events_after","namespace":"n","to_seq":0})", "=1"},
      {R"({"kind":"prune_entity_events_after","namespace":"n","to_seq":0})", "=0"},
      {R"({"kind":"replace_named_projection","namespace":"n","key":"k","payload":{},"last_authoritative_seq":1,)"
       R"("last_materialized_seq":1,"projection_schema_version":1,"materialization_status":"ready"})",
       "=null"},
      {R"({"kind":"clear_projection_namespace","namespace":"n"})", "=null"},
      {R"({"kind":"list_named_projections","namespace":"n"})", "=[]"},
      {lane("m1", "", 1), "=null"},
      {R"({"kind":"clear_projected_lane_messages","namespace":"default"})", "=1"},
      {R"({"kind":"clear_projected_lane_messages","namespace":"default"})", "=0"},
      // Index jobs: a coalesced enqueue answers the job that carries the work.
      {R"({"kind":"enqueue_index_job","job_id":"j1","entity_kind":"doc","entity_id":"1","index_kind":"vec",)"
       R"("op":"UPSERT"})",
       R"(="j1")"},
      {R"({"kind":"enqueue_index_job","job_id":"j2","entity_kind":"doc","entity_id":"1","index_kind":"vec",)"
       R"("op":"UPSERT"})",
       R"(="j1")"},
      {R"({"kind":"get_index_job_result","job_id":"j1"})",
       R"(={"status":"existing","result_json":null,"result_sha256":null,"accepted_at":null})"},
      // Runs and their events.
      {run, "=null"},
      {R"({"kind":"append_server_run_event","run_id":"r","event_type":"run.note","payload_json":"{\"a\":1}"})",
       R"(={"seq":1,"run_id":"r","event_type":"run.note","payload":{"a":1},"created_at_ms":0})"},
      // A payload that is not JSON is refused by the store before it is
      // written, so no stored event can fail its answer later.
      {R"({"kind":"append_server_run_event","run_id":"r","event_type":"run.note","payload_json":"{"})",
       "STORE_PERSISTENCE_FAILED: event payload is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"kind":"list_server_run_events","run_id":"r"})",
       R"(=[{"seq":1,"run_id":"r","event_type":"run.note","payload":{"a":1},"created_at_ms":0}])"},
      {R"({"kind":"enqueue_index_job","job_id":"j3","namespace":"","entity_kind":"doc","entity_id":"1",)"
       R"("index_kind":"vec","op":"UPSERT"})",
       "STORE_PERSISTENCE_FAILED: namespace must not be empty"},
      {R"({"kind":"strict_cursor_advance","namespace":"n","consumer":"c","last_seq":5})",
       "STORE_CURSOR_OUT_OF_RANGE: replay cursor 5 exceeds latest event sequence 0"},
  };
  run_script(*this, steps, R"("context_id":"A")");
}

// Shows that the limit is applied after the run filter. The first two messages overall are a1 and
// x1, so limiting first would leave just x1 for run "x", where the answer must be x1,x2.
TEST_F(SqliteBridgeFixture, LaneListingByRun) {
  // Five messages of run "x" among messages of other runs and of none.
  const std::vector<std::string> messages = {lane("a1", "y", 1), lane("x1", "x", 2), lane("x2", "x", 3),
                                             lane("n1", "", 4),  lane("x3", "x", 5), lane("y2", "y", 6),
                                             lane("x4", "x", 7), lane("x5", "x", 8)};
  // Stops the test at the first message not stored, since the listings below would mean nothing
  // without all eight.
  for (const std::string& message : messages) ASSERT_EQ(call(message), "=null");
  struct Case {
    // Members that follow the kind in the request. It must not be empty, because a comma is always
    // written before it.
    std::string fields;
    std::string ids;
  };
  // Creation times 1 to 8 fix the order. Newest first must sort before it limits: reversing the
  // oldest two would give x2,x1 instead of x5,x4. A limit of 0 means no messages, not unlimited,
  // and without a run_id messages of every run are listed.
  const std::vector<Case> cases = {
      {R"("run_id":"x","limit":2)", "[x1,x2]"},
      {R"("run_id":"x","limit":2,"newest_first":true)", "[x5,x4]"},
      {R"("run_id":"x","limit":0)", "[]"},
      {R"("run_id":"x","limit":9)", "[x1,x2,x3,x4,x5]"},
      {R"("run_id":"z","limit":9)", "[]"},
      {R"("limit":2)", "[a1,x1]"},
      // reply_to_message_id has no effect on this backend.
      {R"("run_id":"x","limit":2,"reply_to_message_id":"nope")", "[x1,x2]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed_ids(call(R"({"kind":"list_projected_lane_messages",)" + c.fields + "}")), c.ids) << c.fields;
  }
}

// Runs the failing batches first, checks that they left nothing, and only then lets the same three
// items succeed. That success shows the items were valid, so the earlier failures came from the
// abort flag and not from the items.
TEST_F(SqliteBridgeFixture, BatchIsAllOrNothing) {
  const std::string run = R"({"kind":"create_server_run","run_id":"r","conversation_id":"c","workflow_id":"w",)"
                          R"("user_turn_node_id":"u"})";
  const std::string event = R"({"kind":"append_server_run_event","run_id":"r","event_type":"run.note",)"
                            R"("payload_json":"{}"})";
  // The order matters: the event and the message both name run "r", which the first item creates.
  const std::string three = run + ',' + event + ',' + lane("m", "r", 1);
  const std::string aborted = "STORE_TRANSACTION_ABORTED: transaction aborted: requested by SQLite JSON ABI abort flag";
  const std::string unsupported = "STORE_OPERATION_INVALID: transaction aborted: unsupported SQLite batch operation";
  // Sums the three tables the items write to. Counts cannot be negative, so 0 means that all three
  // are empty.
  auto rows = [&] {
    return count("SELECT (SELECT COUNT(*) FROM server_runs) + (SELECT COUNT(*) FROM server_run_events) + "
                 "(SELECT COUNT(*) FROM projected_lane_messages)");
  };
  const std::vector<Step> steps = {
      {R"({"kind":"batch","operations":[]})", "=[]"},
      {R"({"kind":"batch","operations":[],"abort":true})", aborted},
      {R"({"kind":"batch","abort":true,"operations":[)" + three + "]}", aborted},
      // The second item is refused: the first is rolled back, the third never runs.
      {R"({"kind":"batch","operations":[)" + run + R"(,{"kind":"get_server_run","run_id":"r"},)" + lane("m", "r", 1) +
           "]}",
       unsupported},
      // The first error wins over the abort flag.
      {R"({"kind":"batch","abort":true,"operations":[)" + run + R"(,{"kind":"batch","operations":[]}]})", unsupported},
      {R"({"kind":"batch","operations":[{"kind":"get_index_job_result","job_id":"j"}]})",
       "STORE_TRANSACTION_ABORTED: transaction aborted: get_index_job_result is not available inside a transaction"},
      // An event whose payload cannot be answered is not kept inside a batch.
      {R"({"kind":"batch","operations":[)" + run +
           R"(,{"kind":"append_server_run_event","run_id":"r","event_type":"run.note","payload_json":"nope"}]})",
       "STORE_PERSISTENCE_FAILED: event payload is not valid JSON: expected ident at line 1 column 2"},
  };
  run_script(*this, steps, R"("context_id":"A")");
  // Checked once for the whole script: a row kept by any of its batches would show here, though
  // not which batch left it.
  EXPECT_EQ(rows(), 0);

  // The answer is an array with one entry per item, in item order. Writes that answer nothing on
  // their own still hold their place as null.
  EXPECT_EQ(call(R"({"kind":"batch","operations":[)" + three + "]}"),
            R"(=[null,{"seq":1,"run_id":"r","event_type":"run.note","payload":{},"created_at_ms":0},null])");
  // One run, one event and one message.
  EXPECT_EQ(rows(), 3);
  // Items see the writes before them.
  EXPECT_EQ(call(R"({"kind":"batch","operations":[{"kind":"next_global_seq"},{"kind":"next_global_seq"},)"
                 R"({"kind":"set_user_seq","user_id":"u","value":4},{"kind":"next_user_seq","user_id":"u"},)"
                 R"({"kind":"raw_append","namespace":"n","event_id":"e","entity_kind":"k","entity_id":"i",)"
                 R"("op":"ADD","payload_json":"{}"},{"kind":"prune_entity_events_after","namespace":"n","to_seq":0}]})"),
            R"(=[1,2,null,5,{"seq":1,"inserted":true,"event":{"namespace":"n","seq":1,"event_id":"e",)"
            R"("entity_kind":"k","entity_id":"i","op":"ADD","payload_json":"{}","created_at":0}},1])");
}

// Uses the global sequence as a probe: each number drawn shows whether earlier draws were kept or
// undone, first across a rollback of the whole transaction, then across the failure of one batch
// inside it.
TEST_F(SqliteBridgeFixture, BatchInsideAnExternalTransaction) {
  // Requests with this envelope run inside transaction T. The id can be used again for the second
  // begin because a successful rollback clears it from the cache entry.
  const std::string tx = R"("context_id":"A","transaction_id":"T")";
  const std::string batch = R"({"kind":"batch","operations":[{"kind":"next_global_seq"},{"kind":"next_global_seq"}]})";
  // Without an open transaction the requests naming T would be refused as stale, so nothing after
  // this could be judged.
  ASSERT_EQ(call(R"({"kind":"begin_transaction"})", tx), "=null");
  EXPECT_EQ(call(batch, tx), "=[1,2]");
  // The batch succeeded but must not have committed by itself, so the numbers it drew are not
  // visible here yet. The condition lets both a missing row and a row at 0 pass.
  EXPECT_EQ(count("SELECT COUNT(*) FROM global_seq WHERE value > 0"), 0);
  EXPECT_EQ(call(R"({"kind":"rollback_transaction"})", tx), "=null");
  // Asked without the transaction id, once the transaction has ended: both draws are undone.
  EXPECT_EQ(call(R"({"kind":"current_global_seq"})"), "=0");

  ASSERT_EQ(call(R"({"kind":"begin_transaction"})", tx), "=null");
  // Again 1 and 2, not 3 and 4, because the rollback restored the counter.
  EXPECT_EQ(call(batch, tx), "=[1,2]");
  // A failed batch rolls back to its savepoint; the transaction stays open.
  EXPECT_EQ(call(R"({"kind":"batch","abort":true,"operations":[{"kind":"next_global_seq"}]})", tx),
            "STORE_TRANSACTION_ABORTED: transaction aborted: requested by SQLite JSON ABI abort flag");
  // The aborted batch had drawn 3. Its savepoint took back that draw alone; undoing the whole
  // transaction would have lost the 2 as well. This read is a request of its own because a batch
  // does not take the kind.
  EXPECT_EQ(call(R"({"kind":"current_global_seq"})", tx), "=2");
  EXPECT_EQ(call(R"({"kind":"commit_transaction"})", tx), "=null");
  // Selects the stored value itself, not a number of rows: the commit kept the draws of the good
  // batch and none of the aborted one.
  EXPECT_EQ(count("SELECT value FROM global_seq"), 2);
}

}  // namespace sqlite_operation_json_test
}  // namespace marnivole
