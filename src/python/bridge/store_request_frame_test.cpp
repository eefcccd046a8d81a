// The operation frame of both store protocols: kind lists, the kind tag, the
// object and array forms, kinds without fields, the batch, and the request
// envelopes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/bridge/store_request.h"
#include "python/bridge/store_request_testing.h"

namespace marnivole {
namespace store_request_frame_test {

using testing::store_operation_outcome;
// Passed to expect_rows for rows that stand for an element of a batch's "operations". There a kind
// may be given as its position in the protocol's list; under kRequest, the default, the same
// integer is refused.
constexpr auto kBatch = StoreOperationPlace::kBatchElement;

// One case of a table. The leading "=" in the expected text sets a successful read apart from an
// error, so a row can't pass by returning the right words through the wrong path.
struct Row {
  // The JSON text of the operation or envelope to be read. It is also printed when the row fails,
  // since the rows carry no names.
  std::string input;
  std::string expected;  // "=<written operation>" or the error text
};

// Runs every row through the reader of the given protocol. The place applies to the whole table,
// so rows that need position kinds and rows that must refuse them belong in separate calls.
template <class Operation>
void expect_rows(const std::vector<Row>& rows, StoreOperationPlace place = StoreOperationPlace::kRequest) {
  for (const Row& row : rows) {
    // EXPECT rather than ASSERT, so a failing row doesn't hide the ones after it.
    EXPECT_EQ(store_operation_outcome<Operation>(row.input, place), row.expected) << row.input;
  }
}

// "one of `a`, `b`, ..." over every kind of a protocol.
template <class Operation>
std::string all_kinds() {
  // The names come from the same list the reader is tested with, so a row built on this checks the
  // wording and order of the message but not the names themselves. Those are pinned by
  // ListsInProtocolOrder against the literal lists below.
  std::string out = "one of ";
  bool first = true;
  for (std::string_view name : store_operation_kinds<Operation>()) {
    // The separator goes before each name but the first, which gives "one of `a`, `b`" with no
    // trailing comma.
    if (!first) out += ", ";
    first = false;
    out += "`" + std::string(name) + "`";
  }
  return out;
}

// The order is part of the protocol: inside a batch a kind may be written as its index here.
// Counting from 0, "current_user_seq" is 7, "cursor_get" is 19 and "batch" is 73, the last of 74.
// Inserting or moving a name renumbers those after it and breaks the rows that use positions.
const std::vector<std::string> kSqliteKinds = {
    "open_init", "close", "begin_transaction", "commit_transaction", "rollback_transaction", "current_global_seq",
    "next_global_seq", "current_user_seq", "next_user_seq", "set_user_seq", "current_scoped_seq", "next_scoped_seq",
    "set_scoped_seq", "alloc_event_seq", "raw_append", "raw_restore", "exclusive_raw_replay",
    "latest_retained_event_seq", "prune_entity_events_after", "cursor_get", "legacy_cursor_set",
    "strict_cursor_advance", "recover_entity_projection", "rebuild_entity_projection", "get_named_projection",
    "list_named_projections", "replace_named_projection", "compare_and_swap_named_projection",
    "compare_and_swap_named_projections", "clear_named_projection", "clear_projection_namespace",
    "get_stage1_node_projection", "list_stage1_node_projections", "replace_stage1_node_projection",
    "clear_stage1_node_projection", "put_workflow_design_snapshot", "get_workflow_design_snapshot",
    "clear_workflow_design_snapshots", "put_workflow_design_delta", "get_workflow_design_delta",
    "clear_workflow_design_deltas", "create_server_run", "get_server_run", "list_server_runs",
    "append_server_run_event", "list_server_run_events", "update_server_run", "request_server_run_cancel",
    "apply_recorded_runtime_transition", "apply_claimed_recorded_runtime_transition", "read_recorded_runtime_state",
    "get_index_applied_fingerprint", "set_index_applied_fingerprint", "enqueue_index_job", "claim_index_jobs",
    "mark_index_job_done", "accept_index_job_result", "get_index_job_result", "mark_index_job_failed",
    "bump_retry_and_requeue", "renew_index_job_lease", "requeue_index_job_at_tail", "list_index_jobs",
    "project_lane_message", "get_projected_lane_message", "update_projected_lane_message_status",
    "update_projected_lane_message_links", "list_projected_lane_messages", "clear_projected_lane_messages",
    "claim_projected_lane_messages", "ack_projected_lane_message", "requeue_projected_lane_message",
    "dead_letter_projected_lane_message", "batch",
};

// A separate order with its own positions, not a subset of the SQLite one. "cursor_get" is 24
// here, while 19 is "graph_projection_records", and "batch" is 72, the last of 73. A position
// therefore means nothing without its protocol.
const std::vector<std::string> kPostgresKinds = {
    "begin_transaction", "commit_transaction", "rollback_transaction", "ensure_schema", "next_global_seq",
    "current_global_seq", "next_user_seq", "current_user_seq", "set_user_seq", "get_index_applied_fingerprint",
    "set_index_applied_fingerprint", "create_graph_schema", "alloc_event_seq", "raw_append", "graph_mutation",
    "graph_metadata_patch_mutation", "graph_delete_mutation", "upsert_graph_projection",
    "patch_graph_projection_metadata", "graph_projection_records", "graph_projection_vector_query",
    "exclusive_raw_replay", "latest_retained_event_seq", "prune_entity_events_after", "cursor_get",
    "legacy_cursor_set", "strict_cursor_advance", "recover_entity_projection", "rebuild_entity_projection",
    "get_named_projection", "list_named_projections", "replace_named_projection",
    "compare_and_swap_named_projection", "compare_and_swap_named_projections", "clear_named_projection",
    "clear_projection_namespace", "put_workflow_design_snapshot", "get_workflow_design_snapshot",
    "clear_workflow_design_snapshots", "put_workflow_design_delta", "get_workflow_design_delta",
    "clear_workflow_design_deltas", "create_server_run", "get_server_run", "list_server_runs",
    "append_server_run_event", "list_server_run_events", "update_server_run", "request_server_run_cancel",
    "apply_recorded_runtime_transition", "apply_claimed_recorded_runtime_transition", "read_recorded_runtime_state",
    "enqueue_index_job", "claim_index_jobs", "mark_index_job_done", "accept_index_job_result",
    "get_index_job_result", "mark_index_job_failed", "bump_retry_and_requeue", "renew_index_job_lease",
    "requeue_index_job_at_tail", "list_index_jobs", "project_lane_message", "get_projected_lane_message",
    "update_projected_lane_message_status", "update_projected_lane_message_links", "list_projected_lane_messages",
    "clear_projected_lane_messages", "claim_projected_lane_messages", "ack_projected_lane_message",
    "requeue_projected_lane_message", "dead_letter_projected_lane_message", "batch",
};

// Pins names, order and lookup together. A new kind has to be added to the literal list at the
// same place as in the protocol, and the shared count below changes if both protocols gain it.
TEST(StoreRequestKinds, ListsInProtocolOrder) {
  auto sqlite = store_operation_kinds<SqliteStoreOperation>();
  auto postgres = store_operation_kinds<PostgresStoreOperation>();
  // Compares whole lists, so a missing, extra or moved name fails even where the sizes agree.
  EXPECT_EQ(std::vector<std::string>(sqlite.begin(), sqlite.end()), kSqliteKinds);
  EXPECT_EQ(std::vector<std::string>(postgres.begin(), postgres.end()), kPostgresKinds);
  std::size_t shared = 0;
  // Each SQLite name that the Postgres lookup also finds adds 1, since the bool converts to 0 or
  // 1. Of the 74 SQLite names, 10 have no Postgres counterpart: "open_init", "close",
  // "raw_restore", the three scoped sequence kinds and the four stage1 kinds. That leaves 64.
  for (std::string_view name : sqlite) shared += find_store_operation_kind<PostgresStoreOperation>(name).has_value();
  EXPECT_EQ(shared, 64u);
  for (std::size_t i = 0; i < kSqliteKinds.size(); ++i) {
    // The lookup must give back the list index, because that index is what a batch element may
    // use. An empty optional compares unequal to any i, so a name that isn't found fails here too.
    EXPECT_EQ(find_store_operation_kind<SqliteStoreOperation>(kSqliteKinds[i]), i);
  }
  // Lookup is case-sensitive, and a name that belongs to the other protocol alone isn't found.
  EXPECT_EQ(find_store_operation_kind<SqliteStoreOperation>("Batch"), std::nullopt);
  EXPECT_EQ(find_store_operation_kind<SqliteStoreOperation>("ensure_schema"), std::nullopt);
}

// Field order matters beyond error messages: the array form assigns values by position, so
// swapping two fields of a kind would change what an existing array means.
TEST(StoreRequestKinds, FieldNamesInDeclarationOrder) {
  auto fields = [](std::string_view kind) {
    // The lookup result is dereferenced without a check, so the argument must be a name from the
    // Postgres list.
    auto names = store_operation_fields<PostgresStoreOperation>(*find_store_operation_kind<PostgresStoreOperation>(kind));
    return std::vector<std::string>(names.begin(), names.end());
  };
  // A kind without fields gives an empty list, not an error.
  EXPECT_EQ(fields("commit_transaction"), std::vector<std::string>{});
  EXPECT_EQ(fields("batch"), (std::vector<std::string>{"operations", "abort"}));
  EXPECT_EQ(fields("list_projected_lane_messages"),
            (std::vector<std::string>{"namespace", "purpose", "inbox_id", "conversation_id", "run_id", "status",
                                      "msg_type", "sender_id", "recipient_id", "correlation_id",
                                      "reply_to_message_id", "created_at_gte", "created_at_lte", "available_at_gte",
                                      "available_at_lte", "limit", "newest_first"}));
}

// The kind is settled before the other members are looked at, wherever it stands:
// `{"namespace":5,"bogus":1,"kind":"Cursor_get"}` reports the unknown variant and not the two bad
// members. At request level it must be a string, so 73 is refused although it is the position of
// "batch". In a batch an unsigned integer is a position: 74 and 18446744073709551615 are out of
// range, while -1, 19.0 and -0 are refused by type, -0 because it is parsed as the floating point
// -0.0.
TEST(StoreRequestFrame, KindTag) {
  expect_rows<SqliteStoreOperation>({
      // "kind" first or last, faults of other members come after it.
      {R"({"kind":"cursor_get","namespace":"n","consumer":"c"})",
       R"(={"kind":"cursor_get","namespace":"n","consumer":"c"})"},
      {R"({"consumer":"c","namespace":"n","kind":"cursor_get"})",
       R"(={"kind":"cursor_get","namespace":"n","consumer":"c"})"},
      {R"({"kind":"cursor_get","kind":"latest_retained_event_seq","namespace":"n"})",
       R"(={"kind":"latest_retained_event_seq","namespace":"n"})"},
      {R"({"namespace":5,"bogus":1,"kind":"Cursor_get"})",
       "unknown variant `Cursor_get`, expected " + all_kinds<SqliteStoreOperation>()},
      {R"({"kind":"ensure_schema"})", "unknown variant `ensure_schema`, expected " + all_kinds<SqliteStoreOperation>()},
      {R"({"kind":" batch"})", "unknown variant ` batch`, expected " + all_kinds<SqliteStoreOperation>()},
      {R"({"kind":""})", "unknown variant ``, expected " + all_kinds<SqliteStoreOperation>()},
      {R"({"namespace":5})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":73})", "invalid type: integer `73`, expected variant identifier"},
      {R"({"kind":null,"x":1})", "invalid type: null, expected variant identifier"},
      {R"({"kind":["batch"]})", "invalid type: sequence, expected variant identifier"},
      {R"("x")", R"(invalid type: string "x", expected internally tagged enum SqliteStoreOperation)"},
      {R"(null)", "invalid type: null, expected internally tagged enum SqliteStoreOperation"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected internally tagged enum SqliteStoreOperation"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum SqliteStoreOperation"},
  });
  // The names offered in the message are those of the protocol being read, so a stage1 kind that
  // SQLite accepts is unknown here.
  expect_rows<PostgresStoreOperation>({
      {R"({"kind":"replace_stage1_node_projection","namespace":"n"})",
       "unknown variant `replace_stage1_node_projection`, expected " + all_kinds<PostgresStoreOperation>()},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum PostgresStoreOperation"},
  });
  // Inside a batch a kind may be a position.
  expect_rows<SqliteStoreOperation>(
      {
          {R"({"kind":19,"namespace":"n","consumer":"c"})",
           R"(={"kind":"cursor_get","namespace":"n","consumer":"c"})"},
          {R"({"kind":7,"user_id":"u"})", R"(={"kind":"current_user_seq","user_id":"u"})"},
          {R"({"kind":73,"operations":[]})", R"(={"kind":"batch","operations":[],"abort":false})"},
          {R"({"kind":74})", "invalid value: integer `74`, expected variant index 0 <= i < 74"},
          {R"({"kind":18446744073709551615})",
           "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 74"},
          {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
          {R"({"kind":19.0})", "invalid type: floating point `19.0`, expected variant identifier"},
          {R"({"kind":-0})", "invalid type: floating point `-0.0`, expected variant identifier"},
          {R"({"kind":1e3})", "invalid type: floating point `1000.0`, expected variant identifier"},
          {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      },
      kBatch);
  // The same numbers under the other list: 73 is "batch" for SQLite but one past the end here,
  // where the valid range is 0 to 72.
  expect_rows<PostgresStoreOperation>(
      {
          {R"({"kind":24,"namespace":"n","consumer":"c"})",
           R"(={"kind":"cursor_get","namespace":"n","consumer":"c"})"},
          {R"({"kind":73})", "invalid value: integer `73`, expected variant index 0 <= i < 73"},
          {R"({"kind":72,"operations":[]})", R"(={"kind":"batch","operations":[],"abort":false})"},
      },
      kBatch);
}

// In the object form a kind without fields accepts and drops all other members, even ones named
// like the fields of other kinds. The array form is strict instead: each value after the kind
// counts, so `["close",1,2]` fails with length 2. The written operation holds the kind alone.
TEST(StoreRequestFrame, KindsWithoutFieldsIgnoreTheirMembers) {
  expect_rows<SqliteStoreOperation>({
      {R"({"kind":"close","path":5,"kind2":[1]})", R"(={"kind":"close"})"},
      {R"({"x":{"y":null},"kind":"commit_transaction"})", R"(={"kind":"commit_transaction"})"},
      {R"({"kind":"next_global_seq","value":"anything"})", R"(={"kind":"next_global_seq"})"},
      {R"(["open_init"])", R"(={"kind":"open_init"})"},
      {R"(["open_init",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["close",1,2])", "invalid length 2, expected 0 elements in sequence"},
  });
  expect_rows<PostgresStoreOperation>({
      {R"({"kind":"ensure_schema","schema":1})", R"(={"kind":"ensure_schema"})"},
      {R"({"kind":"current_global_seq","x":null})", R"(={"kind":"current_global_seq"})"},
  });
}

// Members are checked in the order of the text, and missing fields are looked for after the last
// of them. So `"value":1,"x":1` reports `x` and not the absent `user_id`, and with both fields
// absent the one declared first is named. The list of expected names changes form with its size:
// one name alone, two joined by "or", three or more after "one of".
TEST(StoreRequestFrame, FieldsReadInOrder) {
  expect_rows<SqliteStoreOperation>({
      // The first faulty member ends the reading; missing fields come last.
      {R"({"kind":"set_user_seq","value":"10"})", R"(invalid type: string "10", expected i64)"},
      {R"({"kind":"set_user_seq","x":1,"value":"10"})", "unknown field `x`, expected `user_id` or `value`"},
      {R"({"kind":"set_user_seq","value":1,"x":1})", "unknown field `x`, expected `user_id` or `value`"},
      {R"({"kind":"set_user_seq","x":1,"y":1})", "unknown field `x`, expected `user_id` or `value`"},
      {R"({"kind":"set_user_seq"})", "missing field `user_id`"},
      {R"({"kind":"set_user_seq","user_id":"u"})", "missing field `value`"},
      {R"({"kind":"current_user_seq","value":1})", "unknown field `value`, expected `user_id`"},
      {R"({"kind":"current_user_seq","User_id":"u"})", "unknown field `User_id`, expected `user_id`"},
      {R"({"kind":"current_user_seq","user_id ":"u"})", "unknown field `user_id `, expected `user_id`"},
      {R"({"kind":"exclusive_raw_replay","to_seq":1})",
       "unknown field `to_seq`, expected one of `namespace`, `after_seq`, `limit`"},
      {R"({"kind":"exclusive_raw_replay","limit":1})", "missing field `namespace`"},
      // A key repeated in the text keeps its first place and its last value.
      {R"({"kind":"set_user_seq","value":1,"user_id":"u","value":2})",
       R"(={"kind":"set_user_seq","user_id":"u","value":2})"},
  });
}

TEST(StoreRequestFrame, ValueTypes) {
  // Splices the value in as raw JSON text, so a caller that wants a JSON string has to supply the
  // quotes. This one reaches an i64 field.
  auto seq = [](const std::string& value) { return R"({"kind":"set_user_seq","user_id":"u","value":)" + value + "}"; };
  // The same splice for a usize field, with the other required members filled in so that the
  // outcome depends on the limit alone.
  auto limit = [](const std::string& value) {
    return R"({"kind":"exclusive_raw_replay","namespace":"n","after_seq":0,"limit":)" + value + "}";
  };
  // The wording at the edges depends on what the parser makes of the number. 9223372036854775808
  // is 2^63, which still parses as an unsigned integer and so is an invalid value for i64.
  // 18446744073709551616 is 2^64, fits no 64-bit integer and becomes a floating point, shown
  // rounded and refused by type. One below the i64 minimum goes the same way. For usize, -1 is an
  // integer out of range and so an invalid value.
  expect_rows<SqliteStoreOperation>({
      {seq("-9223372036854775808"), R"(={"kind":"set_user_seq","user_id":"u","value":-9223372036854775808})"},
      {seq("9223372036854775807"), R"(={"kind":"set_user_seq","user_id":"u","value":9223372036854775807})"},
      {seq("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {seq("18446744073709551616"), "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {seq("-9223372036854775809"), "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {seq("5.0"), "invalid type: floating point `5.0`, expected i64"},
      {seq("1e3"), "invalid type: floating point `1000.0`, expected i64"},
      {seq("-0"), "invalid type: floating point `-0.0`, expected i64"},
      {seq("1.5"), "invalid type: floating point `1.5`, expected i64"},
      {seq("null"), "invalid type: null, expected i64"},
      {seq("true"), "invalid type: boolean `true`, expected i64"},
      {seq("[]"), "invalid type: sequence, expected i64"},
      {seq("{}"), "invalid type: map, expected i64"},
      {limit("0"), R"(={"kind":"exclusive_raw_replay","namespace":"n","after_seq":0,"limit":0})"},
      {limit("18446744073709551615"),
       R"(={"kind":"exclusive_raw_replay","namespace":"n","after_seq":0,"limit":18446744073709551615})"},
      {limit("-1"), "invalid value: integer `-1`, expected usize"},
      {limit("10.5"), "invalid type: floating point `10.5`, expected usize"},
      {limit(R"("10")"), R"(invalid type: string "10", expected usize)"},
      {R"({"kind":"current_user_seq","user_id":"a\"b\\c\td\u0001"})",
       R"(={"kind":"current_user_seq","user_id":"a\"b\\c\td\u0001"})"},
      {R"({"kind":"current_user_seq","user_id":null})", "invalid type: null, expected a string"},
      {R"({"kind":"current_user_seq","user_id":"\"q\"\n"})", R"(={"kind":"current_user_seq","user_id":"\"q\"\n"})"},
      {R"({"kind":"current_user_seq","user_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"raw_append","payload_json":{"a":1}})", "invalid type: map, expected a string"},
  });
  // The found string is shown in debug quoting.
  expect_rows<SqliteStoreOperation>({
      {R"({"kind":"set_user_seq","value":"a\"\\\t\n\r\u0000\u0007é"})",
       R"(invalid type: string "a\"\\\t\n\r\0\u{7}é", expected i64)"},
  });
}

// The first element is the kind and the rest fill the fields in declaration order; lengths in
// messages leave the kind out. Too few values names the struct variant and its field count, too
// many says "elements in sequence", and one field gives the singular "element". The number for too
// few is the position of the first field that has neither a value nor a default. The kind still
// has to be a string at request level, so `[19,"n","c"]` is refused here but accepted inside a
// batch.
TEST(StoreRequestFrame, ArrayForm) {
  expect_rows<SqliteStoreOperation>({
      {R"(["clear_projection_namespace","n"])", R"(={"kind":"clear_projection_namespace","namespace":"n"})"},
      {R"(["get_named_projection","n"])",
       "invalid length 1, expected struct variant SqliteStoreOperation::GetNamedProjection with 2 elements"},
      {R"(["current_user_seq"])",
       "invalid length 0, expected struct variant SqliteStoreOperation::CurrentUserSeq with 1 element"},
      {R"(["current_user_seq","u","v"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["get_named_projection","n","k","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["set_user_seq","u"])",
       "invalid length 1, expected struct variant SqliteStoreOperation::SetUserSeq with 2 elements"},
      {R"(["get_stage1_node_projection"])",
       "invalid length 0, expected struct variant SqliteStoreOperation::GetStage1NodeProjection with 2 elements"},
      {R"(["set_user_seq","u",1.0])", "invalid type: floating point `1.0`, expected i64"},
      {R"([])", "missing field `kind`"},
      {R"([19,"n","c"])", "invalid type: integer `19`, expected variant identifier"},
      // Defaulted fields may be left off the end; optional ones without a
      // default must be given.
      {R"(["recover_entity_projection","n","c","pn","pk",5])",
       R"(={"kind":"recover_entity_projection","namespace":"n","consumer":"c","projection_namespace":"pn",)"
       R"("projection_key":"pk","batch_limit":5,"abort_after_projection":false})"},
      {R"(["compare_and_swap_named_projection","n","k",{},null,null,1,1,1])",
       "invalid length 8, expected struct variant SqliteStoreOperation::CompareAndSwapNamedProjection with 9 "
       "elements"},
      {R"(["compare_and_swap_named_projection","n","k",{}])",
       "invalid length 3, expected struct variant SqliteStoreOperation::CompareAndSwapNamedProjection with 9 "
       "elements"},
      {R"(["batch"])", "invalid length 0, expected struct variant SqliteStoreOperation::Batch with 2 elements"},
      {R"(["batch",[]])", R"(={"kind":"batch","operations":[],"abort":false})"},
      {R"(["batch",[],true,1])", "invalid length 3, expected 2 elements in sequence"},
      // A kind whose fields are all defaulted stands alone.
      {R"(["list_server_runs"])",
       R"(={"kind":"list_server_runs","status":null,"workflow_id":null,"conversation_id":null,"limit":100})"},
  });
  // `["graph_delete_mutation","n"]` gives one value yet reports length 3: the two fields after it
  // fall back to defaults, and the one at position 3 can't. The length is thus not simply the
  // count of values given.
  expect_rows<PostgresStoreOperation>({
      {R"(["create_graph_schema",3])",
       R"(={"kind":"create_graph_schema","embedding_dim":3,"nodes_table":null,"edges_table":null,)"
       R"("documents_table":null,"domains_table":null})"},
      {R"(["create_graph_schema"])",
       "invalid length 0, expected struct variant PostgresStoreOperation::CreateGraphSchema with 5 elements"},
      {R"(["graph_delete_mutation","n"])",
       "invalid length 3, expected struct variant PostgresStoreOperation::GraphDeleteMutation with 8 elements"},
      {R"(["graph_mutation","n",null,null,"t","k","e","ADD",["r"],{}])",
       "invalid length 9, expected struct variant PostgresStoreOperation::GraphMutation with 10 elements"},
      {R"(["get_named_projection","n"])",
       "invalid length 1, expected struct variant PostgresStoreOperation::GetNamedProjection with 2 elements"},
      {R"(["compare_and_swap_named_projections"])",
       "invalid length 0, expected struct variant PostgresStoreOperation::CompareAndSwapNamedProjections with 1 "
       "element"},
  });
}

// Elements are read by the batch rules at every depth, so names, positions, objects and arrays may
// be mixed: the inner `"kind":73` is a batch and its `"kind":7` is "current_user_seq". The result
// is written with names and an explicit "abort". That field defaults to false when left out, but
// null is refused. Member order decides which fault is reported: with a bad "abort" and a bad
// element, the one that comes first in the text wins.
TEST(StoreRequestFrame, Batch) {
  expect_rows<SqliteStoreOperation>({
      {R"({"kind":"batch","operations":[]})", R"(={"kind":"batch","operations":[],"abort":false})"},
      {R"({"abort":true,"kind":"batch","operations":[{"kind":"close"},[19,"n","c"],)"
       R"({"operations":[{"kind":7,"user_id":"u"}],"kind":73}]})",
       R"(={"kind":"batch","operations":[{"kind":"close"},{"kind":"cursor_get","namespace":"n","consumer":"c"},)"
       R"({"kind":"batch","operations":[{"kind":"current_user_seq","user_id":"u"}],"abort":false}],"abort":true})"},
      {R"({"kind":"batch"})", "missing field `operations`"},
      {R"({"kind":"batch","abort":false})", "missing field `operations`"},
      {R"({"kind":"batch","operations":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"batch","operations":{}})", "invalid type: map, expected a sequence"},
      {R"({"kind":"batch","operations":[],"abort":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"batch","abort":1,"operations":[7]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"batch","operations":[],"aborts":true})", "unknown field `aborts`, expected `operations` or `abort`"},
      // The first failing element's own text, without its position.
      {R"({"kind":"batch","operations":[{"kind":"close"},{"kind":"open_init"},{"kind":"Close"}]})",
       "unknown variant `Close`, expected " + all_kinds<SqliteStoreOperation>()},
      {R"({"kind":"batch","operations":[{"kind":"close"},"x"]})",
       R"(invalid type: string "x", expected internally tagged enum SqliteStoreOperation)"},
      {R"({"kind":"batch","operations":[{"kind":74}]})",
       "invalid value: integer `74`, expected variant index 0 <= i < 74"},
      {R"({"kind":"batch","operations":[{"kind":"cursor_get","namespace":"n"}],"abort":"no"})",
       "missing field `consumer`"},
      {R"({"kind":"batch","abort":"no","operations":[{"kind":"cursor_get","namespace":"n"}]})",
       R"(invalid type: string "no", expected a boolean)"},
  });
  // Reading `[[72,[[24,"n","c"]]]]` from the outside: the request's operations hold one element,
  // an array whose 72 is "batch"; its single value is a list holding one "cursor_get" with
  // namespace "n" and consumer "c". Both batches get "abort" false by default.
  expect_rows<PostgresStoreOperation>({
      {R"({"kind":"batch","operations":[[72,[[24,"n","c"]]]]})",
       R"(={"kind":"batch","operations":[{"kind":"batch","operations":[{"kind":"cursor_get","namespace":"n",)"
       R"("consumer":"c"}],"abort":false}],"abort":false})"},
      {R"({"kind":"batch","operations":[{"kind":"open_init"}]})",
       "unknown variant `open_init`, expected " + all_kinds<PostgresStoreOperation>()},
  });
}

// Nesting is bounded by the JSON parser, before any operation is read. Each of the 63 batches
// opens an object and an array, which makes 126 levels, and the innermost object is the 127th.
// That text still reads; one more bracket around it makes 128 and fails.
TEST(StoreRequestFrame, DeepBatchesStopAtTheParsersNestingLimit) {
  std::string text;
  for (int i = 0; i < 63; ++i) text += R"({"kind":"batch","operations":[)";
  text += R"({"kind":"close"})";
  // Must close as many batches as the first loop opened, or the text would fail for its syntax and
  // not for its depth.
  for (int i = 0; i < 63; ++i) text += "]}";
  // Checks just the success mark and the start of the object, as the full result would be as long
  // as the input.
  EXPECT_EQ(store_operation_outcome<SqliteStoreOperation>(text).substr(0, 2), "={");
  // "unparsable: " is 12 characters long; the parser's own detail after it is left out of the
  // comparison. The prefix shows that the failure came from parsing and not from the array's
  // contents.
  EXPECT_EQ(store_operation_outcome<SqliteStoreOperation>("[" + text + "]").substr(0, 12), "unparsable: ");
}

// The counterpart of the repeated-key rows above, where the last value wins.
TEST(StoreRequestFrame, ReadFromTextKeepsRepeatedKeysApart) {
  // The text path buffers the operation as it stands: a repeated key is a
  // duplicate there (the bridges read parsed values, where it cannot occur).
  auto read = [](std::string_view text) {
    // Goes from the text straight to the request record, without a parsed value in between.
    // Success gives the written operation without the "=" mark of the other helpers, so the
    // expected texts here have none.
    auto request = record_from_text<SqliteStoreRequest>(text);
    return request ? testing::written_operation(request->operation) : request.error().display();
  };
  EXPECT_EQ(read(R"({"path":"p","operation":{"kind":"close","kind":"open_init"}})"), "duplicate field `kind`");
  EXPECT_EQ(read(R"({"path":"p","operation":{"kind":"current_user_seq","user_id":"a","user_id":"b"}})"),
            "duplicate field `user_id`");
  // Even when the fields precede the kind in the text, they are kept until the kind is known; the
  // output again has the kind first.
  EXPECT_EQ(read(R"({"path":"p","operation":{"user_id":"a","kind":"current_user_seq"}})"),
            R"({"kind":"current_user_seq","user_id":"a"})");
}

// ---- envelopes ------------------------------------------------------------------------

std::string sqlite_request(std::string_view text) {
  // Two stages with separate results: text that is no JSON ends here as "unparsable", so an
  // envelope row with a typing slip can't be mistaken for one that tests a reader error.
  auto parsed = parse_json(text);
  if (!parsed) return "unparsable";
  // The parsed value is moved into the reader and must not be used after this call.
  auto request = read_sqlite_store_request(std::move(*parsed));
  if (!request) return request.error().to_string();
  // Flattens the envelope to "=path|context|transaction|reuse or fresh|operation". An absent id
  // shows as "-", so null and a missing member look the same, while an empty string shows as
  // nothing between the bars. With just a path "db" and "open_init" the result is
  // `=db|-|-|fresh|{"kind":"open_init"}`.
  std::string out = "=" + request->path + "|" + request->context_id.value_or("-") + "|" +
                    request->transaction_id.value_or("-") + "|" + (request->reuse_session ? "reuse" : "fresh") + "|";
  return out + testing::written_operation(request->operation);
}

std::string postgres_request(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return "unparsable";
  auto request = read_postgres_store_request(std::move(*parsed));
  if (!request) return request.error().to_string();
  // The Postgres envelope has no context id or reuse flag, so its form is
  // "=dsn|schema|transaction|operation", again with "-" for an absent transaction id.
  return "=" + request->dsn + "|" + request->schema + "|" + request->transaction_id.value_or("-") + "|" +
         testing::written_operation(request->operation);
}

// The operation is read when its member is reached, so its faults take part in the text order:
// `{"operation":{},"x":1}` reports the missing `kind`, while `x` placed first is reported itself.
// It follows the request rules, hence 19 is refused as a kind. The two ids accept null as absent,
// but `reuse_session` doesn't: its false default covers only a member that is left out. An empty
// path is accepted.
TEST(StoreRequestEnvelope, Sqlite) {
  const std::vector<Row> rows = {
      {R"({"path":"db","operation":{"kind":"open_init"}})", R"(=db|-|-|fresh|{"kind":"open_init"})"},
      {R"({"operation":{"kind":"close"},"reuse_session":true,"transaction_id":"t","context_id":"c","path":""})",
       R"(=|c|t|reuse|{"kind":"close"})"},
      {R"({"path":"db","context_id":null,"transaction_id":null,"operation":{"kind":"close"}})",
       R"(=db|-|-|fresh|{"kind":"close"})"},
      {R"({"path":"db","reuse_session":null,"operation":{"kind":"close"}})", "invalid type: null, expected a boolean"},
      {R"({"path":"db","reuse_session":1,"operation":{"kind":"close"}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"path":"db","transaction_id":42,"operation":{"kind":"close"}})",
       "invalid type: integer `42`, expected a string"},
      {R"({"Path":"db","operation":{"kind":"close"}})",
       "unknown field `Path`, expected one of `path`, `context_id`, `transaction_id`, `reuse_session`, `operation`"},
      {R"({})", "missing field `path`"},
      {R"({"path":"db"})", "missing field `operation`"},
      {R"({"path":null,"operation":{"kind":"close"}})", "invalid type: null, expected a string"},
      {R"({"x":1,"operation":{}})",
       "unknown field `x`, expected one of `path`, `context_id`, `transaction_id`, `reuse_session`, `operation`"},
      {R"({"operation":{},"x":1})", "missing field `kind`"},
      {R"({"path":"db","operation":{"kind":19}})", "invalid type: integer `19`, expected variant identifier"},
      {R"({"path":"db","operation":"x"})",
       R"(invalid type: string "x", expected internally tagged enum SqliteStoreOperation)"},
      {R"("x")", R"(invalid type: string "x", expected struct SqliteStoreRequest)"},
      {R"(null)", "invalid type: null, expected struct SqliteStoreRequest"},
  };
  // The input is printed with each failure, as the rows share this one assertion.
  for (const Row& row : rows) EXPECT_EQ(sqlite_request(row.input), row.expected) << row.input;
}

// `dsn` and `schema` are both required but may be empty strings, and when both are missing `dsn`
// is named, as the first declared. An unknown member such as `path` is reported ahead of the
// missing `operation`. The envelope is also read from an array, which is why `[]` fails by length,
// against 4 elements, and not by type.
TEST(StoreRequestEnvelope, Postgres) {
  const std::vector<Row> rows = {
      {R"({"dsn":"d","schema":"s","operation":{"kind":"ensure_schema"}})", R"(=d|s|-|{"kind":"ensure_schema"})"},
      {R"({"dsn":"","schema":"","transaction_id":"t","operation":{"kind":"begin_transaction"}})",
       R"(=||t|{"kind":"begin_transaction"})"},
      {R"({"dsn":"d","operation":{"kind":"ensure_schema"}})", "missing field `schema`"},
      {R"({"operation":{"kind":"ensure_schema"}})", "missing field `dsn`"},
      {R"({"dsn":null,"schema":"s","operation":{"kind":"ensure_schema"}})", "invalid type: null, expected a string"},
      {R"({"dsn":"d","schema":"s","path":"p"})",
       "unknown field `path`, expected one of `dsn`, `schema`, `transaction_id`, `operation`"},
      {R"({"dsn":"d","schema":"s","operation":{"kind":"open_init"}})",
       "unknown variant `open_init`, expected " + all_kinds<PostgresStoreOperation>()},
      {R"([])", "invalid length 0, expected struct PostgresStoreRequest with 4 elements"},
      {R"(1)", "invalid type: integer `1`, expected struct PostgresStoreRequest"},
  };
  for (const Row& row : rows) EXPECT_EQ(postgres_request(row.input), row.expected) << row.input;
}

}  // namespace store_request_frame_test
}  // namespace marnivole
