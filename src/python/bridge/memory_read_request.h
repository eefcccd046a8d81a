// The request of the memory read protocol: a store snapshot (graph records,
// entity events, replay cursors, named projections) and one read operation.
//
// The request is read from an already parsed JSON value, never from its text,
// so a key repeated in the text simply holds its last value. Every record is
// accepted as an object (keys in any order, undeclared keys refused,
// required keys present) or as an array of its fields in declaration order
// (ending early only where the remaining fields have defaults; surplus
// elements refused). Errors are the typed-record texts of
// contracts/json_record_error.h, without position.
//
//   StoreRequest        snapshot, operation                     (both required)
//   StoreSnapshot       records, events, cursors, projections   (each defaults
//                       to empty; null is refused)
//   SnapshotRecord      namespace, id, document (string or null),
//                       metadata (object, default {}), embedding (numbers or
//                       null, each rounded to the nearest float)
//   SnapshotEvent       namespace, seq, event_id, entity_kind, entity_id, op,
//                       payload (any JSON, null included)   (all required)
//   SnapshotCursor      namespace, consumer, last_seq       (all required)
//   SnapshotProjection  namespace, key, payload (object), last_authoritative_seq,
//                       last_materialized_seq, projection_schema_version,
//                       materialization_status, updated_at_ms (all required)
//
// StoreOperation is tagged by "kind": an object whose "kind" names the kind
// and whose other keys are its fields, or an array whose first element is
// the kind's name followed by its fields. The kinds and their fields:
//   graph_record       namespace, id
//   graph_records      namespace, metadata (default {})
//   vector_query       namespace, embedding, limit (a count), metadata
//                      (default {}), metric (default "cosine")
//   replay_events      namespace, after_seq, limit (a count)
//   replay_cursor      namespace, consumer
//   latest_event_seq   namespace
//   named_projection   namespace, key
//   named_projections  namespace
// The kind's fields are read as buffered content (an operation array that is
// too long reports "{n} elements in sequence"). A metric is "cosine", "l2"
// or "ip", as a string or as an object with that one key whose value is null
// or {}. A count is an integer from 0 to 2^64-1 (expected text "usize").
//
// The reader checks shapes and types only; empty texts, bad sequences and
// duplicates are judged when the store is built.
//
// Thread-safety: pure functions; descriptions are built once, thread-safely.
#ifndef MARNIVOLE_PYTHON_BRIDGE_MEMORY_READ_REQUEST_H_
#define MARNIVOLE_PYTHON_BRIDGE_MEMORY_READ_REQUEST_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/json_reader.h"
#include "json/json_record.h"
#include "json/json_value.h"

namespace marnivole {

// An unsigned count; reads like a u64 but names itself "usize" in errors.
struct UsizeCount {
  std::uint64_t value = 0;
};

template <>
struct JsonCodec<UsizeCount> {
  static JsonReadResult read_text(JsonReader& reader, UsizeCount& out);
  static JsonReadResult read_value(const JsonValue& value, JsonReadPath path, UsizeCount& out);
  static void write_text(std::string& out, const UsizeCount& value);
  static JsonValue write_value(const UsizeCount& value);
};

enum class SnapshotDistanceMetric : std::uint8_t { Cosine = 0, L2 = 1, Ip = 2 };
const JsonEnumDescription& json_description(std::type_identity<SnapshotDistanceMetric>);

struct SnapshotRecord {
  std::string namespace_name;
  std::string id;
  std::optional<std::string> document;
  JsonObject metadata;
  std::optional<std::vector<float>> embedding;
};
const JsonRecordDescription& json_description(std::type_identity<SnapshotRecord>);

struct SnapshotEvent {
  std::string namespace_name;
  std::int64_t seq = 0;
  std::string event_id;
  std::string entity_kind;
  std::string entity_id;
  std::string op;
  JsonValue payload;
};
const JsonRecordDescription& json_description(std::type_identity<SnapshotEvent>);

struct SnapshotCursor {
  std::string namespace_name;
  std::string consumer;
  std::int64_t last_seq = 0;
};
const JsonRecordDescription& json_description(std::type_identity<SnapshotCursor>);

struct SnapshotProjection {
  std::string namespace_name;
  std::string key;
  JsonObject payload;
  std::int64_t last_authoritative_seq = 0;
  std::int64_t last_materialized_seq = 0;
  std::int64_t projection_schema_version = 0;
  std::string materialization_status;
  std::int64_t updated_at_ms = 0;
};
const JsonRecordDescription& json_description(std::type_identity<SnapshotProjection>);

struct StoreSnapshot {
  std::vector<SnapshotRecord> records;
  std::vector<SnapshotEvent> events;
  std::vector<SnapshotCursor> cursors;
  std::vector<SnapshotProjection> projections;
};
const JsonRecordDescription& json_description(std::type_identity<StoreSnapshot>);

// The eight operation kinds.
struct GraphRecordOperation {
  std::string namespace_name;
  std::string id;
};
const JsonRecordDescription& json_description(std::type_identity<GraphRecordOperation>);

struct GraphRecordsOperation {
  std::string namespace_name;
  JsonObject metadata;
};
const JsonRecordDescription& json_description(std::type_identity<GraphRecordsOperation>);

struct VectorQueryOperation {
  std::string namespace_name;
  std::vector<float> embedding;
  UsizeCount limit;
  JsonObject metadata;
  SnapshotDistanceMetric metric = SnapshotDistanceMetric::Cosine;
};
const JsonRecordDescription& json_description(std::type_identity<VectorQueryOperation>);

struct ReplayEventsOperation {
  std::string namespace_name;
  std::int64_t after_seq = 0;
  UsizeCount limit;
};
const JsonRecordDescription& json_description(std::type_identity<ReplayEventsOperation>);

struct ReplayCursorOperation {
  std::string namespace_name;
  std::string consumer;
};
const JsonRecordDescription& json_description(std::type_identity<ReplayCursorOperation>);

struct LatestEventSeqOperation {
  std::string namespace_name;
};
const JsonRecordDescription& json_description(std::type_identity<LatestEventSeqOperation>);

struct NamedProjectionOperation {
  std::string namespace_name;
  std::string key;
};
const JsonRecordDescription& json_description(std::type_identity<NamedProjectionOperation>);

struct NamedProjectionsOperation {
  std::string namespace_name;
};
const JsonRecordDescription& json_description(std::type_identity<NamedProjectionsOperation>);

// Alternatives in the order of the kind names.
using StoreOperation =
    std::variant<GraphRecordOperation, GraphRecordsOperation, VectorQueryOperation, ReplayEventsOperation,
                 ReplayCursorOperation, LatestEventSeqOperation, NamedProjectionOperation, NamedProjectionsOperation>;

// The kind name of an operation: "graph_record", ... "named_projections".
std::string_view store_operation_kind(const StoreOperation& operation) noexcept;

template <>
struct JsonCodec<StoreOperation> : JsonBufferedCodec<StoreOperation, JsonCodec<StoreOperation>> {
  static JsonReadResult read_content(const JsonValue& content, JsonReadPath path, StoreOperation& out);
  // {"kind": name, then the kind's fields}.
  static JsonValue write_value(const StoreOperation& value);
};

struct StoreRequest {
  StoreSnapshot snapshot;
  StoreOperation operation;
};
const JsonRecordDescription& json_description(std::type_identity<StoreRequest>);

// Reads a request out of a parsed JSON value.
std::expected<StoreRequest, JsonError> read_store_request(const JsonValue& value);
// The same, taking the value's content over (no copies of payloads).
std::expected<StoreRequest, JsonError> read_store_request(JsonValue&& value);

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_MEMORY_READ_REQUEST_H_
