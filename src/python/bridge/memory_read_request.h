// The request of the memory read protocol: a store snapshot (graph records,
// entity events, replay cursors, named projections) and one read operation.
//
// The request is read from an already parsed JSON value, never from its text,
// so a key repeated in the text simply holds its last value. Every record is
// accepted as an object (keys in any order, undeclared keys refused,
// required keys present) or as an array of its fields in declaration order
// (ending early only where the remaining fields have defaults; surplus
// elements refused). Errors are the typed-record texts of
// json/json_record_error.h, without position.
//
// The snapshot reads straight into the store's records, whose descriptions
// carry the names the protocol's errors use:
//   StoreRequest        snapshot, operation                     (both required)
//   StoreSnapshot       records, events, cursors, projections   (each defaults
//                       to empty; null is refused)
//   SnapshotRecord      namespace, id, document (string or null),
//                       metadata (object, default {}), embedding (numbers or
//                       null, each rounded to the nearest float): a
//                       NamespacedGraphRecord, the GraphRecord's keys reached
//                       through its member
//   SnapshotEvent       namespace, seq, event_id, entity_kind, entity_id, op,
//                       payload (any JSON, null included)   (all required):
//                       an EntityEventEnvelope
//   SnapshotCursor      namespace, consumer, last_seq       (all required): a
//                       ReplayCursor
//   SnapshotProjection  namespace, key, payload (object), last_authoritative_seq,
//                       last_materialized_seq, projection_schema_version,
//                       materialization_status, updated_at_ms (all required):
//                       a NamedProjection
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
// or {}. A count is an integer from 0 to 2^64-1 (expected text "usize",
// JsonUsizeCodec).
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
#include "store/entity_event_envelope.h"
#include "store/event_records.h"
#include "store/graph_records.h"

namespace marnivole {

// A graph record of the snapshot with the namespace it goes into.
struct NamespacedGraphRecord {
  std::string namespace_name;
  GraphRecord record;
};
const JsonRecordDescription& json_description(std::type_identity<NamespacedGraphRecord>);

struct StoreSnapshot {
  std::vector<NamespacedGraphRecord> records;
  std::vector<EntityEventEnvelope> events;
  std::vector<ReplayCursor> cursors;
  std::vector<NamedProjection> projections;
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
  std::uint64_t limit = 0;
  JsonObject metadata;
  DistanceMetric metric = DistanceMetric::Cosine;
};
const JsonRecordDescription& json_description(std::type_identity<VectorQueryOperation>);

struct ReplayEventsOperation {
  std::string namespace_name;
  std::int64_t after_seq = 0;
  std::uint64_t limit = 0;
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
