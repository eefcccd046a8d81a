/*
 * Keeps graph records, events, replay cursors and named projections per namespace in memory,
 * behind one mutex that writes take exclusively and reads share. Writes check their input before
 * locking, so a refused call leaves the state as it was. Embeddings lie in one float array per
 * namespace, where a record holds an offset and a length; floats given up are counted as dead
 * until a compaction drops them. Visiting reads lend stored items to a callback while the lock is
 * held, and the copying reads wrap them.
 */
#include "store-memory/in_memory_store.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "store-memory/vector_distance.h"

namespace marnivole {
namespace {

// Compaction of a namespace's float array starts once dead floats are both
// the majority and more than this many.
constexpr std::size_t kMinDeadFloatsToCompact = 1 << 16;

// The span points into the namespace's shared array, so it is good until that array grows or is
// compacted; callers hold the lock while they use it.
std::span<const float> embedding_of(const NamespaceState& space, const StoredGraphRecord& record) {
  return std::span<const float>(space.embeddings.data() + record.embedding_offset, record.embedding_length);
}

GraphRecordView view_of(const NamespaceState& space, const StoredGraphRecord& record) noexcept {
  GraphRecordView view{record.id, record.document, record.metadata, std::nullopt};
  // A missing embedding stays nullopt, which keeps it distinct from a stored embedding of length
  // zero, seen as an empty span.
  if (record.has_embedding) view.embedding.emplace(embedding_of(space, record));
  return view;
}

// Gives the caller a record that owns its data and so can outlive the lock under which the view
// was made.
GraphRecord copy_of(const GraphRecordView& view) {
  GraphRecord copy;
  copy.id = std::string(view.id);
  copy.document = view.document;
  copy.metadata = view.metadata;
  if (view.embedding) copy.embedding.emplace(view.embedding->begin(), view.embedding->end());
  return copy;
}

// Room for `extra` more elements, growing geometrically; no element changes.
template <class T>
void reserve_more(std::vector<T>& items, std::size_t extra) {
  // With 8 elements in a capacity of 8, one more needs 9 and reserves 16. Reserving just 9 would
  // reallocate on every later append and make a run of upserts quadratic.
  const std::size_t needed = items.size() + extra;
  if (needed <= items.capacity()) return;
  items.reserve(std::max(needed, 2 * items.capacity()));
}

// Packs the live embeddings into a new array. Only an optimisation: when the
// memory for the new array is lacking, the array stays as it is.
void compact_embeddings(NamespaceState& space) noexcept {
  std::vector<float> packed;
  try {
    // Reserves exactly the live floats, for example 60 when 40 of 100 are dead. The inserts below
    // then need no further memory; were the dead count too high, they could allocate outside this
    // try and an exception would end the program, as the function is noexcept.
    packed.reserve(space.embeddings.size() - space.dead_embedding_floats);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (StoredGraphRecord& record : space.records) {
    if (!record.has_embedding) continue;
    const std::size_t offset = packed.size();
    // Read through the old offset, so this must come before the record gets its new one.
    std::span<const float> embedding = embedding_of(space, record);
    packed.insert(packed.end(), embedding.begin(), embedding.end());
    record.embedding_offset = offset;
  }
  // The records already hold offsets into the packed array, so it must take over before anything
  // reads an embedding again. The caller's exclusive lock hides the step between.
  space.embeddings = std::move(packed);
  space.dead_embedding_floats = 0;
}

// Whether `embedding` can take the place of the record's stored one.
bool fits_in_place(const StoredGraphRecord& record, const std::optional<std::vector<float>>& embedding) noexcept {
  // Room is judged by the current length, not by the largest one the record ever had. A record cut
  // from 4 floats to 3 has given up the fourth as dead, so a return to 4 needs a new place.
  return embedding && record.has_embedding && embedding->size() <= record.embedding_length;
}

// Stores `embedding` for `record`, reusing its old place when it fits. The
// array must have room for it when it does not fit (nothing is allocated).
void place_embedding(NamespaceState& space, StoredGraphRecord& record,
                     const std::optional<std::vector<float>>& embedding) {
  const bool had = record.has_embedding;
  // A record without an embedding occupies nothing, so it adds nothing to the dead count below.
  const std::size_t old_length = had ? record.embedding_length : 0;
  // Dropping an embedding moves no floats: its whole old length becomes dead, and a later
  // compaction skips the record.
  if (!embedding) {
    space.dead_embedding_floats += old_length;
    record.has_embedding = false;
    record.embedding_offset = 0;
    record.embedding_length = 0;
    return;
  }
  const std::size_t length = embedding->size();
  // The same test as fits_in_place, on which the caller based its reservation; the two must agree,
  // or the append below could allocate after the record has begun to change.
  if (had && length <= old_length) {
    std::copy(embedding->begin(), embedding->end(), space.embeddings.begin() + record.embedding_offset);
    // The tail left over is dead: writing 3 floats over 4 adds 1, and equal lengths add 0.
    space.dead_embedding_floats += old_length - length;
  } else {
    space.dead_embedding_floats += old_length;
    // The offset is the array's size before the append, which is where the first new float lands.
    record.embedding_offset = space.embeddings.size();
    space.embeddings.insert(space.embeddings.end(), embedding->begin(), embedding->end());
  }
  record.has_embedding = true;
  record.embedding_length = length;
  // Both conditions must hold. With 70000 dead floats an array of 139999 is compacted, since
  // 140000 is greater, while one of 140000 is left alone. The floor of 65536 spares small arrays
  // repeated repacking. The record's offset and length are set by now, as compaction reads them.
  if (space.dead_embedding_floats > kMinDeadFloatsToCompact &&
      space.dead_embedding_floats * 2 > space.embeddings.size()) {
    compact_embeddings(space);
  }
}

// A match candidate: its distance as a key that orders doubles by the IEEE
// total order (-0.0 before +0.0), and its position in insertion order.
struct Ranked {
  std::uint64_t key;
  std::size_t position;
  // Kept beside the key because the visitor is given the distance itself, which the key does not
  // show.
  double distance;
};

// Makes unsigned integer order match the order of doubles. Among negatives a larger magnitude has
// larger bits, so inverting them puts -2.0 before -1.0; setting the sign bit of the others puts
// them above every negative. At the seam -0.0 becomes 0x7FFFFFFFFFFFFFFF and +0.0 becomes
// 0x8000000000000000, one apart.
std::uint64_t total_order_key(double value) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) ? ~bits : (bits | kSign);
}

// Equal distances go to the record inserted earlier. Positions are distinct, so no two candidates
// tie, and the unstable sorts used below still give one fixed order and one fixed cut at the
// limit.
bool ranked_before(const Ranked& a, const Ranked& b) noexcept {
  if (a.key != b.key) return a.key < b.key;
  return a.position < b.position;
}

}  // namespace

// Null means that the namespace has not been created, which reads treat as empty rather than as an
// error. The caller must hold the lock for as long as it uses the pointer.
const NamespaceState* scope(const InMemoryState& state, std::string_view namespace_name) {
  auto found = state.namespaces.find(namespace_name);
  return found == state.namespaces.end() ? nullptr : &found->second;
}

// Creates the namespace when it is absent, so the caller needs the exclusive lock. The restores
// collect addresses of several results while adding more, so the container must keep its elements
// in place as it grows.
NamespaceState& scope_mut(InMemoryState& state, std::string_view namespace_name) {
  auto found = state.namespaces.find(namespace_name);
  if (found != state.namespaces.end()) return found->second;
  return state.namespaces.emplace(std::string(namespace_name), NamespaceState{}).first->second;
}

InMemoryStore::InMemoryStore() : shared_(std::make_shared<Shared>()) {}

// Inserts a record or replaces the whole of an existing one: document, metadata and embedding are
// not merged, and a record passed without an embedding loses the stored one. A replaced record
// keeps its position, and with it its place in listings and in ties between matches.
std::expected<void, StoreError> InMemoryStore::upsert_graph_record(std::string_view namespace_name,
                                                                   GraphRecord record) {
  if (namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
  if (record.id.empty()) return std::unexpected(StoreError::EmptyGraphRecordId());
  if (record.embedding) {
    // Vector matching relies on this check and does not test stored floats again.
    if (auto checked = finite_vector(*record.embedding); !checked) return std::unexpected(checked.error());
  }

  std::unique_lock lock(shared_->mutex);
  NamespaceState& space = scope_mut(shared_->state, namespace_name);
  auto found = space.record_positions.find(record.id);
  // For a new id `found` is the end iterator, so is_new has to be tested before found->second is
  // read.
  const bool is_new = found == space.record_positions.end();

  // Every allocation first: the changes below cannot fail.
  if (record.embedding && (is_new || !fits_in_place(space.records[found->second], record.embedding))) {
    reserve_more(space.embeddings, record.embedding->size());
  }
  if (is_new) {
    // Room in the list comes before the index entry. If adding the entry fails, the list is
    // unchanged, and once it is added the append cannot fail, so the index does not point past the
    // last record.
    reserve_more(space.records, 1);
    // The size before the append is the new record's position: with two records stored, the third
    // gets 2. The id is copied here as the index key and moved into the record afterwards.
    found = space.record_positions.emplace(record.id, space.records.size()).first;
    space.records.emplace_back();
    space.records.back().id = std::move(record.id);
  }

  // Taken after the append and through `found`, which by now names the record in both cases.
  StoredGraphRecord& stored = space.records[found->second];
  stored.document = std::move(record.document);
  stored.metadata = std::move(record.metadata);
  place_embedding(space, stored, record.embedding);
  return {};
}

// Replaces the events, event ids and cursors of all namespaces with the snapshot's; a namespace
// that the snapshot does not mention ends up with none. Graph records and projections are
// untouched. Everything is checked and staged before the lock is taken, so a fault anywhere in the
// snapshot changes nothing.
std::expected<void, StoreError> InMemoryStore::restore_event_snapshot(std::vector<EntityEventEnvelope> events,
                                                                      std::vector<ReplayCursor> cursors) {
  struct Staged {
    std::vector<EntityEventEnvelope> events;
    std::unordered_map<std::string, std::int64_t> event_ids;
    std::map<std::string, std::int64_t, std::less<>> cursors;
    std::size_t count = 0;  // events of the namespace, counted first
  };
  std::map<std::string, Staged, std::less<>> staging;
  auto staged_of = [&staging](const std::string& namespace_name) -> Staged& {
    return staging.try_emplace(namespace_name).first->second;
  };

  // Staging of one namespace in a row of same-namespace events is reused
  // (last_namespace views the staging key).
  Staged* last = nullptr;
  // The pointer and this view both refer into a std::map entry, which stays put while other
  // entries are added. A view of the event's own string would be left behind when the event is
  // moved into the staging.
  std::string_view last_namespace;
  auto staged_for = [&](const std::string& namespace_name) -> Staged& {
    if (last == nullptr || last_namespace != namespace_name) {
      auto entry = staging.try_emplace(namespace_name).first;
      last = &entry->second;
      last_namespace = entry->first;
    }
    return *last;
  };

  // Count each namespace's events first, so that its events and ids are
  // sized once. Nothing is checked here: the pass below reports the first
  // fault in event order.
  for (const EntityEventEnvelope& event : events) {
    // An event without a namespace is skipped here, as it has no staging to count in; the next
    // loop refuses it.
    if (!event.namespace_name.empty()) ++staged_for(event.namespace_name).count;
  }
  for (auto& [name, staged] : staging) {
    staged.events.reserve(staged.count);
    staged.event_ids.reserve(staged.count);
  }

  for (EntityEventEnvelope& event : events) {
    if (event.namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
    Staged& staged = staged_for(event.namespace_name);
    // Sequences start at 1 and rise strictly within a namespace, with gaps allowed: 1, 4, 9
    // passes, while 0 or a second 4 is refused. Events of different namespaces may be interleaved.
    // The binary search in visit_events and the last-element read in latest_event_seq depend on
    // this order.
    if (event.seq < 1 || (!staged.events.empty() && event.seq <= staged.events.back().seq)) {
      return std::unexpected(StoreError::RestoredSequenceInvalid(event.namespace_name, event.seq));
    }
    // Ids must be unique within a namespace; the same id in two namespaces is accepted.
    auto [where, inserted] = staged.event_ids.try_emplace(event.event_id, event.seq);
    if (!inserted) {
      return std::unexpected(StoreError::RestoredEventIdDuplicated(event.event_id, event.namespace_name));
    }
    // Moved last, since the checks and their errors still read the event's fields.
    staged.events.push_back(std::move(event));
  }
  for (ReplayCursor& cursor : cursors) {
    if (cursor.namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
    // When a consumer appears twice in a namespace, the later cursor wins. The value is not
    // compared with the events, and a cursor alone is enough to stage its namespace.
    staged_of(cursor.namespace_name).cursors.insert_or_assign(std::move(cursor.consumer), cursor.last_seq);
  }

  std::vector<NamespaceState*> targets;
  targets.reserve(staging.size());
  // Locked this late so that readers wait for the swap and not for the checking of the snapshot.
  std::unique_lock lock(shared_->mutex);
  // Every namespace exists before anything is replaced: the moves below
  // cannot fail.
  for (auto& [name, staged] : staging) targets.push_back(&scope_mut(shared_->state, name));
  // Goes over the stored namespaces, not the staged ones, so that those missing from the snapshot
  // are emptied too.
  for (auto& [name, space] : shared_->state.namespaces) {
    space.events.clear();
    space.event_ids.clear();
    space.cursors.clear();
  }
  // Targets were collected by walking the same ordered map, so the n-th target belongs to the n-th
  // staged name. Adding to or removing from the staging between the two loops would break the
  // pairing.
  auto target = targets.begin();
  for (auto& [name, staged] : staging) {
    NamespaceState& space = **target++;
    space.events = std::move(staged.events);
    space.event_ids = std::move(staged.event_ids);
    space.cursors = std::move(staged.cursors);
  }
  return {};
}

// Replaces the projections of all namespaces in the same staged way as the event restore, leaving
// records, events and cursors alone.
std::expected<void, StoreError> InMemoryStore::restore_projection_snapshot(
    std::vector<NamedProjection> projections) {
  std::map<std::string, std::map<std::string, NamedProjection, std::less<>>, std::less<>> staging;
  for (NamedProjection& projection : projections) {
    if (projection.namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
    auto space = staging.find(projection.namespace_name);
    if (space == staging.end()) space = staging.emplace(projection.namespace_name, decltype(space->second){}).first;
    // A repeated key is refused here, unlike a repeated consumer among the cursors, where the
    // later entry wins.
    if (space->second.contains(projection.key)) {
      return std::unexpected(
          StoreError::RestoredProjectionKeyDuplicated(projection.key, projection.namespace_name));
    }
    // Copied because the projection keeps its own key and is itself moved into the map on the next
    // line.
    std::string key = projection.key;
    space->second.emplace(std::move(key), std::move(projection));
  }

  std::vector<NamespaceState*> targets;
  targets.reserve(staging.size());
  std::unique_lock lock(shared_->mutex);
  for (auto& [name, staged] : staging) targets.push_back(&scope_mut(shared_->state, name));
  // Follows the creation of the targets, so a failed allocation there leaves the old projections
  // in place.
  for (auto& [name, space] : shared_->state.namespaces) space.projections.clear();
  auto target = targets.begin();
  for (auto& [name, staged] : staging) (*target++)->projections = std::move(staged);
  return {};
}

// ---- reads ----------------------------------------------------------------------
// Each copying read is its visiting form with a visitor that copies.

std::expected<bool, StoreError> InMemoryStore::visit_graph_record(std::string_view namespace_name,
                                                                  std::string_view id, RecordVisitor visit) const {
  if (namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
  std::shared_lock lock(shared_->mutex);
  const NamespaceState* space = scope(shared_->state, namespace_name);
  // An unknown namespace and an unknown id give the same answer, false; an empty namespace name is
  // the error.
  if (space == nullptr) return false;
  auto found = space->record_positions.find(id);
  if (found == space->record_positions.end()) return false;
  // The visitor runs under the shared lock. It must not write to this store, which would wait for
  // a lock its own thread holds, and it must copy what it wants to keep.
  visit(view_of(*space, space->records[found->second]));
  return true;
}

std::expected<std::optional<GraphRecord>, StoreError> InMemoryStore::graph_record(
    std::string_view namespace_name, std::string_view id) const {
  std::optional<GraphRecord> out;
  auto found = visit_graph_record(namespace_name, id, [&](const GraphRecordView& record) { out = copy_of(record); });
  // Tests for an error, not for the bool inside: a record that was not found passes this line and
  // returns as an empty optional.
  if (!found) return std::unexpected(std::move(found.error()));
  return out;
}

std::expected<void, StoreError> InMemoryStore::visit_graph_records(std::string_view namespace_name,
                                                                   const MetadataFilter& filter,
                                                                   RecordVisitor visit) const {
  if (namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
  std::shared_lock lock(shared_->mutex);
  const NamespaceState* space = scope(shared_->state, namespace_name);
  if (space == nullptr) return {};
  // Runs in the order in which ids were first upserted, because new records are appended and
  // replaced ones stay where they are.
  for (const StoredGraphRecord& record : space->records) {
    if (matches(filter, record.metadata)) visit(view_of(*space, record));
  }
  return {};
}

std::expected<std::vector<GraphRecord>, StoreError> InMemoryStore::graph_records(
    std::string_view namespace_name, const MetadataFilter& filter) const {
  std::vector<GraphRecord> out;
  auto visited = visit_graph_records(namespace_name, filter,
                                     [&](const GraphRecordView& record) { out.push_back(copy_of(record)); });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

// Ranks the records that pass the metadata filter and have an embedding, then visits the nearest
// ones in rising order of distance, up to the query's limit. All distances are computed before the
// first visit, so an error means that the visitor was not called.
std::expected<void, StoreError> InMemoryStore::visit_vector_matches(
    std::string_view namespace_name, const VectorQuery& query,
    FunctionRef<void(const GraphRecordView&, double distance)> visit) const {
  if (namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
  if (auto checked = finite_vector(query.embedding); !checked) return std::unexpected(checked.error());

  std::shared_lock lock(shared_->mutex);
  const NamespaceState* space = scope(shared_->state, namespace_name);
  if (space == nullptr) return {};

  const float* q = query.embedding.data();
  const std::size_t dimension = query.embedding.size();
  // The raw pointer holds for the whole call because the shared lock keeps writers from growing or
  // compacting the array.
  const float* base = space->embeddings.data();
  std::vector<Ranked> ranked;
  ranked.reserve(space->records.size());

  if (query.metric == DistanceMetric::Cosine) {
    // Computed once, as it is the same for all candidates.
    const double query_squares = sum_of_squares(query.embedding);
    // A zero or empty query has no direction to compare. Such a query, or a record of another
    // length, yields 2.0, the cosine distance of opposite vectors, so the record ranks low but can
    // still be returned.
    const bool degenerate = dimension == 0 || query_squares == 0.0;
    for (std::size_t i = 0; i < space->records.size(); ++i) {
      const StoredGraphRecord& record = space->records[i];
      if (!matches(query.metadata, record.metadata) || !record.has_embedding) continue;
      const double d = (degenerate || record.embedding_length != dimension)
                           ? 2.0
                           : cosine_memory_kernel(q, query_squares, base + record.embedding_offset, dimension);
      ranked.push_back(Ranked{total_order_key(d), i, d});
    }
  } else {
    // A metric that is neither Cosine nor L2 goes to the ip kernel.
    const bool l2 = query.metric == DistanceMetric::L2;
    for (std::size_t i = 0; i < space->records.size(); ++i) {
      const StoredGraphRecord& record = space->records[i];
      if (!matches(query.metadata, record.metadata) || !record.has_embedding) continue;
      // Unlike the cosine branch, a length mismatch fails the whole query: 3 query floats against
      // a stored 4 gives an error. Records that the filter drops are skipped first and cannot
      // cause it.
      if (record.embedding_length != dimension) {
        return std::unexpected(StoreError::VectorDimensionMismatch(dimension, record.embedding_length));
      }
      // Both vectors are known finite (the query above, records on upsert).
      const float* c = base + record.embedding_offset;
      const double d = l2 ? l2_kernel(q, c, dimension) : ip_kernel(q, c, dimension);
      ranked.push_back(Ranked{total_order_key(d), i, d});
    }
  }

  // The minimum is taken in 64 bits before the cast, so a huge limit is not cut short: a limit of
  // 10 with 4 candidates keeps 4.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(query.limit, ranked.size()));
  // Comes after the scan, so a query with limit 0 still reports a length mismatch.
  if (keep == 0) return {};
  // When the limit cuts candidates off, only the kept front needs ordering, which costs less than
  // sorting them all.
  if (keep < ranked.size()) {
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
                      ranked_before);
  } else {
    std::sort(ranked.begin(), ranked.end(), ranked_before);
  }
  for (std::size_t i = 0; i < keep; ++i) {
    visit(view_of(*space, space->records[ranked[i].position]), ranked[i].distance);
  }
  return {};
}

std::expected<std::vector<VectorMatch>, StoreError> InMemoryStore::vector_query(std::string_view namespace_name,
                                                                                const VectorQuery& query) const {
  std::vector<VectorMatch> out;
  auto visited = visit_vector_matches(namespace_name, query, [&](const GraphRecordView& record, double distance) {
    out.push_back(VectorMatch{copy_of(record), distance});
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

std::expected<void, StoreError> InMemoryStore::visit_events(std::string_view namespace_name, std::int64_t after_seq,
                                                            std::uint64_t limit,
                                                            FunctionRef<void(const EntityEventEnvelope&)> visit) const {
  if (namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
  std::shared_lock lock(shared_->mutex);
  const NamespaceState* space = scope(shared_->state, namespace_name);
  if (space == nullptr) return {};
  // Sequences rise strictly, so the events after after_seq form a suffix.
  auto first = std::partition_point(space->events.begin(), space->events.end(),
                                    [after_seq](const EntityEventEnvelope& e) { return e.seq <= after_seq; });
  // With sequences 1, 4, 9 and after_seq 4, `first` stands at 9 and one event is available. An
  // after_seq past the end leaves none.
  const std::uint64_t available = static_cast<std::uint64_t>(space->events.end() - first);
  // Clamped before the cast to a signed type, so the largest 64-bit limit can serve as no limit
  // without overflowing.
  const auto last = first + static_cast<std::ptrdiff_t>(std::min(available, limit));
  for (auto event = first; event != last; ++event) visit(*event);
  return {};
}

std::expected<std::vector<EntityEventEnvelope>, StoreError> InMemoryStore::replay_events(
    std::string_view namespace_name, std::int64_t after_seq, std::uint64_t limit) const {
  std::vector<EntityEventEnvelope> out;
  auto visited =
      visit_events(namespace_name, after_seq, limit, [&](const EntityEventEnvelope& event) { out.push_back(event); });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

std::expected<ReplayCursor, StoreError> InMemoryStore::replay_cursor(std::string_view namespace_name,
                                                                     std::string_view consumer) const {
  if (namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
  std::shared_lock lock(shared_->mutex);
  // An unknown namespace or consumer gives a cursor at 0. Restored sequences start at 1, so
  // replaying after 0 covers all the restored events.
  ReplayCursor cursor{std::string(namespace_name), std::string(consumer), 0};
  const NamespaceState* space = scope(shared_->state, namespace_name);
  if (space == nullptr) return cursor;
  auto found = space->cursors.find(consumer);
  if (found != space->cursors.end()) cursor.last_seq = found->second;
  return cursor;
}

std::expected<std::int64_t, StoreError> InMemoryStore::latest_event_seq(std::string_view namespace_name) const {
  if (namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
  std::shared_lock lock(shared_->mutex);
  const NamespaceState* space = scope(shared_->state, namespace_name);
  if (space == nullptr || space->events.empty()) return std::int64_t{0};
  // The last event has the highest sequence, as the list rises strictly. The 0 returned above for
  // no events cannot be mistaken for a restored sequence.
  return space->events.back().seq;
}

std::expected<bool, StoreError> InMemoryStore::visit_named_projection(
    std::string_view namespace_name, std::string_view key, FunctionRef<void(const NamedProjection&)> visit) const {
  if (namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
  std::shared_lock lock(shared_->mutex);
  const NamespaceState* space = scope(shared_->state, namespace_name);
  if (space == nullptr) return false;
  auto found = space->projections.find(key);
  if (found == space->projections.end()) return false;
  // Lends the stored projection itself under the shared lock, so the rules for record visitors
  // hold here too.
  visit(found->second);
  return true;
}

std::expected<std::optional<NamedProjection>, StoreError> InMemoryStore::named_projection(
    std::string_view namespace_name, std::string_view key) const {
  std::optional<NamedProjection> out;
  auto found = visit_named_projection(namespace_name, key, [&](const NamedProjection& projection) { out = projection; });
  // As in graph_record, a missing key is not an error and gives an empty optional.
  if (!found) return std::unexpected(std::move(found.error()));
  return out;
}

std::expected<void, StoreError> InMemoryStore::visit_named_projections(
    std::string_view namespace_name, FunctionRef<void(const NamedProjection&)> visit) const {
  if (namespace_name.empty()) return std::unexpected(StoreError::EmptyNamespace());
  std::shared_lock lock(shared_->mutex);
  const NamespaceState* space = scope(shared_->state, namespace_name);
  if (space == nullptr) return {};
  // Follows the map's own order; the map that a restore moves in is sorted by key, whatever the
  // order of the snapshot.
  for (const auto& [key, projection] : space->projections) visit(projection);
  return {};
}

std::expected<std::vector<NamedProjection>, StoreError> InMemoryStore::named_projections(
    std::string_view namespace_name) const {
  std::vector<NamedProjection> out;
  // The copies are made while the lock is held, so the list shows one state of the namespace and
  // not a mix from before and after a restore.
  auto visited =
      visit_named_projections(namespace_name, [&](const NamedProjection& projection) { out.push_back(projection); });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

}  // namespace marnivole
