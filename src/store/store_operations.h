// The store operation set and its call model: what the SQLite and the
// PostgreSQL store both implement, and how callers (the store bridges, the
// application services) call it.
//
// OPERATIONS
//
// Each operation is a plain struct in namespace store_op, named after its
// request kind in CamelCase (kind "raw_append" is store_op::RawAppend). Its
// members are the operation's arguments; it names its request kind as kKind,
// its answer type as Result and whether it writes as kAccess:
//
//   namespace store_op {
//   struct AllocEventSeq {
//     std::string namespace_name;                       // "namespace"
//     static constexpr std::string_view kKind = "alloc_event_seq";
//     using Result = std::int64_t;
//     static constexpr StoreAccess kAccess = StoreAccess::kWrite;
//   };
//   }
//
// Arguments are the store records where the store takes a record
// (NewIndexJob, LaneMessageFilter, NamedProjectionWrite, ...), plain members
// otherwise, in the request format's field order; a record member stands
// where its first request field stands. The request readers read a flat
// request object straight into the struct: a key of a record member is
// described by a path of member pointers (json_record.h),
//   json_required<&store_op::ReplaceNamedProjection::write, &NamedProjectionWrite::payload>("payload").
// The request defaults are the structs' default member initialisers
// (list_index_jobs lists namespace "default" at most 1000 jobs, ...); a
// defaulted request field whose null means "no value" (the namespace of
// claim_index_jobs, list_index_jobs and list_projected_lane_messages) is an
// std::optional initialised to its default. Unsigned counts (limits,
// batch_limit, embedding_dim) are std::uint64_t members, read with
// json_field_as<JsonUsizeCodec, ...> so that their errors say "usize".
// Members named `namespace_name` hold the request field "namespace" (a C++
// keyword).
//
// No shared kind takes different arguments on the two backends. Where the
// answers differ in representation the record carries one type for both:
// times that are Unix seconds on SQLite and timestamp text on PostgreSQL are
// StoreTime (store_time.h).
//
// The shared set: every kind both request formats have, except the control
// kinds (begin_transaction, commit_transaction, rollback_transaction, batch),
// which are the bridges' business. MARNIVOLE_SHARED_STORE_OPERATIONS lists
// them (in the SQLite kind order); UnitOfWork has one run() overload per
// entry. Backend-only kinds are methods of that backend's own unit of work
// (SqliteUnitOfWork, PostgresUnitOfWork, both deriving from UnitOfWork); their
// structs are defined here too, so the request readers find every type in
// one place:
//   SQLite only      MARNIVOLE_SQLITE_STORE_OPERATIONS: the scoped sequences,
//                    raw_restore, the four stage-1 node projection kinds
//                    (open_init and close are bridge business)
//   PostgreSQL only  MARNIVOLE_POSTGRES_STORE_OPERATIONS: ensure_schema,
//                    create_graph_schema and the seven graph kinds
//
// The service set, MARNIVOLE_SERVICE_STORE_OPERATIONS: operations that both
// backends implement (UnitOfWork has their run() overloads too) but no
// request format carries; the application services call them. Everything
// the code above the stores needs of a database is an operation of one of
// these sets, so none of it reaches for a backend's own types: the lane
// counts, payload updates, paged open messages and present ids of the
// runtime queue, the claimed worker effect, token resume, the narrow reads
// of the operator views (narrow_records.h: only the columns and payload
// fields a view shows), and the application locks (store_op::Lock,
// store_lock.h), which take nothing where the store already serialises
// writers.
//
// Which kinds a bridge refuses inside a batch or an open session is the
// bridge's decision, by kind; every shared operation, reads included, runs on
// a UnitOfWork (on the read path the backend hands the body its read
// connection).
//
// A backend implements the set with the list:
//
//   class SqliteUnitOfWork final : public UnitOfWork {
//    public:
//   #define MARNIVOLE_DECLARE_RUN(Op) DatabaseResult<store_op::Op::Result> run(const store_op::Op& op) override;
//     MARNIVOLE_SHARED_STORE_OPERATIONS(MARNIVOLE_DECLARE_RUN)
//   #undef MARNIVOLE_DECLARE_RUN
//     DatabaseResult<std::int64_t> run(const store_op::NextScopedSeq& op);   // SQLite only
//     ...
//   };
//
// CALL MODEL
//
// A UnitOfWork runs operations on a transaction that its caller owns. A store
// handle (DatabaseStore) runs a body on a unit of work in a transaction of
// its own (write_transaction: commit when the body succeeds, roll back when
// it fails) or on the read path (read: no write transaction; where the
// backend has an external transaction open, the read sees it).
// DatabaseStore::run(op) is the store-handle form of an operation: the
// operation alone, in its own transaction or on the read path by its kAccess.
//
//   DatabaseResult<std::int64_t> seq = store.run(store_op::AllocEventSeq{.namespace_name = "ns"});
//
//   // several operations in one transaction (the run services):
//   auto admitted = store.transaction([&](UnitOfWork& uow) -> DatabaseResult<ServerRunEvent> {
//     if (auto created = uow.run(store_op::CreateServerRun{.run = run}); !created) {
//       return std::unexpected(std::move(created.error()));
//     }
//     return uow.run(store_op::AppendServerRunEvent{.run_id = run.run_id, .event_type = "run.created",
//                                                   .payload_json = "{}"});
//   });
//
//   // a request read from JSON (the bridges): one visit over the variant
//   std::visit([&](const auto& op) { return encode(store.run(op)); }, operation);
//
// Blocking calls: an operation runs to completion on the calling thread
// (SQLite through its C API, PostgreSQL through blocking libpq). Callers that
// must not block (the HTTP server's I/O threads) run store calls on a pool of
// their own. Errors are values: every operation answers DatabaseResult<T>
// (database_error.h); nothing throws across this interface except
// std::bad_alloc.
//
// Thread-safety: a DatabaseStore may be used from many threads at once (each
// backend serialises what it must). A UnitOfWork belongs to the body it was
// passed to: it is used by one thread at a time and never after the body
// returns. The operation structs are plain values.
#ifndef MARNIVOLE_STORE_STORE_OPERATIONS_H_
#define MARNIVOLE_STORE_STORE_OPERATIONS_H_

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json_value.h"
#include "runtime/persisted_transition.h"
#include "runtime/recorded_transition.h"
#include "runtime/run_state.h"
#include "runtime/worker_handoff.h"
#include "runtime/worker_result.h"
#include "store/database_error.h"
#include "store/design_records.h"
#include "store/event_records.h"
#include "store/function_ref.h"
#include "store/graph_records.h"
#include "store/index_job_records.h"
#include "store/narrow_records.h"
#include "store/payload_fields.h"
#include "store/recorded_runtime_rules.h"
#include "store/run_records.h"
#include "store/store_lock.h"

namespace marnivole {

enum class StoreAccess : std::uint8_t { kRead, kWrite };

namespace store_op {

// ---------------------------------------------------------------------------
// Sequences.

// The value of the store-wide sequence (0 before the first next_global_seq).
struct CurrentGlobalSeq {
  static constexpr std::string_view kKind = "current_global_seq";
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Raises the store-wide sequence by one and answers the new value.
struct NextGlobalSeq {
  static constexpr std::string_view kKind = "next_global_seq";
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// The value of a user's sequence, 0 for a user without one.
struct CurrentUserSeq {
  std::string user_id;
  static constexpr std::string_view kKind = "current_user_seq";
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Raises a user's sequence by one (the first value is 1) and answers it.
struct NextUserSeq {
  std::string user_id;
  static constexpr std::string_view kKind = "next_user_seq";
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Sets a user's sequence (SQLite refuses a negative value).
struct SetUserSeq {
  std::string user_id;
  std::int64_t value = 0;
  static constexpr std::string_view kKind = "set_user_seq";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Reserves the next event sequence number of a namespace (1 for a new one).
struct AllocEventSeq {
  std::string namespace_name;
  static constexpr std::string_view kKind = "alloc_event_seq";
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// ---------------------------------------------------------------------------
// The raw entity event log.

// Appends one event under the namespace's next sequence number, idempotent by
// event_id: an id stored in the same namespace answers the stored event with
// inserted false; one stored in another namespace fails.
struct RawAppend {
  std::string namespace_name;
  std::string event_id;
  std::string entity_kind;
  std::string entity_id;
  std::string op;
  std::string payload_json;  // JSON text, stored unparsed
  static constexpr std::string_view kKind = "raw_append";
  using Result = AppendedRawEvent;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// The namespace's events with seq > after_seq, ascending, at most limit
// (a limit above the i64 range counts as the i64 maximum).
struct ExclusiveRawReplay {
  std::string namespace_name;
  std::int64_t after_seq = 0;
  std::uint64_t limit = 0;
  static constexpr std::string_view kKind = "exclusive_raw_replay";
  using Result = std::vector<RawEntityEvent>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// The greatest sequence number still stored in the namespace, 0 for none.
struct LatestRetainedEventSeq {
  std::string namespace_name;
  static constexpr std::string_view kKind = "latest_retained_event_seq";
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Deletes the namespace's events with seq > to_seq; answers how many.
struct PruneEntityEventsAfter {
  std::string namespace_name;
  std::int64_t to_seq = 0;
  static constexpr std::string_view kKind = "prune_entity_events_after";
  using Result = std::uint64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// ---------------------------------------------------------------------------
// Replay cursors and entity projection recovery.

// The cursor of (namespace, consumer), last_seq 0 when none is stored.
struct CursorGet {
  std::string namespace_name;
  std::string consumer;
  static constexpr std::string_view kKind = "cursor_get";
  using Result = ReplayCursor;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Stores last_seq as the cursor without any check; answers the cursor.
struct LegacyCursorSet {
  std::string namespace_name;
  std::string consumer;
  std::int64_t last_seq = 0;
  static constexpr std::string_view kKind = "legacy_cursor_set";
  using Result = ReplayCursor;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Moves the cursor to last_seq, refusing a value beyond the latest retained
// event or below the stored cursor; answers the cursor.
struct StrictCursorAdvance {
  std::string namespace_name;
  std::string consumer;
  std::int64_t last_seq = 0;
  static constexpr std::string_view kKind = "strict_cursor_advance";
  using Result = ReplayCursor;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct RecoverEntityProjection {
  EntityRecoveryRequest request;
  static constexpr std::string_view kKind = "recover_entity_projection";
  using Result = EntityRecoveryReport;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct RebuildEntityProjection {
  EntityRebuildRequest request;
  static constexpr std::string_view kKind = "rebuild_entity_projection";
  using Result = EntityRecoveryReport;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// ---------------------------------------------------------------------------
// Named projections.

struct GetNamedProjection {
  std::string namespace_name;
  std::string key;
  static constexpr std::string_view kKind = "get_named_projection";
  using Result = std::optional<NamedProjection>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Every projection of the namespace, by ascending key.
struct ListNamedProjections {
  std::string namespace_name;
  static constexpr std::string_view kKind = "list_named_projections";
  using Result = std::vector<NamedProjection>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Request fields: namespace, key, then the five fields of `write`.
struct ReplaceNamedProjection {
  std::string namespace_name;
  std::string key;
  NamedProjectionWrite write;
  static constexpr std::string_view kKind = "replace_named_projection";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Request fields: namespace, key, payload, the two expectations, then the
// other four fields of the write; answers whether it wrote.
struct CompareAndSwapNamedProjection {
  NamedProjectionCas update;
  static constexpr std::string_view kKind = "compare_and_swap_named_projection";
  using Result = bool;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// All items or none; answers whether it wrote.
struct CompareAndSwapNamedProjections {
  std::vector<NamedProjectionCas> updates;
  static constexpr std::string_view kKind = "compare_and_swap_named_projections";
  using Result = bool;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct ClearNamedProjection {
  std::string namespace_name;
  std::string key;
  static constexpr std::string_view kKind = "clear_named_projection";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct ClearProjectionNamespace {
  std::string namespace_name;
  static constexpr std::string_view kKind = "clear_projection_namespace";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// ---------------------------------------------------------------------------
// Workflow design versions.

struct PutWorkflowDesignSnapshot {
  std::string workflow_id;
  std::int64_t version = 0;
  std::int64_t seq = 0;
  std::string payload_json;
  std::int64_t schema_version = 0;
  static constexpr std::string_view kKind = "put_workflow_design_snapshot";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// The snapshot of that schema version with the highest version <= max_version.
struct GetWorkflowDesignSnapshot {
  std::string workflow_id;
  std::int64_t max_version = 0;
  std::int64_t schema_version = 0;
  static constexpr std::string_view kKind = "get_workflow_design_snapshot";
  using Result = std::optional<WorkflowDesignSnapshot>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

struct ClearWorkflowDesignSnapshots {
  std::string workflow_id;
  static constexpr std::string_view kKind = "clear_workflow_design_snapshots";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Request fields: workflow_id, then the six fields of `delta`.
struct PutWorkflowDesignDelta {
  std::string workflow_id;
  WorkflowDesignDeltaWrite delta;
  static constexpr std::string_view kKind = "put_workflow_design_delta";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct GetWorkflowDesignDelta {
  std::string workflow_id;
  std::int64_t version = 0;
  std::int64_t schema_version = 0;
  static constexpr std::string_view kKind = "get_workflow_design_delta";
  using Result = std::optional<WorkflowDesignDelta>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

struct ClearWorkflowDesignDeltas {
  std::string workflow_id;
  static constexpr std::string_view kKind = "clear_workflow_design_deltas";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// ---------------------------------------------------------------------------
// Server runs and recorded runtime transitions.

// Request fields: the six fields of `run`; status defaults to "queued".
struct CreateServerRun {
  ServerRunCreate run = request_defaults();
  static ServerRunCreate request_defaults() {
    ServerRunCreate run;
    run.status = "queued";
    return run;
  }
  // True when the store may send the write with the next statement of the
  // transaction, or with its commit, instead of on its own: a failure is
  // then answered there, the same error (outside a transaction it is sent at
  // once). For a write whose answer nobody needs before the next one.
  bool with_next = false;
  static constexpr std::string_view kKind = "create_server_run";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct GetServerRun {
  std::string run_id;
  static constexpr std::string_view kKind = "get_server_run";
  using Result = std::optional<ServerRun>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Runs equal on each given filter, newest first (created_at_ms, then run_id,
// descending), at most limit.
struct ListServerRuns {
  std::optional<std::string> status;
  std::optional<std::string> workflow_id;
  std::optional<std::string> conversation_id;
  std::uint64_t limit = 100;
  static constexpr std::string_view kKind = "list_server_runs";
  using Result = std::vector<ServerRun>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Appends one run event (payload stored unparsed); answers the stored event.
struct AppendServerRunEvent {
  std::string run_id;
  std::string event_type;
  std::string payload_json;
  static constexpr std::string_view kKind = "append_server_run_event";
  using Result = ServerRunEvent;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// The run's events with seq > after_seq, ascending, at most limit.
struct ListServerRunEvents {
  std::string run_id;
  std::int64_t after_seq = 0;
  std::uint64_t limit = 500;
  static constexpr std::string_view kKind = "list_server_run_events";
  using Result = std::vector<ServerRunEvent>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Request fields: run_id, then the seven fields of `update`. A run id
// without a run changes nothing and is no error.
struct UpdateServerRun {
  std::string run_id;
  ServerRunUpdate update;
  static constexpr std::string_view kKind = "update_server_run";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct RequestServerRunCancel {
  std::string run_id;
  static constexpr std::string_view kKind = "request_server_run_cancel";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// With abort_after_writes the store makes the writes and then fails with
// TransactionAborted "requested after recorded runtime transition writes".
//
// basis (C++ callers only, never read from or written to JSON): what the
// recording before this one in the same transaction left of the run
// (`written` of the claimed operations), with nothing written since; used
// in place of reading the run row, state and latest event seq again when it
// fits the transition (store/recorded_runtime_rules.h). The locks, the
// lookup by transition id and every answer stay as without it.
//
// run_row and first_reduction (C++ callers only, like basis): the run row
// (absent: none) as this transaction read it with nothing written since,
// taken by SQLite in place of reading it again (its store lock holds every
// other writer off; PostgreSQL reads it again under the run's lock); the
// reducer's answer to `transition` as the run's first transition, made in
// this transaction, taken in place of reducing again when the run has no
// recorded state.
struct ApplyRecordedRuntimeTransition {
  RecordedRuntimeTransition transition;
  bool abort_after_writes = false;
  const RecordedRunBasis* basis = nullptr;
  const std::optional<ServerRun>* run_row = nullptr;
  const ReducedRecordedTransition* first_reduction = nullptr;
  static constexpr std::string_view kKind = "apply_recorded_runtime_transition";
  using Result = RecordedTransitionResult;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// written (C++ callers only, never read from or written to JSON): when
// set, a new recording on a run that had a row leaves here what it wrote of
// the run, for a following ApplyRecordedRuntimeTransition's basis; left
// empty otherwise (a retry answered again, a failure).
struct ApplyClaimedRecordedRuntimeTransition {
  RecordedWorkerHandoff handoff;
  RecordedRuntimeTransition transition;
  bool abort_after_writes = false;
  std::optional<RecordedRunBasis>* written = nullptr;
  static constexpr std::string_view kKind = "apply_claimed_recorded_runtime_transition";
  using Result = RecordedTransitionResult;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// The run's recorded state, none when nothing is recorded; a stored run of
// another workflow or conversation fails.
struct ReadRecordedRuntimeState {
  std::string run_id;
  std::string workflow_id;
  std::string conversation_id;
  static constexpr std::string_view kKind = "read_recorded_runtime_state";
  using Result = std::optional<RecordedRuntimeState>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// ---------------------------------------------------------------------------
// Index jobs and applied fingerprints.

struct GetIndexAppliedFingerprint {
  std::string namespace_name = "default";
  std::string coalesce_key;
  static constexpr std::string_view kKind = "get_index_applied_fingerprint";
  using Result = std::optional<std::string>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

struct SetIndexAppliedFingerprint {
  std::string namespace_name = "default";
  std::string coalesce_key;
  std::optional<std::string> applied_fingerprint;
  std::optional<std::string> last_job_id;
  static constexpr std::string_view kKind = "set_index_applied_fingerprint";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Request fields: the eight fields of `job` (namespace defaults to
// "default", max_retries to 10). Answers the id of the job that carries the
// work (the pending job it folded into, or the new one).
struct EnqueueIndexJob {
  NewIndexJob job = request_defaults();
  static NewIndexJob request_defaults() {
    NewIndexJob job;
    job.namespace_name = "default";
    return job;
  }
  static constexpr std::string_view kKind = "enqueue_index_job";
  using Result = std::string;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Claims due jobs, oldest first; no namespace claims in every namespace.
struct ClaimIndexJobs {
  std::uint64_t limit = 50;
  std::int64_t lease_seconds = 60;
  std::optional<std::string> namespace_name = "default";
  static constexpr std::string_view kKind = "claim_index_jobs";
  using Result = std::vector<IndexJob>;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Answers whether a job changed.
struct MarkIndexJobDone {
  std::string job_id;
  std::optional<std::string> claim_token;
  static constexpr std::string_view kKind = "mark_index_job_done";
  using Result = bool;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct AcceptIndexJobResult {
  std::string job_id;
  std::string claim_token;
  std::string result_json;
  std::string result_sha256;
  static constexpr std::string_view kKind = "accept_index_job_result";
  using Result = AcceptedIndexJobResult;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// The accepted result of a job, none when no job has that id. (The bridges
// refuse this kind inside a transaction with a text of their own.)
struct GetIndexJobResult {
  std::string job_id;
  static constexpr std::string_view kKind = "get_index_job_result";
  using Result = std::optional<AcceptedIndexJobResult>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// final: the job becomes "FAILED"; otherwise only the claim is released.
struct MarkIndexJobFailed {
  std::string job_id;
  std::string error;
  bool final = true;
  std::optional<std::string> claim_token;
  static constexpr std::string_view kKind = "mark_index_job_failed";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// next_run_at_seconds is a delay from now, not a point in time.
struct BumpRetryAndRequeue {
  std::string job_id;
  std::string error;
  std::int64_t next_run_at_seconds = 0;
  std::optional<std::string> claim_token;
  static constexpr std::string_view kKind = "bump_retry_and_requeue";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Answers whether the lease was extended.
struct RenewIndexJobLease {
  std::string job_id;
  std::string claim_token;
  std::int64_t lease_seconds = 0;
  static constexpr std::string_view kKind = "renew_index_job_lease";
  using Result = bool;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct RequeueIndexJobAtTail {
  std::string job_id;
  std::string payload_json;
  std::int64_t delay_seconds = 0;
  std::optional<std::string> claim_token;
  static constexpr std::string_view kKind = "requeue_index_job_at_tail";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Jobs equal on each given filter (no namespace: every namespace), by
// created_at then job_id ascending, at most limit.
struct ListIndexJobs {
  std::optional<std::string> namespace_name = "default";
  std::optional<std::string> status;
  std::optional<std::string> entity_kind;
  std::optional<std::string> entity_id;
  std::optional<std::string> index_kind;
  std::uint64_t limit = 1000;
  static constexpr std::string_view kKind = "list_index_jobs";
  using Result = std::vector<IndexJob>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// ---------------------------------------------------------------------------
// Lane messages.

// Request fields: the sixteen fields of `message` (namespace defaults to
// "default", purpose to "user_visible"). A message_id already stored leaves
// the stored message as it is.
struct ProjectLaneMessage {
  NewProjectedLaneMessage message = request_defaults();
  static NewProjectedLaneMessage request_defaults() {
    NewProjectedLaneMessage message;
    message.namespace_name = "default";
    message.purpose = "user_visible";
    return message;
  }
  // True when the store may send the write with the next statement of the
  // transaction, or with its commit, instead of on its own: a failure is
  // then answered there, the same error (outside a transaction it is sent at
  // once). For a write whose answer nobody needs before the next one.
  bool with_next = false;
  static constexpr std::string_view kKind = "project_lane_message";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct GetProjectedLaneMessage {
  std::string message_id;
  static constexpr std::string_view kKind = "get_projected_lane_message";
  using Result = std::optional<ProjectedLaneMessage>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

struct UpdateProjectedLaneMessageStatus {
  std::string message_id;
  std::string status;
  std::optional<std::string> error_json;  // none keeps the stored error
  static constexpr std::string_view kKind = "update_projected_lane_message_status";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Writes all four links; an absent one is stored as none.
struct UpdateProjectedLaneMessageLinks {
  std::string message_id;
  std::optional<std::string> prev_message_id;
  std::optional<std::string> next_message_id;
  std::optional<std::string> inbox_tail_message_id;
  std::optional<std::string> conversation_tail_message_id;
  static constexpr std::string_view kKind = "update_projected_lane_message_links";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Request fields: the fields of `filter` (namespace defaults to "default",
// null meaning every namespace) with run_id between conversation_id and
// status. run_id is one more equality condition (a message without a run
// never matches), applied by the store with the others, before the limit:
// the answer is the one the request format describes as a filter over an
// unlimited store listing, read without fetching what it drops.
struct ListProjectedLaneMessages {
  LaneMessageFilter filter = request_defaults();
  std::optional<std::string> run_id;
  static LaneMessageFilter request_defaults() {
    LaneMessageFilter filter;
    filter.namespace_name = "default";
    return filter;
  }
  static constexpr std::string_view kKind = "list_projected_lane_messages";
  using Result = std::vector<ProjectedLaneMessage>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Deletes every message of the namespace; answers how many.
struct ClearProjectedLaneMessages {
  std::string namespace_name;
  static constexpr std::string_view kKind = "clear_projected_lane_messages";
  using Result = std::uint64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Request fields: the nine fields of `filter` (namespace defaults to
// "default", limit to 50, lease_seconds to 60). Answers the claimed messages.
struct ClaimProjectedLaneMessages {
  LaneMessageClaimFilter filter = request_defaults();
  static LaneMessageClaimFilter request_defaults() {
    LaneMessageClaimFilter filter;
    filter.namespace_name = "default";
    filter.limit = 50;
    filter.lease_seconds = 60;
    return filter;
  }
  static constexpr std::string_view kKind = "claim_projected_lane_messages";
  using Result = std::vector<ProjectedLaneMessage>;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// The settlements act only on a message that is not final and is unclaimed
// or claimed by claimed_by; otherwise nothing changes and no error is given.
struct AckProjectedLaneMessage {
  std::string message_id;
  std::string claimed_by;
  static constexpr std::string_view kKind = "ack_projected_lane_message";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct RequeueProjectedLaneMessage {
  std::string message_id;
  std::string claimed_by;
  std::optional<std::string> error_json;
  std::int64_t delay_seconds = 0;
  static constexpr std::string_view kKind = "requeue_projected_lane_message";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct DeadLetterProjectedLaneMessage {
  std::string message_id;
  std::string claimed_by;
  std::optional<std::string> error_json;
  static constexpr std::string_view kKind = "dead_letter_projected_lane_message";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// ---------------------------------------------------------------------------
// Both backends, no request format: operations of the application services
// alone (MARNIVOLE_SERVICE_STORE_OPERATIONS).

// For each id of run_ids in turn, that run's events with seq > 0,
// ascending, at most limit of them: what ListServerRunEvents with after_seq
// 0 and the same limit answers for each id, concatenated in the order of
// run_ids (an id that names no run adds nothing, a repeated id adds its
// events again). The operator views read the events of up to 10,000 runs
// with it and with the two narrow forms below; PostgreSQL answers each in
// one statement instead of one round trip per run.
//
// last: when given, only the last `last` events of that concatenation (the
// operator views' timeline), read without fetching the payloads of the
// events left out.
struct ListFirstServerRunEvents {
  std::vector<std::string> run_ids;
  std::uint64_t limit = 200;
  std::optional<std::uint64_t> last;
  static constexpr std::string_view kKind = "list_first_server_run_events";
  using Result = std::vector<ServerRunEvent>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// ListServerRunEvents a batch at a time: the run's events with seq >
// after_seq, ascending, at most `limit`, and none after the one whose
// payload brings the batch's payload bytes to `max_bytes` or more (a bound
// of 0 counts as 1: at least one event when there is one and limit > 0).
// One short read: the views that go through a run's whole history (the
// event stream, the inspection views) read it batch after batch, continuing
// after the last seq, and hold nothing of the store between two batches;
// the bytes bound keeps a batch of large payloads small.
//
// up_to_seq: none with a seq above it; max_event_bytes: none from the first
// whose payload is larger than it on (a reader that measured the run with
// MeasureServerRunEvents reads only what it measured, also on PostgreSQL,
// where an appender may commit a lower seq after the measure).
struct ListServerRunEventBatch {
  std::string run_id;
  std::int64_t after_seq = 0;
  std::uint64_t limit = 0;
  std::uint64_t max_bytes = 0;
  std::int64_t up_to_seq = std::numeric_limits<std::int64_t>::max();
  std::uint64_t max_event_bytes = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::string_view kKind = "list_server_run_event_batch";
  using Result = std::vector<ServerRunEvent>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// What ListServerRunEventBatch would read of a run from after_seq on, at
// most `limit` events, measured without reading a payload (the sizes the
// database keeps beside them): how many, the last seq, the largest payload's
// bytes and all of theirs; every payload is held whole, so the whole sizes
// are the same. A reader holds the memory it needs before it reads
// (api/runs/run_event_batches.h).
//
// With `event_type`, what ListServerRunEventFieldBatch (the same events,
// that type, bytes bound `max_bytes`) would read: the payload sizes are
// those of the payloads of that type alone, and the whole sizes those of the
// payloads the store reads whole to take their fields (each store says
// which: on SQLite every one, one at a time; on PostgreSQL those of at most
// max_bytes bytes, every one before 16, or with `whole`).
struct MeasureServerRunEvents {
  std::string run_id;
  std::int64_t after_seq = 0;
  std::uint64_t limit = 0;
  std::optional<std::string> event_type = std::nullopt;
  std::uint64_t max_bytes = 0;
  // The field read it measures reads every payload whole (below).
  bool whole = false;
  static constexpr std::string_view kKind = "measure_server_run_events";
  using Result = ServerRunEventMeasure;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// ListServerRunEventBatch without the payloads: the same events (the same
// limit, the same bytes bound counted over the payloads of `event_type`
// alone), each with its seq, run, type and time and, for an event of
// `event_type`, the `fields` of its payload (payload_fields.h; an event of
// another type keeps no values and its payload is not read). A payload of
// at most max_bytes bytes is read by the store as a whole; of a larger one
// the database takes the fields out where it can, so that it does not leave
// the database whole (each store says how), unless `whole` asks for every
// payload whole: a reader that holds the memory for the largest anyway (a
// lookup, which answers one of those payloads' state) gets its fields
// several times sooner so. The views that show fields of a
// run's events (the inspection views) read a run's history with it. A field
// key that is not a plain name fails with Engine before any statement.
//
// up_to_seq: none with a seq above it; max_event_bytes: none from the first
// event of `event_type` whose payload is larger than it on (the events of
// other types are not read, whatever their size): a reader that measured
// the read with MeasureServerRunEvents reads only what it measured.
struct ListServerRunEventFieldBatch {
  std::string run_id;
  std::int64_t after_seq = 0;
  std::uint64_t limit = 0;
  std::uint64_t max_bytes = 0;
  std::string event_type;
  std::vector<PayloadField> fields;
  std::int64_t up_to_seq = std::numeric_limits<std::int64_t>::max();
  std::uint64_t max_event_bytes = std::numeric_limits<std::uint64_t>::max();
  bool whole = false;
  static constexpr std::string_view kKind = "list_server_run_event_field_batch";
  using Result = std::vector<RunEventFields>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// How many of the events ListFirstServerRunEvents{run_ids, limit} answers
// have one of `event_types` (exact text), counted without reading them
// (none is read for no type).
struct CountFirstServerRunEvents {
  std::vector<std::string> run_ids;
  std::uint64_t limit = 200;
  std::vector<std::string> event_types;
  static constexpr std::string_view kKind = "count_first_server_run_events";
  using Result = std::uint64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Of the events ListFirstServerRunEvents{run_ids, limit} answers, the last
// `last` whose event_type is `event_type`, in that order, each with the
// `fields` of its payload as the database takes them out
// (payload_fields.h): the payloads are not fetched, except the odd one that
// the database cannot read as the JSON reader does. A field key that is not
// a plain name fails with Engine before any statement.
struct ListFirstServerRunEventFields {
  std::vector<std::string> run_ids;
  std::uint64_t limit = 200;
  std::string event_type;
  std::uint64_t last = 0;
  std::vector<PayloadField> fields;
  static constexpr std::string_view kKind = "list_first_server_run_event_fields";
  using Result = std::vector<RunEventFields>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// The id and status of the run GetServerRun{run_id} answers, without the
// rest of its row (its result and error): whether the run exists, for the
// views that show none of it.
struct GetServerRunStatus {
  std::string run_id;
  static constexpr std::string_view kKind = "get_server_run_status";
  using Result = std::optional<ServerRunStatus>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// The id and status of the runs ListServerRuns{limit} (no filter) answers,
// in its order: the newest runs, without their results and errors.
struct ListServerRunStatuses {
  std::uint64_t limit = 100;
  static constexpr std::string_view kKind = "list_server_run_statuses";
  using Result = std::vector<ServerRunStatus>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Of the messages ListProjectedLaneMessages{listing} answers (its
// conditions, order and limit), the first `limit` that equal each given
// `status`, `conversation_id` and `run_id` (a message without a run never
// matches a run id), as rows: payload, error and links are not read.
struct ListLaneMessageRows {
  LaneMessageFilter listing;
  std::optional<std::string> status;
  std::optional<std::string> conversation_id;
  std::optional<std::string> run_id;
  std::uint64_t limit = 0;
  static constexpr std::string_view kKind = "list_lane_message_rows";
  using Result = std::vector<LaneMessageRow>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// The messages ListProjectedLaneMessages{listing} answers, counted by
// status (exact text) in the database: one count per status, in the order
// in which the statuses first occur in the listing.
struct CountLaneMessagesByStatus {
  LaneMessageFilter listing;
  static constexpr std::string_view kKind = "count_lane_messages_by_status";
  using Result = std::vector<LaneStatusCount>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// The messages of one namespace and inbox whose status is one of
// `statuses`, counted up to `limit` without reading them, in one statement
// (none is sent when `statuses` is empty or `limit` is 0: the count is 0).
struct CountProjectedLaneMessages {
  std::string namespace_name;
  std::string inbox_id;
  std::vector<std::string> statuses;
  std::uint64_t limit = 0;
  static constexpr std::string_view kKind = "count_projected_lane_messages";
  using Result = std::uint64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// The open messages of one run, a page at a time: the messages of one
// namespace and inbox whose status is "pending" or "claimed" and whose
// run_id and correlation_id are both `run_id` (as every message the run
// service writes for a run), in lane order (LaneMessagePlace), the first
// `limit` of those placed after `after` (absent: from the first). A reader
// of them all passes on the place of each page's last message and holds one
// page at a time; over all its pages the run's open messages are walked
// once, and no other run's are read (idx_lane_messages_open_run).
struct ListOpenLaneMessagesPage {
  std::string namespace_name;
  std::string inbox_id;
  std::string run_id;
  std::optional<LaneMessagePlace> after;
  std::uint64_t limit = 0;
  static constexpr std::string_view kKind = "list_open_lane_messages_page";
  using Result = std::vector<ProjectedLaneMessage>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// How many messages ListOpenLaneMessagesPage would walk for the run, counted
// without reading them: one statement over idx_lane_messages_open_run.
struct CountOpenRunLaneMessages {
  std::string namespace_name;
  std::string inbox_id;
  std::string run_id;
  static constexpr std::string_view kKind = "count_open_run_lane_messages";
  using Result = std::uint64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Of `message_ids`, those that name a stored lane message (any namespace,
// any status), each once, in no particular order: one statement for the
// whole list, which the caller keeps short (a page of ids at a time).
struct ListPresentLaneMessageIds {
  std::vector<std::string> message_ids;
  static constexpr std::string_view kKind = "list_present_lane_message_ids";
  using Result = std::vector<std::string>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// Replaces a message's payload_json; exactly one row must change
// (RecordedRuntimeConflict "lane message {:?} payload update matched {} rows"
// otherwise).
struct UpdateProjectedLaneMessagePayload {
  std::string message_id;
  std::string payload_json;
  static constexpr std::string_view kKind = "update_projected_lane_message_payload";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// A worker's effect for the step it claimed: checked against the handoff
// and the recorded state, then recorded with the step messages it makes.
// `written` as for ApplyClaimedRecordedRuntimeTransition.
struct ApplyClaimedRecordedWorkerEffect {
  RecordedWorkerHandoff handoff;
  RecordedWorkerSuccessEffect effect;
  std::optional<RecordedRunBasis>* written = nullptr;
  static constexpr std::string_view kKind = "apply_claimed_recorded_worker_effect";
  using Result = RecordedTransitionResult;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Moves a suspended token of a run back to pending (the "resume_result"
// transition, resume_payload its client result) and projects the step
// message of the resumed node.
struct ResumeRecordedRuntimeToken {
  std::string run_id;
  std::string workflow_id;
  std::string conversation_id;
  std::string node_id;
  std::string token_id;
  std::optional<JsonValue> resume_payload;
  static constexpr std::string_view kKind = "resume_recorded_runtime_token";
  using Result = RecordedTransitionResult;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Takes an application lock until the transaction ends (store_lock.h);
// nothing where the store already serialises writers.
struct Lock {
  StoreLockScope scope = StoreLockScope::kServiceRegistry;
  std::string key{};
  StoreLockMode mode = StoreLockMode::kExclusive;
  static constexpr std::string_view kKind = "lock";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// The named projection of (namespace, key), its row held against other
// writers until the transaction ends (PostgreSQL reads it FOR UPDATE; SQLite,
// whose write transaction excludes every other writer, reads it plainly).
// None, and nothing held, when the row does not exist.
struct LockNamedProjection {
  std::string namespace_name;
  std::string key;
  static constexpr std::string_view kKind = "lock_named_projection";
  using Result = std::optional<NamedProjection>;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// ---------------------------------------------------------------------------
// SQLite only (SqliteUnitOfWork). The scoped sequences are the user
// sequences under another name: same rows, same results.

struct CurrentScopedSeq {
  std::string scope_id;
  static constexpr std::string_view kKind = "current_scoped_seq";
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

struct NextScopedSeq {
  std::string scope_id;
  static constexpr std::string_view kKind = "next_scoped_seq";
  using Result = std::int64_t;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct SetScopedSeq {
  std::string scope_id;
  std::int64_t value = 0;
  static constexpr std::string_view kKind = "set_scoped_seq";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Stores an event with the sequence number and creation time given (Unix
// seconds), as when a log is restored; an identical stored event answers
// inserted false.
struct RawRestore {
  std::string namespace_name;
  std::int64_t seq = 0;
  std::string event_id;
  std::string entity_kind;
  std::string entity_id;
  std::string op;
  std::string payload_json;
  std::int64_t created_at = 0;
  static constexpr std::string_view kKind = "raw_restore";
  using Result = AppendedRawEvent;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// The stage-1 node projections: the named-projection operations on a table
// of their own.
struct GetStage1NodeProjection {
  std::string namespace_name;
  std::string key;
  static constexpr std::string_view kKind = "get_stage1_node_projection";
  using Result = std::optional<NamedProjection>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

struct ListStage1NodeProjections {
  std::string namespace_name;
  static constexpr std::string_view kKind = "list_stage1_node_projections";
  using Result = std::vector<NamedProjection>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

struct ReplaceStage1NodeProjection {
  std::string namespace_name;
  std::string key;
  NamedProjectionWrite write;
  static constexpr std::string_view kKind = "replace_stage1_node_projection";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct ClearStage1NodeProjection {
  std::string namespace_name;
  std::string key;
  static constexpr std::string_view kKind = "clear_stage1_node_projection";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// ---------------------------------------------------------------------------
// PostgreSQL only (PostgresUnitOfWork). The graph kinds' request fields
// namespace, workspace_id and graph_space are the record's GraphScope; a
// request's `record` is a GraphRecord (the request format calls it
// GraphMutationRecord).

// Creates the store schema where it is missing. Answers {"initialized": true}
// through the bridge.
struct EnsureSchema {
  static constexpr std::string_view kKind = "ensure_schema";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Creates the four graph tables; a table name without a value is the default
// of GraphTableNames (table_names()).
struct CreateGraphSchema {
  std::uint64_t embedding_dim = 0;
  std::optional<std::string> nodes_table;
  std::optional<std::string> edges_table;
  std::optional<std::string> documents_table;
  std::optional<std::string> domains_table;
  GraphTableNames table_names() const {
    GraphTableNames names;
    if (nodes_table) names.nodes = *nodes_table;
    if (edges_table) names.edges = *edges_table;
    if (documents_table) names.documents = *documents_table;
    if (domains_table) names.domains = *domains_table;
    return names;
  }
  static constexpr std::string_view kKind = "create_graph_schema";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct GraphMutation {
  marnivole::GraphMutation mutation;
  static constexpr std::string_view kKind = "graph_mutation";
  using Result = AppliedGraphMutation;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct GraphMetadataPatchMutation {
  marnivole::GraphMetadataPatchMutation mutation;
  static constexpr std::string_view kKind = "graph_metadata_patch_mutation";
  using Result = std::optional<AppliedGraphMutation>;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct GraphDeleteMutation {
  marnivole::GraphDeleteMutation mutation;
  static constexpr std::string_view kKind = "graph_delete_mutation";
  using Result = std::optional<AppliedGraphMutation>;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

struct UpsertGraphProjection {
  GraphProjectionUpsert upsert;
  static constexpr std::string_view kKind = "upsert_graph_projection";
  using Result = void;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// Answers whether a record was patched.
struct PatchGraphProjectionMetadata {
  GraphProjectionMetadataPatch patch;
  static constexpr std::string_view kKind = "patch_graph_projection_metadata";
  using Result = bool;
  static constexpr StoreAccess kAccess = StoreAccess::kWrite;
};

// limit defaults to 1000.
struct GraphProjectionRecords {
  GraphProjectionRead read = request_defaults();
  static GraphProjectionRead request_defaults() {
    GraphProjectionRead read;
    read.limit = 1000;
    return read;
  }
  static constexpr std::string_view kKind = "graph_projection_records";
  using Result = std::vector<GraphRecord>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

// limit defaults to 1000, metric to cosine.
struct GraphProjectionVectorQuery {
  marnivole::GraphProjectionVectorQuery query = request_defaults();
  static marnivole::GraphProjectionVectorQuery request_defaults() {
    marnivole::GraphProjectionVectorQuery query;
    query.limit = 1000;
    return query;
  }
  static constexpr std::string_view kKind = "graph_projection_vector_query";
  using Result = std::vector<VectorMatch>;
  static constexpr StoreAccess kAccess = StoreAccess::kRead;
};

}  // namespace store_op

// The operation lists: X(Op) for each store_op struct.
#define MARNIVOLE_SHARED_STORE_OPERATIONS(X)                                                              \
  X(CurrentGlobalSeq)                                                                                     \
  X(NextGlobalSeq)                                                                                        \
  X(CurrentUserSeq)                                                                                       \
  X(NextUserSeq)                                                                                          \
  X(SetUserSeq)                                                                                           \
  X(AllocEventSeq)                                                                                        \
  X(RawAppend)                                                                                            \
  X(ExclusiveRawReplay)                                                                                   \
  X(LatestRetainedEventSeq)                                                                               \
  X(PruneEntityEventsAfter)                                                                               \
  X(CursorGet)                                                                                            \
  X(LegacyCursorSet)                                                                                      \
  X(StrictCursorAdvance)                                                                                  \
  X(RecoverEntityProjection)                                                                              \
  X(RebuildEntityProjection)                                                                              \
  X(GetNamedProjection)                                                                                   \
  X(ListNamedProjections)                                                                                 \
  X(ReplaceNamedProjection)                                                                               \
  X(CompareAndSwapNamedProjection)                                                                        \
  X(CompareAndSwapNamedProjections)                                                                       \
  X(ClearNamedProjection)                                                                                 \
  X(ClearProjectionNamespace)                                                                             \
  X(PutWorkflowDesignSnapshot)                                                                            \
  X(GetWorkflowDesignSnapshot)                                                                            \
  X(ClearWorkflowDesignSnapshots)                                                                         \
  X(PutWorkflowDesignDelta)                                                                               \
  X(GetWorkflowDesignDelta)                                                                               \
  X(ClearWorkflowDesignDeltas)                                                                            \
  X(CreateServerRun)                                                                                      \
  X(GetServerRun)                                                                                         \
  X(ListServerRuns)                                                                                       \
  X(AppendServerRunEvent)                                                                                 \
  X(ListServerRunEvents)                                                                                  \
  X(UpdateServerRun)                                                                                      \
  X(RequestServerRunCancel)                                                                               \
  X(ApplyRecordedRuntimeTransition)                                                                       \
  X(ApplyClaimedRecordedRuntimeTransition)                                                                \
  X(ReadRecordedRuntimeState)                                                                             \
  X(GetIndexAppliedFingerprint)                                                                           \
  X(SetIndexAppliedFingerprint)                                                                           \
  X(EnqueueIndexJob)                                                                                      \
  X(ClaimIndexJobs)                                                                                       \
  X(MarkIndexJobDone)                                                                                     \
  X(AcceptIndexJobResult)                                                                                 \
  X(GetIndexJobResult)                                                                                    \
  X(MarkIndexJobFailed)                                                                                   \
  X(BumpRetryAndRequeue)                                                                                  \
  X(RenewIndexJobLease)                                                                                   \
  X(RequeueIndexJobAtTail)                                                                                \
  X(ListIndexJobs)                                                                                        \
  X(ProjectLaneMessage)                                                                                   \
  X(GetProjectedLaneMessage)                                                                              \
  X(UpdateProjectedLaneMessageStatus)                                                                     \
  X(UpdateProjectedLaneMessageLinks)                                                                      \
  X(ListProjectedLaneMessages)                                                                            \
  X(ClearProjectedLaneMessages)                                                                           \
  X(ClaimProjectedLaneMessages)                                                                           \
  X(AckProjectedLaneMessage)                                                                              \
  X(RequeueProjectedLaneMessage)                                                                          \
  X(DeadLetterProjectedLaneMessage)

#define MARNIVOLE_SERVICE_STORE_OPERATIONS(X) \
  X(ListFirstServerRunEvents)                 \
  X(ListServerRunEventBatch)                  \
  X(MeasureServerRunEvents)                   \
  X(ListServerRunEventFieldBatch)             \
  X(CountFirstServerRunEvents)                \
  X(ListFirstServerRunEventFields)            \
  X(GetServerRunStatus)                       \
  X(ListServerRunStatuses)                    \
  X(ListLaneMessageRows)                      \
  X(CountLaneMessagesByStatus)                \
  X(CountProjectedLaneMessages)               \
  X(ListOpenLaneMessagesPage)                 \
  X(CountOpenRunLaneMessages)                 \
  X(ListPresentLaneMessageIds)                \
  X(UpdateProjectedLaneMessagePayload)        \
  X(ApplyClaimedRecordedWorkerEffect)         \
  X(ResumeRecordedRuntimeToken)               \
  X(Lock)                                     \
  X(LockNamedProjection)

#define MARNIVOLE_SQLITE_STORE_OPERATIONS(X) \
  X(CurrentScopedSeq)                        \
  X(NextScopedSeq)                           \
  X(SetScopedSeq)                            \
  X(RawRestore)                              \
  X(GetStage1NodeProjection)                 \
  X(ListStage1NodeProjections)               \
  X(ReplaceStage1NodeProjection)             \
  X(ClearStage1NodeProjection)

#define MARNIVOLE_POSTGRES_STORE_OPERATIONS(X) \
  X(EnsureSchema)                              \
  X(CreateGraphSchema)                         \
  X(GraphMutation)                             \
  X(GraphMetadataPatchMutation)                \
  X(GraphDeleteMutation)                       \
  X(UpsertGraphProjection)                     \
  X(PatchGraphProjectionMetadata)              \
  X(GraphProjectionRecords)                    \
  X(GraphProjectionVectorQuery)

// The operations of the shared and the service set on a transaction owned by
// the caller.
class UnitOfWork {
 public:
  virtual ~UnitOfWork() = default;
  virtual DatabaseBackend backend() const noexcept = 0;

#define MARNIVOLE_UNIT_OF_WORK_RUN(Op) \
  virtual DatabaseResult<store_op::Op::Result> run(const store_op::Op& op) = 0;
  MARNIVOLE_SHARED_STORE_OPERATIONS(MARNIVOLE_UNIT_OF_WORK_RUN)
  MARNIVOLE_SERVICE_STORE_OPERATIONS(MARNIVOLE_UNIT_OF_WORK_RUN)
#undef MARNIVOLE_UNIT_OF_WORK_RUN

  // Runs body under a savepoint of the caller's transaction: what body did
  // is kept when it succeeds; when it fails, it is undone (locks it took
  // included) and its error answered, and the caller may go on in the
  // transaction as it stood before. When even the undo fails, the answer is
  // the Engine error "{body's error}; rollback failed: {text}" and the
  // transaction is lost. On the read path body runs alone.
  virtual DatabaseResult<void> savepoint(FunctionRef<DatabaseResult<void>()> body) = 0;
};

// UnitOfWork::savepoint (or a RunRows') for a body with an answer (a
// DatabaseResult): the answer, or the error savepoint() gives.
template <class Unit, class Body>
auto in_savepoint(Unit& unit, Body&& body) -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  std::optional<Result> answer;
  DatabaseResult<void> status = unit.savepoint([&]() -> DatabaseResult<void> {
    answer.emplace(body());
    if (!*answer) return std::unexpected(answer->error());
    return {};
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(*answer);
}

// A store handle of either backend.
class DatabaseStore {
 public:
  virtual ~DatabaseStore() = default;
  virtual DatabaseBackend backend() const noexcept = 0;

  // Runs body on a unit of work in a write transaction of the store's own:
  // committed when body succeeds, rolled back when it fails (the body's
  // error is answered; a failed commit answers the commit's error).
  virtual DatabaseResult<void> write_transaction(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) = 0;
  // Runs body on the read path of the backend (no write transaction).
  virtual DatabaseResult<void> read(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) = 0;

  // write_transaction for a body with an answer.
  template <class Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&, UnitOfWork&> {
    using Result = std::invoke_result_t<Body&, UnitOfWork&>;
    std::optional<Result> answer;
    DatabaseResult<void> status = write_transaction([&](UnitOfWork& uow) -> DatabaseResult<void> {
      answer.emplace(body(uow));
      if (!*answer) return std::unexpected(answer->error());
      return {};
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(*answer);
  }

  // The store-handle form of an operation of the shared set.
  template <class Op>
  DatabaseResult<typename Op::Result> run(const Op& op) {
    std::optional<DatabaseResult<typename Op::Result>> answer;
    auto body = [&](UnitOfWork& uow) -> DatabaseResult<void> {
      answer.emplace(uow.run(op));
      if (!*answer) return std::unexpected(answer->error());
      return {};
    };
    DatabaseResult<void> status =
        Op::kAccess == StoreAccess::kWrite ? write_transaction(body) : read(body);
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(*answer);
  }
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_STORE_OPERATIONS_H_
