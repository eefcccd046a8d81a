// The JSON requests of the two database store protocols: `store_sqlite_json`
// reads a SqliteStoreRequest, `store_postgres_json` a PostgresStoreRequest.
// Each envelope carries one operation, read straight into the store's own
// operation structs (store/store_operations.h) or into the control kinds
// below; one table of field descriptions serves both protocols.
//
// ENVELOPES
//
//   SqliteStoreRequest    path (required), context_id, transaction_id
//                         (optional: absent or null), reuse_session (false
//                         when absent; null refused), operation (required)
//   PostgresStoreRequest  dsn, schema (required), transaction_id (optional),
//                         operation (required)
//
// OPERATIONS
//
// An operation is a JSON object whose member "kind" names the kind and whose
// other members are the kind's fields, or an array whose first element is
// the kind and whose other elements are the fields in declaration order.
// SqliteStoreOperation has 74 kinds and PostgresStoreOperation 73; the
// variant alternatives stand in each protocol's kind order, so a kind's
// position is its variant index (store_operation_kinds<Op>() lists the
// names). 64 kinds belong to both with the same fields.
//
// Reading an operation (the first fault ends it; errors carry no position):
//  - neither object nor array: "invalid type: {found}, expected internally
//    tagged enum SqliteStoreOperation" (PostgresStoreOperation);
//  - "kind" may stand anywhere and is read first, so its fault wins over
//    every other member's; a kind is a string naming a kind ("unknown
//    variant `{name}`, expected one of `open_init`, ..." lists every kind in
//    order), or, in a batch element only, a non-negative integer position
//    ("invalid value: integer `74`, expected variant index 0 <= i < 74");
//    anything else is "invalid type: {found}, expected variant identifier";
//    no kind (or an empty array) is "missing field `kind`";
//  - a kind without fields (open_init, close, the transaction kinds,
//    current_global_seq, next_global_seq, ensure_schema) ignores the other
//    members; in the array form it refuses further elements ("invalid length
//    {n}, expected 0 elements in sequence");
//  - any other kind reads its members in order by its field table (the
//    typed-record rules of json/json_record.h on the buffered path): an
//    undeclared key or a bad value fails at once; after the last member the
//    first required field missing in declaration order; optional fields take
//    null as no value, defaulted fields refuse null unless their type is
//    optional. The array form takes one element per field and may end early
//    only where every field left is defaulted ("invalid length {position},
//    expected struct variant SqliteStoreOperation::GetNamedProjection with 2
//    elements"); surplus elements fail with "invalid length {n}, expected {m}
//    elements in sequence". An optional field with a stated default of no
//    value counts as defaulted there; one without must be given (null).
//  - batch: `operations` (required, elements read as batch elements: any
//    kind, nested batches included, no depth or length limit of its own),
//    `abort` (false when absent).
// Counts and sizes are "usize" (0 to 2^64-1), sequences and times "i64";
// integers written with a fraction or exponent, -0 and integers beyond 64
// bits are floating point and refused by both.
//
// Nested records: the items of compare_and_swap_named_projections
// (NamedProjectionCasOperation: object, or array of exactly 9), the `record`
// of the graph kinds (GraphMutationRecord: object, or array of 1 to 4),
// `transition` and `handoff` (the runtime records' own descriptions), the
// `metric` of a vector query ("cosine", "l2", "ip", or an object with that
// one key whose value is null or {}).
//
// The bridges' own checks before reading (the SQLite shape check, the
// PostgreSQL key check) are theirs; the reader checks JSON types only.
//
// Thread-safety: pure functions; the tables are built once, thread-safely.
#ifndef MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_H_
#define MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_H_

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/json_reader.h"
#include "json/json_record.h"
#include "json/json_value.h"
#include "store/store_operations.h"

namespace marnivole {

// The kinds that the bridges carry out themselves.
namespace store_control {
struct OpenInit {
  static constexpr std::string_view kKind = "open_init";
};
struct Close {
  static constexpr std::string_view kKind = "close";
};
struct BeginTransaction {
  static constexpr std::string_view kKind = "begin_transaction";
};
struct CommitTransaction {
  static constexpr std::string_view kKind = "commit_transaction";
};
struct RollbackTransaction {
  static constexpr std::string_view kKind = "rollback_transaction";
};
// The operations of one protocol, run in order in one transaction.
template <class Operation>
struct Batch {
  std::vector<Operation> operations;
  bool abort = false;
  static constexpr std::string_view kKind = "batch";
};
}  // namespace store_control

struct SqliteStoreOperation;
struct PostgresStoreOperation;

// The SQLite kinds, positions 0 to 73.
using SqliteStoreOperationVariant = std::variant<
    store_control::OpenInit, store_control::Close, store_control::BeginTransaction,
    store_control::CommitTransaction, store_control::RollbackTransaction, store_op::CurrentGlobalSeq,
    store_op::NextGlobalSeq, store_op::CurrentUserSeq, store_op::NextUserSeq, store_op::SetUserSeq,
    store_op::CurrentScopedSeq, store_op::NextScopedSeq, store_op::SetScopedSeq, store_op::AllocEventSeq,
    store_op::RawAppend, store_op::RawRestore, store_op::ExclusiveRawReplay, store_op::LatestRetainedEventSeq,
    store_op::PruneEntityEventsAfter, store_op::CursorGet, store_op::LegacyCursorSet, store_op::StrictCursorAdvance,
    store_op::RecoverEntityProjection, store_op::RebuildEntityProjection, store_op::GetNamedProjection,
    store_op::ListNamedProjections, store_op::ReplaceNamedProjection, store_op::CompareAndSwapNamedProjection,
    store_op::CompareAndSwapNamedProjections, store_op::ClearNamedProjection, store_op::ClearProjectionNamespace,
    store_op::GetStage1NodeProjection, store_op::ListStage1NodeProjections, store_op::ReplaceStage1NodeProjection,
    store_op::ClearStage1NodeProjection, store_op::PutWorkflowDesignSnapshot, store_op::GetWorkflowDesignSnapshot,
    store_op::ClearWorkflowDesignSnapshots, store_op::PutWorkflowDesignDelta, store_op::GetWorkflowDesignDelta,
    store_op::ClearWorkflowDesignDeltas, store_op::CreateServerRun, store_op::GetServerRun, store_op::ListServerRuns,
    store_op::AppendServerRunEvent, store_op::ListServerRunEvents, store_op::UpdateServerRun,
    store_op::RequestServerRunCancel, store_op::ApplyRecordedRuntimeTransition,
    store_op::ApplyClaimedRecordedRuntimeTransition, store_op::ReadRecordedRuntimeState,
    store_op::GetIndexAppliedFingerprint, store_op::SetIndexAppliedFingerprint, store_op::EnqueueIndexJob,
    store_op::ClaimIndexJobs, store_op::MarkIndexJobDone, store_op::AcceptIndexJobResult, store_op::GetIndexJobResult,
    store_op::MarkIndexJobFailed, store_op::BumpRetryAndRequeue, store_op::RenewIndexJobLease,
    store_op::RequeueIndexJobAtTail, store_op::ListIndexJobs, store_op::ProjectLaneMessage,
    store_op::GetProjectedLaneMessage, store_op::UpdateProjectedLaneMessageStatus,
    store_op::UpdateProjectedLaneMessageLinks, store_op::ListProjectedLaneMessages,
    store_op::ClearProjectedLaneMessages, store_op::ClaimProjectedLaneMessages, store_op::AckProjectedLaneMessage,
    store_op::RequeueProjectedLaneMessage, store_op::DeadLetterProjectedLaneMessage,
    store_control::Batch<SqliteStoreOperation>>;

// The PostgreSQL kinds, positions 0 to 72.
using PostgresStoreOperationVariant = std::variant<
    store_control::BeginTransaction, store_control::CommitTransaction, store_control::RollbackTransaction,
    store_op::EnsureSchema, store_op::NextGlobalSeq, store_op::CurrentGlobalSeq, store_op::NextUserSeq,
    store_op::CurrentUserSeq, store_op::SetUserSeq, store_op::GetIndexAppliedFingerprint,
    store_op::SetIndexAppliedFingerprint, store_op::CreateGraphSchema, store_op::AllocEventSeq, store_op::RawAppend,
    store_op::GraphMutation, store_op::GraphMetadataPatchMutation, store_op::GraphDeleteMutation,
    store_op::UpsertGraphProjection, store_op::PatchGraphProjectionMetadata, store_op::GraphProjectionRecords,
    store_op::GraphProjectionVectorQuery, store_op::ExclusiveRawReplay, store_op::LatestRetainedEventSeq,
    store_op::PruneEntityEventsAfter, store_op::CursorGet, store_op::LegacyCursorSet, store_op::StrictCursorAdvance,
    store_op::RecoverEntityProjection, store_op::RebuildEntityProjection, store_op::GetNamedProjection,
    store_op::ListNamedProjections, store_op::ReplaceNamedProjection, store_op::CompareAndSwapNamedProjection,
    store_op::CompareAndSwapNamedProjections, store_op::ClearNamedProjection, store_op::ClearProjectionNamespace,
    store_op::PutWorkflowDesignSnapshot, store_op::GetWorkflowDesignSnapshot, store_op::ClearWorkflowDesignSnapshots,
    store_op::PutWorkflowDesignDelta, store_op::GetWorkflowDesignDelta, store_op::ClearWorkflowDesignDeltas,
    store_op::CreateServerRun, store_op::GetServerRun, store_op::ListServerRuns, store_op::AppendServerRunEvent,
    store_op::ListServerRunEvents, store_op::UpdateServerRun, store_op::RequestServerRunCancel,
    store_op::ApplyRecordedRuntimeTransition, store_op::ApplyClaimedRecordedRuntimeTransition,
    store_op::ReadRecordedRuntimeState, store_op::EnqueueIndexJob, store_op::ClaimIndexJobs,
    store_op::MarkIndexJobDone, store_op::AcceptIndexJobResult, store_op::GetIndexJobResult,
    store_op::MarkIndexJobFailed, store_op::BumpRetryAndRequeue, store_op::RenewIndexJobLease,
    store_op::RequeueIndexJobAtTail, store_op::ListIndexJobs, store_op::ProjectLaneMessage,
    store_op::GetProjectedLaneMessage, store_op::UpdateProjectedLaneMessageStatus,
    store_op::UpdateProjectedLaneMessageLinks, store_op::ListProjectedLaneMessages,
    store_op::ClearProjectedLaneMessages, store_op::ClaimProjectedLaneMessages, store_op::AckProjectedLaneMessage,
    store_op::RequeueProjectedLaneMessage, store_op::DeadLetterProjectedLaneMessage,
    store_control::Batch<PostgresStoreOperation>>;

// One operation of the SQLite protocol; index() is the kind's position.
// Visit it as the variant (std::visit takes it as it is).
struct SqliteStoreOperation : SqliteStoreOperationVariant {
  using SqliteStoreOperationVariant::SqliteStoreOperationVariant;
  using SqliteStoreOperationVariant::operator=;
};

// One operation of the PostgreSQL protocol; index() is the kind's position.
struct PostgresStoreOperation : PostgresStoreOperationVariant {
  using PostgresStoreOperationVariant::PostgresStoreOperationVariant;
  using PostgresStoreOperationVariant::operator=;
};

using SqliteStoreBatch = store_control::Batch<SqliteStoreOperation>;
using PostgresStoreBatch = store_control::Batch<PostgresStoreOperation>;

// Where an operation stands: the request's own (its kind must be a string)
// or an element of a batch's `operations` (a kind may also be a position).
enum class StoreOperationPlace : std::uint8_t { kRequest, kBatchElement };

// Reads one operation. The value is taken over (its strings and payloads
// move into the operation); the const form copies.
std::expected<SqliteStoreOperation, JsonError> read_sqlite_store_operation(
    JsonValue&& value, StoreOperationPlace place = StoreOperationPlace::kRequest);
std::expected<PostgresStoreOperation, JsonError> read_postgres_store_operation(
    JsonValue&& value, StoreOperationPlace place = StoreOperationPlace::kRequest);

// Kinds of one protocol (Operation is SqliteStoreOperation or
// PostgresStoreOperation): the names in kind order, the position of a name
// (exact comparison), the field names of a kind in declaration order (empty
// for a kind without fields), and the kind of an operation.
template <class Operation>
std::span<const std::string_view> store_operation_kinds();
template <class Operation>
std::optional<std::size_t> find_store_operation_kind(std::string_view name);
template <class Operation>
std::span<const std::string_view> store_operation_fields(std::size_t kind);
template <class Operation>
std::string_view store_operation_kind(const Operation& operation) {
  return store_operation_kinds<Operation>()[operation.index()];
}

// The codecs of the operations: read as the request's operation; written as
// {"kind": name, then every field in declaration order}.
namespace store_request_detail {
template <class Operation, StoreOperationPlace Place>
struct StoreOperationCodec {
  static JsonReadResult read_text(JsonReader& reader, Operation& out);
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, Operation& out);
  static JsonReadResult take_value(JsonValue& value, JsonReadPath path, Operation& out);
  static void write_text(std::string& out, const Operation& value);
  static JsonValue write_value(const Operation& value);
};
}  // namespace store_request_detail

template <>
struct JsonCodec<SqliteStoreOperation>
    : store_request_detail::StoreOperationCodec<SqliteStoreOperation, StoreOperationPlace::kRequest> {};
template <>
struct JsonCodec<PostgresStoreOperation>
    : store_request_detail::StoreOperationCodec<PostgresStoreOperation, StoreOperationPlace::kRequest> {};

struct SqliteStoreRequest {
  std::string path;
  std::optional<std::string> context_id;
  std::optional<std::string> transaction_id;
  bool reuse_session = false;
  SqliteStoreOperation operation;
};
const JsonRecordDescription& json_description(std::type_identity<SqliteStoreRequest>);

struct PostgresStoreRequest {
  std::string dsn;
  std::string schema;
  std::optional<std::string> transaction_id;
  PostgresStoreOperation operation;
};
const JsonRecordDescription& json_description(std::type_identity<PostgresStoreRequest>);

// Reads a request out of a parsed JSON value (objects holding each key once,
// as parse_json gives them), taking the value's content over.
std::expected<SqliteStoreRequest, JsonError> read_sqlite_store_request(JsonValue&& value);
std::expected<PostgresStoreRequest, JsonError> read_postgres_store_request(JsonValue&& value);

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_H_
