/*
 * Checks the store's operation types and the way a store runs them, without a real database. The
 * first tests turn the operation-list macros into lists of kinds, compare these with the two
 * request formats, and pin access, defaults, table names and the reading of JSON into an
 * operation. The rest drive a fake store: run and transaction lead to write_transaction or read,
 * which hand the same FakeUnitOfWork to the callback, whose run overrides forward to handle. The
 * fakes log paths and calls, so a test can check the route as well as the result.
 */
#include "store/store_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_record.h"
#include "store/store_testing.h"

namespace marnivole {
namespace store_operations_test {

using testing::words;

// The trailing comma separates the kinds as a list macro applies this to its operations; a braced
// initialiser accepts the one left at the end.
#define MARNIVOLE_KIND_OF(Op) store_op::Op::kKind,
const std::vector<std::string_view> kShared = {MARNIVOLE_SHARED_STORE_OPERATIONS(MARNIVOLE_KIND_OF)};
const std::vector<std::string_view> kSqliteOnly = {MARNIVOLE_SQLITE_STORE_OPERATIONS(MARNIVOLE_KIND_OF)};
const std::vector<std::string_view> kPostgresOnly = {MARNIVOLE_POSTGRES_STORE_OPERATIONS(MARNIVOLE_KIND_OF)};
#undef MARNIVOLE_KIND_OF

// The kind lists of the two request formats, in their orders.
constexpr std::string_view kSqliteKinds =
    "open_init close begin_transaction commit_transaction rollback_transaction current_global_seq "
    "next_global_seq current_user_seq next_user_seq set_user_seq current_scoped_seq next_scoped_seq "
    "set_scoped_seq alloc_event_seq raw_append raw_restore exclusive_raw_replay latest_retained_event_seq "
    "prune_entity_events_after cursor_get legacy_cursor_set strict_cursor_advance recover_entity_projection "
    "rebuild_entity_projection get_named_projection list_named_projections replace_named_projection "
    "compare_and_swap_named_projection compare_and_swap_named_projections clear_named_projection "
    "clear_projection_namespace get_stage1_node_projection list_stage1_node_projections "
    "replace_stage1_node_projection clear_stage1_node_projection put_workflow_design_snapshot "
    "get_workflow_design_snapshot clear_workflow_design_snapshots put_workflow_design_delta "
    "get_workflow_design_delta clear_workflow_design_deltas create_server_run get_server_run "
    "list_server_runs append_server_run_event list_server_run_events update_server_run "
    "request_server_run_cancel apply_recorded_runtime_transition apply_claimed_recorded_runtime_transition "
    "read_recorded_runtime_state get_index_applied_fingerprint set_index_applied_fingerprint "
    "enqueue_index_job claim_index_jobs mark_index_job_done accept_index_job_result get_index_job_result "
    "mark_index_job_failed bump_retry_and_requeue renew_index_job_lease requeue_index_job_at_tail "
    "list_index_jobs project_lane_message get_projected_lane_message update_projected_lane_message_status "
    "update_projected_lane_message_links list_projected_lane_messages clear_projected_lane_messages "
    "claim_projected_lane_messages ack_projected_lane_message requeue_projected_lane_message "
    "dead_letter_projected_lane_message batch";
constexpr std::string_view kPostgresKinds =
    "begin_transaction commit_transaction rollback_transaction ensure_schema next_global_seq "
    "current_global_seq next_user_seq current_user_seq set_user_seq get_index_applied_fingerprint "
    "set_index_applied_fingerprint create_graph_schema alloc_event_seq raw_append graph_mutation "
    "graph_metadata_patch_mutation graph_delete_mutation upsert_graph_projection "
    "patch_graph_projection_metadata graph_projection_records graph_projection_vector_query "
    "exclusive_raw_replay latest_retained_event_seq prune_entity_events_after cursor_get legacy_cursor_set "
    "strict_cursor_advance recover_entity_projection rebuild_entity_projection get_named_projection "
    "list_named_projections replace_named_projection compare_and_swap_named_projection "
    "compare_and_swap_named_projections clear_named_projection clear_projection_namespace "
    "put_workflow_design_snapshot get_workflow_design_snapshot clear_workflow_design_snapshots "
    "put_workflow_design_delta get_workflow_design_delta clear_workflow_design_deltas create_server_run "
    "get_server_run list_server_runs append_server_run_event list_server_run_events update_server_run "
    "request_server_run_cancel apply_recorded_runtime_transition apply_claimed_recorded_runtime_transition "
    "read_recorded_runtime_state enqueue_index_job claim_index_jobs mark_index_job_done "
    "accept_index_job_result get_index_job_result mark_index_job_failed bump_retry_and_requeue "
    "renew_index_job_lease requeue_index_job_at_tail list_index_jobs project_lane_message "
    "get_projected_lane_message update_projected_lane_message_status update_projected_lane_message_links "
    "list_projected_lane_messages clear_projected_lane_messages claim_projected_lane_messages "
    "ack_projected_lane_message requeue_projected_lane_message dead_letter_projected_lane_message batch";

// The kinds of `protocol` that are neither control kinds nor in `left_out`,
// in protocol order.
std::vector<std::string_view> store_kinds(std::string_view protocol, const std::vector<std::string_view>& left_out) {
  // These are dropped for both formats, since the operation lists don't hold them. A name that a
  // format lacks does no harm: PostgreSQL has no open_init or close, so four of the six are taken
  // out there.
  const std::vector<std::string_view> control = {"open_init",           "close", "begin_transaction",
                                                 "commit_transaction", "rollback_transaction", "batch"};
  std::vector<std::string_view> out;
  for (std::string_view kind : words(protocol)) {
    if (std::find(control.begin(), control.end(), kind) != control.end()) continue;
    if (std::find(left_out.begin(), left_out.end(), kind) != left_out.end()) continue;
    out.push_back(kind);
  }
  return out;
}

// Ties the operation macros to the two request formats, so that a kind added to one side alone
// fails here. For SQLite even the order has to agree; for PostgreSQL, whose kinds come in another
// order, both sides are sorted first.
TEST(StoreOperationSet, CoversBothRequestFormats) {
  // The totals guard the word lists themselves: a blank lost between two joined string pieces
  // would merge two kinds and lower the count.
  ASSERT_EQ(words(kSqliteKinds).size(), 74u);
  ASSERT_EQ(words(kPostgresKinds).size(), 73u);
  // The shared list is the SQLite kind order without the SQLite-only kinds.
  EXPECT_EQ(kShared, store_kinds(kSqliteKinds, kSqliteOnly));
  // 74 kinds less 6 control kinds and 8 SQLite-only ones leave 60.
  EXPECT_EQ(kShared.size(), 60u);
  // Every PostgreSQL store kind is shared or PostgreSQL-only.
  std::vector<std::string_view> postgres = store_kinds(kPostgresKinds, kPostgresOnly);
  std::vector<std::string_view> shared = kShared;
  std::sort(postgres.begin(), postgres.end());
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(postgres, shared);
  // Leaving nothing out gives 73 - 4 = 69 kinds, which must be 60 shared plus 9 PostgreSQL-only.
  // This catches what the sorted comparison can't: a name in kPostgresOnly that the format lacks
  // removes nothing above, yet raises the sum here.
  EXPECT_EQ(store_kinds(kPostgresKinds, {}).size(), kShared.size() + kPostgresOnly.size());
}

// An operation's kAccess has to be kRead exactly when its kind is in this list, so a new read must
// be entered here and a write must stay out. The distinction matters because it picks the path an
// operation takes, as the call model tests below show.
TEST(StoreOperationSet, ReadsAreTheKindsThatChangeNothing) {
  const std::vector<std::string_view> reads = {
      "current_global_seq",       "current_user_seq",           "exclusive_raw_replay",
      "latest_retained_event_seq", "cursor_get",                "get_named_projection",
      "list_named_projections",   "get_workflow_design_snapshot", "get_workflow_design_delta",
      "get_server_run",           "list_server_runs",           "list_server_run_events",
      "read_recorded_runtime_state", "get_index_applied_fingerprint", "get_index_job_result",
      "list_index_jobs",          "get_projected_lane_message", "list_projected_lane_messages",
      "current_scoped_seq",       "get_stage1_node_projection", "list_stage1_node_projections",
      "graph_projection_records", "graph_projection_vector_query", "list_first_server_run_events",
      "count_projected_lane_messages", "count_first_server_run_events",
      "list_first_server_run_event_fields", "list_server_run_statuses", "list_lane_message_rows",
      "count_lane_messages_by_status", "list_open_lane_messages_page", "count_open_run_lane_messages",
      "list_present_lane_message_ids", "list_server_run_event_batch", "list_server_run_event_field_batch",
      "get_server_run_status", "measure_server_run_events"};
// Compares two truth values, so it fails in both directions: for a read absent from the list and
// for a write present in it. The kind is streamed because the values alone would not tell which
// operation failed.
#define MARNIVOLE_CHECK_ACCESS(Op)                                                                         \
  EXPECT_EQ(store_op::Op::kAccess == StoreAccess::kRead,                                                   \
            std::find(reads.begin(), reads.end(), store_op::Op::kKind) != reads.end())                     \
      << store_op::Op::kKind;
  MARNIVOLE_SHARED_STORE_OPERATIONS(MARNIVOLE_CHECK_ACCESS)
  MARNIVOLE_SERVICE_STORE_OPERATIONS(MARNIVOLE_CHECK_ACCESS)
  MARNIVOLE_SQLITE_STORE_OPERATIONS(MARNIVOLE_CHECK_ACCESS)
  MARNIVOLE_POSTGRES_STORE_OPERATIONS(MARNIVOLE_CHECK_ACCESS)
#undef MARNIVOLE_CHECK_ACCESS
}

// Pins what a caller gets by leaving members out. The limits differ by purpose: 100 server runs,
// 500 run events, 1000 listed index jobs or lane messages, but 50 for either kind of claim, each
// with a lease of 60 seconds.
TEST(StoreOperationSet, RequestDefaults) {
  EXPECT_EQ(store_op::CreateServerRun{}.run.status, "queued");
  EXPECT_EQ(store_op::ListServerRuns{}.limit, 100u);
  EXPECT_EQ(store_op::ListServerRunEvents{}.limit, 500u);
  EXPECT_EQ(store_op::EnqueueIndexJob{}.job.namespace_name, "default");
  EXPECT_EQ(store_op::EnqueueIndexJob{}.job.max_retries, 10);
  EXPECT_EQ(store_op::ClaimIndexJobs{}.namespace_name, "default");
  EXPECT_EQ(store_op::ClaimIndexJobs{}.limit, 50u);
  EXPECT_EQ(store_op::ClaimIndexJobs{}.lease_seconds, 60);
  EXPECT_TRUE(store_op::MarkIndexJobFailed{}.final);
  EXPECT_EQ(store_op::ListIndexJobs{}.limit, 1000u);
  EXPECT_EQ(store_op::GetIndexAppliedFingerprint{}.namespace_name, "default");
  const store_op::ProjectLaneMessage project{};
  EXPECT_EQ(project.message.namespace_name, "default");
  EXPECT_EQ(project.message.purpose, "user_visible");
  const store_op::ListProjectedLaneMessages list{};
  EXPECT_EQ(list.filter.namespace_name, "default");
  EXPECT_EQ(list.filter.limit, 1000u);
  EXPECT_FALSE(list.filter.newest_first);
  const store_op::ClaimProjectedLaneMessages claim{};
  EXPECT_EQ(claim.filter.namespace_name, "default");
  EXPECT_EQ(claim.filter.limit, 50u);
  EXPECT_EQ(claim.filter.lease_seconds, 60);
  EXPECT_EQ(store_op::GraphProjectionRecords{}.read.limit, 1000u);
  EXPECT_EQ(store_op::GraphProjectionVectorQuery{}.query.limit, 1000u);
  EXPECT_EQ(store_op::GraphProjectionVectorQuery{}.query.metric, DistanceMetric::Cosine);
  EXPECT_TRUE(store_op::PatchGraphProjectionMetadata{}.patch.patch_document_metadata);
  // Designated initialisers keep the defaults of the members they skip.
  const store_op::ListProjectedLaneMessages by_run{.run_id = "r"};
  EXPECT_EQ(by_run.filter.namespace_name, "default");
}

// Unset table names fall back to the defaults of GraphTableNames, each on its own: giving one
// leaves the others as they were.
TEST(StoreOperationSet, GraphTableNamesFillTheDefaults) {
  store_op::CreateGraphSchema schema;
  schema.embedding_dim = 3;
  EXPECT_EQ(schema.table_names(), GraphTableNames{});
  // An empty string is a name that was set, not an absent one, so it comes back as given instead
  // of turning into the default.
  schema.edges_table = "";
  const GraphTableNames names = schema.table_names();
  EXPECT_EQ(names.nodes, "vtm_nodes");
  EXPECT_EQ(names.edges, "");
  EXPECT_EQ(names.domains, "vtm_domains");
}

// A request read straight into an operation: the record member's keys by
// member path, interleaved with the operation's own.
const JsonRecordDescription& cas_request() {
  using Op = store_op::CompareAndSwapNamedProjection;
  using Cas = NamedProjectionCas;
  using W = NamedProjectionWrite;
  // Built on the first call and kept, so the returned reference stays valid. Each entry gives the
  // path of members from the operation down to the field, which lets one flat JSON object fill
  // three nested structs. The order of the entries matters for errors, as the missing-field check
  // below shows.
  static const JsonRecordDescription d = json_struct_variant<Op>(
      "SqliteStoreOperation::CompareAndSwapNamedProjection",
      {
          json_required<&Op::update, &Cas::namespace_name>("namespace"),
          json_required<&Op::update, &Cas::key>("key"),
          json_required<&Op::update, &Cas::write, &W::payload>("payload"),
          json_optional_in_array<&Op::update, &Cas::expected_last_authoritative_seq>(
              "expected_last_authoritative_seq"),
          json_optional_in_array<&Op::update, &Cas::expected_last_materialized_seq>("expected_last_materialized_seq"),
          json_required<&Op::update, &Cas::write, &W::last_authoritative_seq>("last_authoritative_seq"),
          json_required<&Op::update, &Cas::write, &W::last_materialized_seq>("last_materialized_seq"),
          json_required<&Op::update, &Cas::write, &W::projection_schema_version>("projection_schema_version"),
          json_required<&Op::update, &Cas::write, &W::materialization_status>("materialization_status"),
      });
  return d;
}

TEST(StoreOperationSet, RequestReadsStraightIntoTheOperation) {
  const JsonValue request = parse_json(
                                R"({"key":"k","namespace":"n","payload":{"b":1,"a":2},"last_authoritative_seq":4,)"
                                R"("expected_last_materialized_seq":null,"last_materialized_seq":3,)"
                                R"("projection_schema_version":1,"materialization_status":"ready"})")
                                .value();
  store_op::CompareAndSwapNamedProjection op{};
  ASSERT_TRUE(json_record_detail::read_record_value(request, JsonReadPath::kValue, cas_request(), &op));
  EXPECT_EQ(op.update.namespace_name, "n");
  EXPECT_EQ(op.update.key, "k");
  // The payload keeps the order of its members, b before a, and isn't sorted on the way in.
  EXPECT_EQ(compact_json(JsonValue(op.update.write.payload)), R"({"b":1,"a":2})");
  // An absent key and an explicit null end in the same state, an empty optional.
  EXPECT_FALSE(op.update.expected_last_authoritative_seq.has_value());
  EXPECT_FALSE(op.update.expected_last_materialized_seq.has_value());
  EXPECT_EQ(op.update.write.last_authoritative_seq, 4);
  EXPECT_EQ(op.update.write.last_materialized_seq, 3);
  EXPECT_EQ(op.update.write.projection_schema_version, 1);
  EXPECT_EQ(op.update.write.materialization_status, "ready");

  // Four required keys are missing here. The error names last_authoritative_seq, the first of them
  // in the description; the two optional keys listed before it are passed over.
  const JsonValue missing = parse_json(R"({"namespace":"n","key":"k","payload":{}})").value();
  store_op::CompareAndSwapNamedProjection partial{};
  auto read = json_record_detail::read_record_value(missing, JsonReadPath::kValue, cas_request(), &partial);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "missing field `last_authoritative_seq`");
}

// ---------------------------------------------------------------------------
// The call model on a fake backend: which path an operation takes, and what
// a transaction keeps.

DatabaseError aborted(std::string reason) {
  return DatabaseError(DatabaseBackend::kSqlite, DatabaseError::TransactionAborted{std::move(reason)});
}

// Answers just three operations: next_global_seq, current_global_seq and set_user_seq. The run
// overrides go to handle, where overload resolution prefers an exact non-template function and
// lets the template refuse what remains, so faking another operation takes one more handle
// overload.
class FakeUnitOfWork final : public UnitOfWork {
 public:
  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kSqlite; }

#define MARNIVOLE_FAKE_RUN(Op) \
  DatabaseResult<store_op::Op::Result> run(const store_op::Op& op) override { return handle(op); }
  MARNIVOLE_SHARED_STORE_OPERATIONS(MARNIVOLE_FAKE_RUN)
  MARNIVOLE_SERVICE_STORE_OPERATIONS(MARNIVOLE_FAKE_RUN)
#undef MARNIVOLE_FAKE_RUN
  DatabaseResult<void> savepoint(FunctionRef<DatabaseResult<void>()> body) override { return body(); }

  std::vector<std::string> calls;
  std::int64_t global_seq = 0;

 private:
  DatabaseResult<std::int64_t> handle(const store_op::NextGlobalSeq&) {
    calls.emplace_back("next_global_seq");
    return ++global_seq;
  }
  DatabaseResult<std::int64_t> handle(const store_op::CurrentGlobalSeq&) {
    calls.emplace_back("current_global_seq");
    return global_seq;
  }
  // The value isn't stored; just the refusal of negative numbers is modelled. Zero passes, while
  // -1 gives NegativeSequence carrying -1.
  DatabaseResult<void> handle(const store_op::SetUserSeq& op) {
    calls.emplace_back("set_user_seq");
    if (op.value < 0) {
      return std::unexpected(DatabaseError(DatabaseBackend::kSqlite, DatabaseError::NegativeSequence{op.value}));
    }
    return {};
  }
  template <class Op>
  DatabaseResult<typename Op::Result> handle(const Op&) {
    calls.emplace_back(Op::kKind);
    return std::unexpected(aborted("not faked"));
  }
};

// Keeps the unit of work's sequence only when a write transaction commits.
class FakeStore final : public DatabaseStore {
 public:
  DatabaseBackend backend() const noexcept override { return DatabaseBackend::kSqlite; }

  // Models commit and rollback with a saved copy of the sequence: with global_seq at 2, a body
  // that draws 3 and then fails leaves 2 behind. Just the sequence is restored, while calls and
  // paths keep their entries.
  DatabaseResult<void> write_transaction(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) override {
    paths.emplace_back("write");
    // Must be taken before the body runs, since the body changes uow directly.
    const std::int64_t before = uow.global_seq;
    DatabaseResult<void> status = body(uow);
    if (!status) uow.global_seq = before;  // rolled back
    return status;
  }
  DatabaseResult<void> read(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) override {
    paths.emplace_back("read");
    return body(uow);
  }

  FakeUnitOfWork uow;
  std::vector<std::string> paths;
};

// The store picks write_transaction or read from the operation's kAccess, and paths records the
// pick. The read in the middle also sees the 1 that the write before it kept.
TEST(StoreCallModel, AnOperationTakesThePathOfItsAccess) {
  FakeStore store;
  EXPECT_EQ(store.run(store_op::NextGlobalSeq{}), 1);
  EXPECT_EQ(store.run(store_op::CurrentGlobalSeq{}), 1);
  EXPECT_TRUE(store.run(store_op::SetUserSeq{.user_id = "u", .value = 2}).has_value());
  EXPECT_EQ(store.paths, (std::vector<std::string>{"write", "read", "write"}));

  auto refused = store.run(store_op::SetUserSeq{.user_id = "u", .value = -1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "sequence value must not be negative: -1");
}

// Several operations in one transaction stand or fall together, judged by the result the callback
// returns.
TEST(StoreCallModel, ATransactionKeepsAllOrNothing) {
  FakeStore store;
  auto both = store.transaction([](UnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    if (auto first = uow.run(store_op::NextGlobalSeq{}); !first) return first;
    return uow.run(store_op::NextGlobalSeq{});
  });
  EXPECT_EQ(both, 2);
  EXPECT_EQ(store.uow.global_seq, 2);

  // The first step succeeds and moves the sequence to 3 for a moment; the error returned next puts
  // it back to 2.
  auto failed = store.transaction([](UnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    if (auto first = uow.run(store_op::NextGlobalSeq{}); !first) return first;
    return std::unexpected(aborted("requested by the caller"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "transaction aborted: requested by the caller");
  EXPECT_EQ(store.uow.global_seq, 2);
  // Three calls, two kept and one undone: the log proves that the failed callback did draw a
  // number before the rollback.
  EXPECT_EQ(store.uow.calls, (std::vector<std::string>{"next_global_seq", "next_global_seq", "next_global_seq"}));
}

}  // namespace store_operations_test
}  // namespace marnivole
