// InMemoryStore: graph records, entity events, replay cursors and named
// projections held in process memory, grouped by namespace.
//
// Filled by three writes:
//   upsert_graph_record          one record; a new id is appended to the
//                                namespace's insertion order, a known id has
//                                its content replaced in its first position;
//   restore_event_snapshot       replaces every namespace's events and
//                                cursors (all-or-nothing);
//   restore_projection_snapshot  replaces every namespace's projections
//                                (all-or-nothing).
// Every check of a write runs before the lock is taken, and a restore builds
// its new content outside the lock, so a failed write leaves the store as it
// was. The first failing item in list order (events before cursors) decides
// the error. The same holds when memory runs out: a write first makes every
// allocation it needs and only then changes the store, so std::bad_alloc
// leaves the content as it was (at most an empty namespace appears, which
// reads as absent).
//
// Answers eight reads (graph_record, graph_records, vector_query,
// replay_events, replay_cursor, latest_event_seq, named_projection,
// named_projections). Every read fails with EmptyNamespace for an empty
// namespace and otherwise reads an absent namespace as empty. Results are
// copies owned by the caller. The visit_ forms of the reads that answer
// records hand each answer item, in answer order, to a visitor instead of
// copying it: the visitor runs under the shared lock, once the read can no
// longer fail, and must not call the store.
//
// vector_query: the query embedding must be finite (NonFiniteVector, every
// metric). Records are walked in insertion order. Cosine keeps the records
// that match the metadata filter and have an embedding, with the lenient
// cosine (2.0 for another dimension). L2 and Ip skip records failing the
// filter or without an embedding and fail the whole query with
// VectorDimensionMismatch (expected = query length, got = record length) at
// the first record of another dimension. Matches are ordered by distance
// under the IEEE total order (-0.0 before +0.0), ties in insertion order,
// and cut to `limit`.
//
// Layout: a namespace keeps its records in insertion order with an id index
// and all their embeddings in one contiguous float array, so a vector query
// scans memory sequentially and allocates only its (distance, position)
// list and the copies of the matches it returns.
//
// Thread-safety: an InMemoryStore is a handle; copies share one state behind
// one reader/writer lock. Moving is copying: a moved-from handle still shares
// the state and stays usable. Writes take it exclusively, reads shared (reads
// run in parallel). Only the visit_ reads call out while holding it (to their
// visitors). C++ locks are not poisoned by a failing holder, so acquisition
// has no failure path.
#ifndef MARNIVOLE_STORE_MEMORY_IN_MEMORY_STORE_H_
#define MARNIVOLE_STORE_MEMORY_IN_MEMORY_STORE_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/entity_event_envelope.h"
#include "store/event_records.h"
#include "store/function_ref.h"
#include "store/graph_records.h"
#include "store/store_error.h"
#include "store/metadata_filter.h"
#include "store/read_interfaces.h"

namespace marnivole {

// A graph record as the store keeps it: the embedding lives in the
// namespace's float array at [embedding_offset, +embedding_length).
struct StoredGraphRecord {
  std::string id;
  std::optional<std::string> document;
  JsonObject metadata;
  bool has_embedding = false;
  std::size_t embedding_offset = 0;
  std::size_t embedding_length = 0;
};

// One namespace's content; created empty the first time a write touches the
// namespace, never removed.
struct NamespaceState {
  // Records in the order in which each id was first inserted, and the index
  // of their positions by id.
  std::vector<StoredGraphRecord> records;
  std::map<std::string, std::size_t, std::less<>> record_positions;
  // Every record's embedding, contiguous; replaced embeddings that did not
  // fit in place leave dead floats until the array is compacted.
  std::vector<float> embeddings;
  std::size_t dead_embedding_floats = 0;

  // Events with seq strictly increasing, every seq >= 1; event_ids holds
  // exactly their ids.
  std::vector<EntityEventEnvelope> events;
  std::unordered_map<std::string, std::int64_t> event_ids;
  std::map<std::string, std::int64_t, std::less<>> cursors;
  std::map<std::string, NamedProjection, std::less<>> projections;
};

// Everything a store holds; namespaces in byte order of their names.
struct InMemoryState {
  std::map<std::string, NamespaceState, std::less<>> namespaces;
};

// The only ways operations reach a namespace, with the lock held: for
// reading (nullptr when absent) and for writing (inserted empty when absent).
const NamespaceState* scope(const InMemoryState& state, std::string_view namespace_name);
NamespaceState& scope_mut(InMemoryState& state, std::string_view namespace_name);

class InMemoryStore final : public GraphReadStore, public EventReadStore {
 public:
  // An empty store.
  InMemoryStore();
  // Copies (and moves) share the state. No move operations are declared, so
  // a move copies the handle and leaves the source sharing it too.
  InMemoryStore(const InMemoryStore&) = default;
  InMemoryStore& operator=(const InMemoryStore&) = default;
  ~InMemoryStore() override = default;

  // Writes.
  std::expected<void, StoreError> upsert_graph_record(std::string_view namespace_name, GraphRecord record);
  std::expected<void, StoreError> restore_event_snapshot(std::vector<EntityEventEnvelope> events,
                                                         std::vector<ReplayCursor> cursors);
  std::expected<void, StoreError> restore_projection_snapshot(std::vector<NamedProjection> projections);

  // Reads.
  std::expected<std::optional<GraphRecord>, StoreError> graph_record(std::string_view namespace_name,
                                                                     std::string_view id) const;
  std::expected<std::vector<GraphRecord>, StoreError> graph_records(std::string_view namespace_name,
                                                                    const MetadataFilter& filter) const override;
  std::expected<std::vector<VectorMatch>, StoreError> vector_query(std::string_view namespace_name,
                                                                   const VectorQuery& query) const override;
  std::expected<std::vector<EntityEventEnvelope>, StoreError> replay_events(std::string_view namespace_name,
                                                                            std::int64_t after_seq,
                                                                            std::uint64_t limit) const override;
  std::expected<ReplayCursor, StoreError> replay_cursor(std::string_view namespace_name,
                                                        std::string_view consumer) const;
  std::expected<std::int64_t, StoreError> latest_event_seq(std::string_view namespace_name) const;
  std::expected<std::optional<NamedProjection>, StoreError> named_projection(std::string_view namespace_name,
                                                                             std::string_view key) const;
  std::expected<std::vector<NamedProjection>, StoreError> named_projections(
      std::string_view namespace_name) const;

  // Reads that visit their answer items (see the file comment). The found
  // flags are false where the copying read answers none.
  using RecordVisitor = FunctionRef<void(const GraphRecordView&)>;
  std::expected<bool, StoreError> visit_graph_record(std::string_view namespace_name, std::string_view id,
                                                     RecordVisitor visit) const;
  std::expected<void, StoreError> visit_graph_records(std::string_view namespace_name, const MetadataFilter& filter,
                                                      RecordVisitor visit) const;
  std::expected<void, StoreError> visit_vector_matches(
      std::string_view namespace_name, const VectorQuery& query,
      FunctionRef<void(const GraphRecordView&, double distance)> visit) const;
  std::expected<void, StoreError> visit_events(std::string_view namespace_name, std::int64_t after_seq,
                                               std::uint64_t limit,
                                               FunctionRef<void(const EntityEventEnvelope&)> visit) const;
  std::expected<bool, StoreError> visit_named_projection(std::string_view namespace_name, std::string_view key,
                                                         FunctionRef<void(const NamedProjection&)> visit) const;
  std::expected<void, StoreError> visit_named_projections(std::string_view namespace_name,
                                                          FunctionRef<void(const NamedProjection&)> visit) const;

 private:
  struct Shared {
    mutable std::shared_mutex mutex;
    InMemoryState state;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_MEMORY_IN_MEMORY_STORE_H_
