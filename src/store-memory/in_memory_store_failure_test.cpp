// The store when memory runs out, and moved-from handles.
//
// This test binary replaces the global operator new (and its deletes) with
// malloc/free plus a countdown: armed with n, the (n+1)-th allocation throws
// std::bad_alloc, once (the countdown then disarms). Unarmed it only
// allocates.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "json/json_record.h"
#include "store-memory/in_memory_store.h"

namespace failing_allocator {

// The tests arm this just before the call under test and set it back to -1 right after, so their
// own set-up and comparisons are not counted. While it is armed only one thread may allocate,
// because the load and the store in allocate are separate steps.
std::atomic<long> allocations_left{-1};  // -1: unarmed

void* allocate(std::size_t size) {
  long left = allocations_left.load(std::memory_order_relaxed);
  // Disarming comes before the throw, so whatever handles the exception can allocate again. Armed
  // with 2, the first two calls store 1 and then 0 and get memory, and the third finds 0, resets
  // to -1 and throws.
  if (left == 0) {
    allocations_left.store(-1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  if (left > 0) allocations_left.store(left - 1, std::memory_order_relaxed);
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace failing_allocator

void* operator new(std::size_t size) { return failing_allocator::allocate(size); }
void* operator new[](std::size_t size) { return failing_allocator::allocate(size); }
// An injected failure is used up here as well, but the caller sees a null pointer instead of an
// exception.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return failing_allocator::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every replaced operator new gets its memory from malloc, so each matching delete has to end in
// free; the size and nothrow arguments are not needed for that.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace marnivole {
namespace in_memory_store_failure_test {

GraphRecord record(std::string id, std::optional<std::vector<float>> embedding, std::string document = "d") {
  GraphRecord r;
  r.id = std::move(id);
  r.document = std::move(document);
  r.metadata.insert_or_assign("k", JsonValue("v"));
  r.embedding = std::move(embedding);
  return r;
}

EntityEventEnvelope event(std::string ns, std::int64_t seq) {
  EntityEventEnvelope e;
  e.namespace_name = std::move(ns);
  e.seq = seq;
  e.event_id = "e" + std::to_string(seq);
  e.payload = JsonValue(JsonObject());
  return e;
}

NamedProjection projection(std::string ns, std::string key) {
  NamedProjection p;
  p.namespace_name = std::move(ns);
  p.key = std::move(key);
  p.materialization_status = "ready";
  return p;
}

// Everything the store holds in the namespaces the tests touch.
std::string content(const InMemoryStore& store) {
  std::string out;
  // "fresh" is never filled beforehand, so an empty namespace left by a failed write reads the
  // same as an absent one and compares equal. Content in a namespace, or a cursor of a consumer,
  // not named here would go unnoticed.
  for (const char* ns : {"a", "b", "fresh"}) {
    out += ns;
    out += ':';
    out += record_to_text(store.graph_records(ns, {}).value());
    out += record_to_text(store.replay_events(ns, 0, 100).value());
    out += record_to_text(store.replay_cursor(ns, "c").value());
    out += record_to_text(store.named_projections(ns).value());
    out += '\n';
  }
  return out;
}

// Runs `change` with the n-th allocation failing, for n = 0, 1, ... until
// it succeeds; every failed run must leave the store as it was. `prepare`
// makes the change's input unarmed. Returns the number of failed runs.
template <class Input>
int fail_each_allocation(InMemoryStore& store, std::function<Input()> prepare,
                         std::function<void(InMemoryStore&, Input)> change) {
  // If a change makes k allocations and each failure surfaces as std::bad_alloc, runs 0 to k-1
  // fail, run k succeeds and k is returned.
  for (int n = 0;; ++n) {
    const std::string before = content(store);
    // Each run needs a new input, because the previous one was moved into the change.
    Input input = prepare();
    failing_allocator::allocations_left.store(n);
    bool failed = false;
    try {
      change(store, std::move(input));
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    // A successful run can end with the countdown still at 0 or above, and the next allocation
    // outside the change would then be hit.
    failing_allocator::allocations_left.store(-1);
    if (!failed) return n;
    EXPECT_EQ(content(store), before) << "allocation " << n << " failed";
  }
}

// Only "a" has content: r1 with two floats, r2 without an embedding, two events, a cursor and a
// projection.
InMemoryStore filled() {
  InMemoryStore store;
  EXPECT_TRUE(store.upsert_graph_record("a", record("r1", std::vector<float>{1, 2})));
  EXPECT_TRUE(store.upsert_graph_record("a", record("r2", std::nullopt)));
  EXPECT_TRUE(store.restore_event_snapshot({event("a", 1), event("a", 2)}, {ReplayCursor{"a", "c", 1}}));
  EXPECT_TRUE(store.restore_projection_snapshot({projection("a", "p")}));
  return store;
}

TEST(InMemoryStoreAllocation, FailedUpsertLeavesTheStoreAsItWas) {
  using Upsert = std::function<void(InMemoryStore&, GraphRecord)>;
  auto into = [](const char* ns) -> Upsert {
    // ASSERT_TRUE returns from this lambda only, so a StoreError marks the test as failed but
    // counts as a finished run in fail_each_allocation and ends its loop.
    return [ns](InMemoryStore& store, GraphRecord r) { ASSERT_TRUE(store.upsert_graph_record(ns, std::move(r))); };
  };
  struct Case {
    const char* what;
    const char* ns;
    std::function<GraphRecord()> prepare;
  };
  // The new documents "x" and "y" differ from the "d" in filled(), so a half-applied replacement
  // shows up in content().
  const std::vector<Case> cases = {
      {"longer embedding, moved to the end", "a", [] { return record("r1", std::vector<float>(64, 3.0f), "x"); }},
      {"first embedding of a record", "a", [] { return record("r2", std::vector<float>{5}, "y"); }},
      {"new record", "a", [] { return record("r3", std::vector<float>(32, 1.0f)); }},
      {"new record in a new namespace", "fresh", [] { return record("n1", std::vector<float>{1}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InMemoryStore store = filled();
    // A result of 0 would mean that no failure was ever injected and nothing was tested.
    EXPECT_GT(fail_each_allocation<GraphRecord>(store, c.prepare, into(c.ns)), 0);
  }
}

TEST(InMemoryStoreAllocation, ReplacingABigEmbeddingCompactsOrLeavesTheArray) {
  // Dropping a large embedding leaves enough dead floats to compact; a
  // compaction without memory is skipped, the upsert still succeeds.
  InMemoryStore store;
  // The order matters: "small" is added after the 70000 floats of "big", so compacting the array
  // has to move it.
  ASSERT_TRUE(store.upsert_graph_record("a", record("big", std::vector<float>(70000, 1.0f))));
  ASSERT_TRUE(store.upsert_graph_record("a", record("small", std::vector<float>{2, 3})));
  const std::string before = content(store);
  GraphRecord without_embedding = record("big", std::nullopt, "d");
  // The record is built before arming, so the failure can only hit the upsert itself.
  failing_allocator::allocations_left.store(0);
  auto dropped = store.upsert_graph_record("a", std::move(without_embedding));
  failing_allocator::allocations_left.store(-1);
  ASSERT_TRUE(dropped);
  // Whether or not the array was compacted, the offset of "small" must still lead to its own two
  // floats.
  EXPECT_EQ(store.graph_record("a", "small").value()->embedding, (std::vector<float>{2, 3}));
  EXPECT_FALSE(store.graph_record("a", "big").value()->embedding.has_value());
  EXPECT_NE(content(store), before);
}

TEST(InMemoryStoreAllocation, FailedRestoresLeaveTheStoreAsItWas) {
  using Snapshot = std::pair<std::vector<EntityEventEnvelope>, std::vector<ReplayCursor>>;
  // Both restores run on this one store, so the projection restore starts from the content that
  // the successful event restore left behind.
  InMemoryStore store = filled();
  EXPECT_GT(fail_each_allocation<Snapshot>(
                store,
                [] {
                  // "a" is left out, so a restore that dropped the old events before failing would
                  // be noticed. Seqs starting at 4 and a cursor at 9, past the last event 5, are
                  // expected to be accepted.
                  return Snapshot{{event("b", 1), event("fresh", 4), event("fresh", 5)},
                                  {ReplayCursor{"fresh", "c", 9}}};
                },
                [](InMemoryStore& s, Snapshot snapshot) {
                  ASSERT_TRUE(s.restore_event_snapshot(std::move(snapshot.first), std::move(snapshot.second)));
                }),
            0);
  EXPECT_GT(fail_each_allocation<std::vector<NamedProjection>>(
                store, [] { return std::vector<NamedProjection>{projection("b", "x"), projection("fresh", "y")}; },
                [](InMemoryStore& s, std::vector<NamedProjection> projections) {
                  ASSERT_TRUE(s.restore_projection_snapshot(std::move(projections)));
                }),
            0);
}

TEST(InMemoryStoreHandle, MovedFromHandleStaysUsableAndShared) {
  InMemoryStore source = filled();
  InMemoryStore moved = std::move(source);
  ASSERT_TRUE(source.graph_record("a", "r1").value().has_value());  // NOLINT: use after move is the point
  // Writing through the moved-from handle and reading through the new one shows that both still
  // share one state.
  ASSERT_TRUE(source.upsert_graph_record("b", record("r9", std::nullopt)));
  EXPECT_TRUE(moved.graph_record("b", "r9").value().has_value());

  // This handle starts with its own empty state, which the assignment swaps for the shared one.
  InMemoryStore assigned;
  assigned = std::move(moved);
  EXPECT_EQ(content(moved), content(assigned));  // NOLINT
  EXPECT_EQ(content(source), content(assigned));
}

}  // namespace in_memory_store_failure_test
}  // namespace marnivole
