#include "python/bridge/memory_read.h"

#include <utility>
#include <variant>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "python/bridge/store_encoders.h"
#include "store-memory/in_memory_store.h"

namespace marnivole {
namespace {

StoreFailure failure(std::string_view code, std::string message) {
  return StoreFailure{std::string(code), std::move(message)};
}

DistanceMetric metric_of(SnapshotDistanceMetric metric) {
  switch (metric) {
    case SnapshotDistanceMetric::Cosine:
      return DistanceMetric::Cosine;
    case SnapshotDistanceMetric::L2:
      return DistanceMetric::L2;
    case SnapshotDistanceMetric::Ip:
      return DistanceMetric::Ip;
  }
  return DistanceMetric::Cosine;
}

std::expected<void, StoreError> load_snapshot(InMemoryStore& store, StoreSnapshot snapshot) {
  for (SnapshotRecord& item : snapshot.records) {
    GraphRecord record{std::move(item.id), std::move(item.document), std::move(item.metadata),
                       std::move(item.embedding)};
    if (auto upserted = store.upsert_graph_record(item.namespace_name, std::move(record)); !upserted) return upserted;
  }

  std::vector<EntityEventEnvelope> events;
  events.reserve(snapshot.events.size());
  for (SnapshotEvent& item : snapshot.events) {
    EntityEventEnvelope& event = events.emplace_back();
    event.namespace_name = std::move(item.namespace_name);
    event.seq = item.seq;
    event.event_id = std::move(item.event_id);
    event.entity_kind = std::move(item.entity_kind);
    event.entity_id = std::move(item.entity_id);
    event.op = std::move(item.op);
    event.payload = std::move(item.payload);
  }
  std::vector<ReplayCursor> cursors;
  cursors.reserve(snapshot.cursors.size());
  for (SnapshotCursor& item : snapshot.cursors) {
    cursors.push_back(ReplayCursor{std::move(item.namespace_name), std::move(item.consumer), item.last_seq});
  }
  if (auto restored = store.restore_event_snapshot(std::move(events), std::move(cursors)); !restored) return restored;

  std::vector<NamedProjection> projections;
  projections.reserve(snapshot.projections.size());
  for (SnapshotProjection& item : snapshot.projections) {
    projections.push_back(NamedProjection{std::move(item.namespace_name), std::move(item.key),
                                          std::move(item.payload), item.last_authoritative_seq,
                                          item.last_materialized_seq, item.projection_schema_version,
                                          std::move(item.materialization_status), item.updated_at_ms});
  }
  return store.restore_projection_snapshot(std::move(projections));
}

// Runs one operation and builds its answer value.
struct OperationRunner {
  const InMemoryStore& store;

  std::expected<JsonValue, StoreError> operator()(GraphRecordOperation& op) const {
    auto record = store.graph_record(op.namespace_name, op.id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return JsonValue();
    return graph_record_json(std::move(**record));
  }
  std::expected<JsonValue, StoreError> operator()(GraphRecordsOperation& op) const {
    auto records = store.graph_records(op.namespace_name, metadata_filter_from_object(std::move(op.metadata)));
    if (!records) return std::unexpected(std::move(records.error()));
    return json_array_of(std::move(*records), graph_record_json);
  }
  std::expected<JsonValue, StoreError> operator()(VectorQueryOperation& op) const {
    VectorQuery query{std::move(op.embedding), op.limit.value, metadata_filter_from_object(std::move(op.metadata)),
                      metric_of(op.metric)};
    auto matches = store.vector_query(op.namespace_name, query);
    if (!matches) return std::unexpected(std::move(matches.error()));
    return json_array_of(std::move(*matches), vector_match_json);
  }
  std::expected<JsonValue, StoreError> operator()(ReplayEventsOperation& op) const {
    auto events = store.replay_events(op.namespace_name, op.after_seq, op.limit.value);
    if (!events) return std::unexpected(std::move(events.error()));
    return json_array_of(std::move(*events), event_json);
  }
  std::expected<JsonValue, StoreError> operator()(ReplayCursorOperation& op) const {
    auto cursor = store.replay_cursor(op.namespace_name, op.consumer);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    return cursor_json(std::move(*cursor));
  }
  std::expected<JsonValue, StoreError> operator()(LatestEventSeqOperation& op) const {
    auto seq = store.latest_event_seq(op.namespace_name);
    if (!seq) return std::unexpected(std::move(seq.error()));
    return JsonValue(*seq);
  }
  std::expected<JsonValue, StoreError> operator()(NamedProjectionOperation& op) const {
    auto projection = store.named_projection(op.namespace_name, op.key);
    if (!projection) return std::unexpected(std::move(projection.error()));
    if (!*projection) return JsonValue();
    return projection_json(std::move(**projection));
  }
  std::expected<JsonValue, StoreError> operator()(NamedProjectionsOperation& op) const {
    auto projections = store.named_projections(op.namespace_name);
    if (!projections) return std::unexpected(std::move(projections.error()));
    return json_array_of(std::move(*projections), projection_json);
  }
};

}  // namespace

std::expected<std::string, StoreFailure> store_memory_read_json_impl(StoreRequest request) {
  InMemoryStore store;
  if (auto loaded = load_snapshot(store, std::move(request.snapshot)); !loaded) {
    return std::unexpected(failure(kStoreInvalidPayload, loaded.error().display()));
  }
  auto answer = std::visit(OperationRunner{store}, request.operation);
  if (!answer) return std::unexpected(failure(kStoreOperationFailed, answer.error().display()));
  return compact_json(*answer);
}

namespace {

// Steps 1 and 2; the parsed value is dropped before the store is built.
std::expected<StoreRequest, StoreFailure> read_request(std::string_view payload_json) {
  auto value = parse_json(payload_json);
  if (!value) return std::unexpected(failure(kStoreInvalidJson, "invalid JSON: " + value.error().to_string()));
  auto request = read_store_request(std::move(*value));
  if (!request) {
    return std::unexpected(failure(kStoreInvalidPayload, "invalid store payload: " + request.error().to_string()));
  }
  return std::move(*request);
}

}  // namespace

std::expected<std::string, StoreFailure> store_memory_read_json(std::string_view payload_json) {
  auto request = read_request(payload_json);
  if (!request) return std::unexpected(std::move(request.error()));
  return store_memory_read_json_impl(std::move(*request));
}

}  // namespace marnivole
