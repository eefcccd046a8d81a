/*
 * Answers one read request against a store that exists only for that request. The text is parsed
 * and read into a StoreRequest, load_snapshot moves the snapshot into an empty InMemoryStore, and
 * std::visit hands the operation to the matching overload of MemoryReadRunner, which appends JSON
 * to a single string while the store calls back. The request is consumed on the way: the snapshot
 * and parts of the operation are moved out.
 */
#include "python/bridge/memory_read.h"

#include <utility>
#include <variant>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "store-memory/in_memory_store.h"

namespace marnivole {
namespace {

StoreFailure failure(std::string_view code, std::string message) {
  return StoreFailure{std::string(code), std::move(message)};
}

// Stops at the first error and undoes nothing, so the store may be left partly filled; the caller
// must drop it then, as store_memory_read_json_impl does.
std::expected<void, StoreError> load_snapshot(InMemoryStore& store, StoreSnapshot snapshot) {
  for (NamespacedGraphRecord& item : snapshot.records) {
    if (auto upserted = store.upsert_graph_record(item.namespace_name, std::move(item.record)); !upserted) {
      return upserted;
    }
  }
  if (auto restored = store.restore_event_snapshot(std::move(snapshot.events), std::move(snapshot.cursors));
      !restored) {
    return restored;
  }
  return store.restore_projection_snapshot(std::move(snapshot.projections));
}

// Writes a JSON array item by item: open, one separator before every item
// but the first, close.
class ArrayText {
 public:
  // Writes the opening bracket at once, so a visit that finds nothing still gives "[]" after
  // close().
  explicit ArrayText(std::string& out) : out_(out) { out_ += '['; }
  // Call it exactly once per item, just before writing that item, since each call after the first
  // writes a comma: two items give "[a,b]".
  std::string& item() {
    if (!first_) out_ += ',';
    first_ = false;
    return out_;
  }
  // Must be called explicitly; no destructor does it, so an early return on failure leaves the
  // array open.
  void close() { out_ += ']'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Runs one operation, writing its answer into `out` while the store visits
// the answer's records. On failure `out` holds a partial text.
struct MemoryReadRunner {
  const InMemoryStore& store;
  std::string& out;

  std::expected<void, StoreError> operator()(const GraphRecordOperation& op) const {
    auto found = store.visit_graph_record(op.namespace_name, op.id,
                                          [&](const GraphRecordView& record) { push_graph_record_json(out, record); });
    // Two outcomes are kept apart: an error in `found` fails the operation, while a false value
    // means the callback wrote nothing and the answer becomes null.
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) out += "null";
    return {};
  }
  // Takes the operation by mutable reference because its metadata is moved into the filter; the
  // operation cannot be run a second time.
  std::expected<void, StoreError> operator()(GraphRecordsOperation& op) const {
    ArrayText array(out);
    auto visited = store.visit_graph_records(op.namespace_name, metadata_filter_from_object(std::move(op.metadata)),
                                             [&](const GraphRecordView& record) {
                                               push_graph_record_json(array.item(), record);
                                             });
    if (!visited) return visited;
    array.close();
    return {};
  }
  std::expected<void, StoreError> operator()(VectorQueryOperation& op) const {
    // The embedding and metadata are moved, not copied; namespace_name stays intact and is still
    // used below.
    VectorQuery query{std::move(op.embedding), op.limit, metadata_filter_from_object(std::move(op.metadata)),
                      op.metric};
    ArrayText array(out);
    auto visited = store.visit_vector_matches(op.namespace_name, query,
                                              [&](const GraphRecordView& record, double distance) {
                                                push_vector_match_json(array.item(), record, distance);
                                              });
    if (!visited) return visited;
    array.close();
    return {};
  }
  std::expected<void, StoreError> operator()(const ReplayEventsOperation& op) const {
    ArrayText array(out);
    auto visited = store.visit_events(op.namespace_name, op.after_seq, op.limit,
                                      [&](const EntityEventEnvelope& event) { push_record_text(array.item(), event); });
    if (!visited) return visited;
    array.close();
    return {};
  }
  std::expected<void, StoreError> operator()(const ReplayCursorOperation& op) const {
    auto cursor = store.replay_cursor(op.namespace_name, op.consumer);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    push_record_text(out, *cursor);
    return {};
  }
  std::expected<void, StoreError> operator()(const LatestEventSeqOperation& op) const {
    auto seq = store.latest_event_seq(op.namespace_name);
    if (!seq) return std::unexpected(std::move(seq.error()));
    push_i64(out, *seq);
    return {};
  }
  std::expected<void, StoreError> operator()(const NamedProjectionOperation& op) const {
    auto found = store.visit_named_projection(op.namespace_name, op.key,
                                              [&](const NamedProjection& projection) { push_record_text(out, projection); });
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) out += "null";
    return {};
  }
  std::expected<void, StoreError> operator()(const NamedProjectionsOperation& op) const {
    ArrayText array(out);
    auto visited = store.visit_named_projections(
        op.namespace_name, [&](const NamedProjection& projection) { push_record_text(array.item(), projection); });
    if (!visited) return visited;
    array.close();
    return {};
  }
};

}  // namespace

// Errors while loading are reported as an invalid payload and errors while answering as a failed
// operation, so the code tells the caller which half of the request was at fault.
std::expected<std::string, StoreFailure> store_memory_read_json_impl(StoreRequest request) {
  InMemoryStore store;
  if (auto loaded = load_snapshot(store, std::move(request.snapshot)); !loaded) {
    return std::unexpected(failure(kStoreInvalidPayload, loaded.error().display()));
  }
  std::string answer;
  // `request` must stay non-const here: the overloads that move metadata out bind only to mutable
  // alternatives.
  auto answered = std::visit(MemoryReadRunner{store, answer}, request.operation);
  // Any partial text in `answer` is discarded with this return.
  if (!answered) return std::unexpected(failure(kStoreOperationFailed, answered.error().display()));
  return answer;
}

namespace {

// Steps 1 and 2; the parsed value is dropped before the store is built.
std::expected<StoreRequest, StoreFailure> read_request(std::string_view payload_json) {
  auto value = parse_json(payload_json);
  if (!value) return std::unexpected(invalid_json_failure(value.error()));
  // The parsed value is given up here, so payloads can be moved into the request; `value` must not
  // be read afterwards.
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
