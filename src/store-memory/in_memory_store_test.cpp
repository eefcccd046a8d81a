/*
 * Exercises InMemoryStore through its public calls: a test fills a store by graph upserts or by
 * whole-snapshot restores, then compares what the reads return. The helpers at the top build
 * inputs with filler values, so a test spells out just the fields it is about, and they reduce
 * results to id lists so that order can be compared directly. Calls return either a value or a
 * StoreError, and lookups of a single record or projection nest an optional inside that, which is
 * why some checks dereference twice.
 */
#include "store-memory/in_memory_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace marnivole {
namespace in_memory_store_test {

using Floats = std::vector<float>;

// Leaves document unset. No embedding (nullopt) and an empty one (Floats{}) are different inputs,
// so the parameter is optional rather than defaulting to an empty vector.
GraphRecord record(std::string id, std::optional<Floats> embedding = std::nullopt, JsonObject metadata = {}) {
  GraphRecord r;
  r.id = std::move(id);
  r.metadata = std::move(metadata);
  r.embedding = std::move(embedding);
  return r;
}

// The entity fields are constant because the restore checks tested here depend on namespace,
// sequence and event id alone.
EntityEventEnvelope event(std::string ns, std::int64_t seq, std::string id) {
  EntityEventEnvelope e;
  e.namespace_name = std::move(ns);
  e.seq = seq;
  e.event_id = std::move(id);
  e.entity_kind = "doc";
  e.entity_id = "d1";
  e.op = "upsert";
  e.payload = JsonValue(JsonObject());
  return e;
}

// Writes seq into both sequence fields, so reading either one back tells which snapshot a
// projection came from.
NamedProjection projection(std::string ns, std::string key, std::int64_t seq = 1) {
  NamedProjection p;
  p.namespace_name = std::move(ns);
  p.key = std::move(key);
  p.last_authoritative_seq = seq;
  p.last_materialized_seq = seq;
  p.projection_schema_version = 1;
  p.materialization_status = "ready";
  return p;
}

JsonObject meta(const char* key, JsonValue value) {
  JsonObject o;
  o.insert_or_assign(key, std::move(value));
  return o;
}

// Keeps the order and any duplicates of its input, so one comparison checks order, membership and
// count together.
std::vector<std::string> ids(const std::vector<GraphRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

std::vector<std::string> ids(const std::vector<VectorMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.record.id);
  return out;
}

// The aggregate is filled by position and takes the filter before the metric. The parameters swap
// the two so that the filter can default to empty, which excludes no record.
VectorQuery query(Floats embedding, std::uint64_t limit, DistanceMetric metric, MetadataFilter filter = {}) {
  return VectorQuery{std::move(embedding), limit, std::move(filter), metric};
}

// ---- upsert and graph reads -----------------------------------------------------

TEST(InMemoryStoreGraph, UpsertChecksBeforeWriting) {
  InMemoryStore store;
  // The namespace and the id are both empty here, and the namespace error wins. The next call has
  // a valid namespace and so reaches the id check; the third has both and reaches the embedding
  // check.
  EXPECT_EQ(store.upsert_graph_record("", record("")).error(), StoreError::EmptyNamespace());
  EXPECT_EQ(store.upsert_graph_record("n", record("")).error(), StoreError::EmptyGraphRecordId());
  EXPECT_EQ(store.upsert_graph_record("n", record("r", Floats{1, std::nanf("")})).error(),
            StoreError::NonFiniteVector());
  // Listing a namespace that was never written gives an empty list, not an error, so this shows
  // that none of the refused upserts left a record behind.
  EXPECT_TRUE(store.graph_records("n", {})->empty());
}

TEST(InMemoryStoreGraph, SecondUpsertKeepsFirstPosition) {
  InMemoryStore store;
  ASSERT_TRUE(store.upsert_graph_record("n", record("b", Floats{1, 2})));
  ASSERT_TRUE(store.upsert_graph_record("n", record("a")));
  // The replacement changes the embedding length from 2 to 3 and adds metadata and a document, so
  // a store that merged fields or kept the old length would fail the whole-record comparisons
  // below.
  GraphRecord second_b = record("b", Floats{7, 8, 9}, meta("v", JsonValue(2)));
  second_b.document = "doc";
  ASSERT_TRUE(store.upsert_graph_record("n", second_b));
  auto all = *store.graph_records("n", {});
  // The second write of b replaces the record in its old slot; had it been removed and appended,
  // the order would be a, b.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(all[0], second_b);
  EXPECT_EQ(**store.graph_record("n", "b"), second_b);
  // An empty id is an error for an upsert but merely finds nothing on a read, as does an unknown
  // namespace.
  EXPECT_FALSE(store.graph_record("n", "")->has_value());
  EXPECT_FALSE(store.graph_record("other", "b")->has_value());
}

TEST(InMemoryStoreGraph, EmbeddingReplacementsKeepEveryRecordIntact) {
  // Shrinking, growing and dropping embeddings many times forces in-place
  // reuse, appends and compaction of the contiguous float array.
  InMemoryStore store;
  for (int round = 0; round < 300; ++round) {
    for (int r = 0; r < 10; ++r) {
      // Lengths stay within 0 to 599 and move by 7 per round, so a record mostly grows a little
      // and shrinks sharply when the value wraps. Round 84 with r = 4 gives 588 + 12 = 600, hence
      // length 0: an embedding that is present but empty.
      const std::size_t length = static_cast<std::size_t>((round * 7 + r * 3) % 600);
      std::optional<Floats> embedding;
      // Each record loses its embedding in one round out of five and gets one again in the next,
      // so floats are repeatedly released and allocated anew.
      if ((round + r) % 5 != 0) {
        embedding.emplace(length);
        // The value encodes round, record and position, so floats left from an earlier round or
        // belonging to a neighbour show up as a mismatch. The largest is 299099, below 2^24, so
        // the conversion to float is exact and equality can be tested.
        for (std::size_t i = 0; i < length; ++i) (*embedding)[i] = float(round * 1000 + r * 10 + i % 10);
      }
      ASSERT_TRUE(store.upsert_graph_record("n", record("r" + std::to_string(r), embedding)));
    }
  }
  for (int r = 0; r < 10; ++r) {
    // Only the last round's writes survive. It gives lengths 293 + 3r, so 293 for r0 and 320 for
    // r9, while r1 and r6 end without an embedding because 300 and 305 are divisible by 5.
    const int round = 299;
    const std::size_t length = static_cast<std::size_t>((round * 7 + r * 3) % 600);
    auto got = **store.graph_record("n", "r" + std::to_string(r));
    if ((round + r) % 5 == 0) {
      EXPECT_FALSE(got.embedding.has_value());
      continue;
    }
    ASSERT_TRUE(got.embedding.has_value());
    // A fatal assertion, because the loop below indexes up to length and would read past the end
    // of a shorter embedding.
    ASSERT_EQ(got.embedding->size(), length);
    for (std::size_t i = 0; i < length; ++i) ASSERT_EQ((*got.embedding)[i], float(round * 1000 + r * 10 + i % 10));
  }
}

TEST(InMemoryStoreGraph, GraphRecordsFilterInInsertionOrder) {
  InMemoryStore store;
  ASSERT_TRUE(store.upsert_graph_record("n", record("x", std::nullopt, meta("k", JsonValue(1)))));
  // The number 1.0 does not match a filter value of 1: metadata comparison tells integers from
  // floating-point numbers, so y is left out of the filtered list.
  ASSERT_TRUE(store.upsert_graph_record("n", record("y", Floats{1}, meta("k", JsonValue(1.0)))));
  ASSERT_TRUE(store.upsert_graph_record("n", record("z", Floats{1, 2}, meta("k", JsonValue(1)))));
  // Matches the filter but lives in another namespace, so it must not appear in either list.
  ASSERT_TRUE(store.upsert_graph_record("m", record("w", std::nullopt, meta("k", JsonValue(1)))));
  MetadataFilter filter{{"k", JsonValue(1)}};
  EXPECT_EQ(ids(*store.graph_records("n", filter)), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(ids(*store.graph_records("n", {})), (std::vector<std::string>{"x", "y", "z"}));
}

// ---- vector queries -------------------------------------------------------------

TEST(InMemoryStoreVector, CosineGivesOtherDimensionsTwo) {
  InMemoryStore store;
  ASSERT_TRUE(store.upsert_graph_record("n", record("far", Floats{-1, 0})));
  ASSERT_TRUE(store.upsert_graph_record("n", record("odd", Floats{1, 0, 0})));
  // A record without an embedding is no candidate at all and is missing from the matches, unlike
  // one of another length, which is still returned.
  ASSERT_TRUE(store.upsert_graph_record("n", record("none")));
  ASSERT_TRUE(store.upsert_graph_record("n", record("near", Floats{2, 0})));
  auto matches = *store.vector_query("n", query({1, 0}, 10, DistanceMetric::Cosine));
  // For the query (1, 0), near gives 1 - 2 / (1 * 2) = 0 and far gives 1 - (-1) / (1 * 1) = 2. The
  // three-component record gets the fixed distance 2.0, ties with far and follows it because it
  // was inserted later.
  EXPECT_EQ(ids(matches), (std::vector<std::string>{"near", "far", "odd"}));
  EXPECT_EQ(matches[0].distance, 0.0);
  EXPECT_EQ(matches[1].distance, 2.0);
  EXPECT_EQ(matches[2].distance, 2.0);
  EXPECT_EQ(matches[2].record.embedding->size(), 3u);
}

TEST(InMemoryStoreVector, L2FailsOnOtherDimensionUnlessSkipped) {
  InMemoryStore store;
  ASSERT_TRUE(store.upsert_graph_record("n", record("a", Floats{1, 0})));
  ASSERT_TRUE(store.upsert_graph_record("n", record("odd", Floats{1, 0, 0}, meta("skip", JsonValue(true)))));
  ASSERT_TRUE(store.upsert_graph_record("n", record("none", std::nullopt)));
  auto failed = store.vector_query("n", query({1, 0}, 10, DistanceMetric::L2));
  ASSERT_FALSE(failed.has_value());
  // The query's length is reported as expected and the stored record's as got. Unlike under
  // Cosine, one such record fails the whole query, even though a would have matched.
  EXPECT_EQ(failed.error(), StoreError::VectorDimensionMismatch(2, 3));
  EXPECT_EQ(failed.error().display(), "vector dimension mismatch: expected 2, got 3");
  // Limit 0 still walks the records and fails.
  EXPECT_FALSE(store.vector_query("n", query({1, 0}, 0, DistanceMetric::Ip)).has_value());
  // The filter excludes the odd record, the record without embedding is skipped.
  MetadataFilter keep{{"skip", JsonValue(false)}};
  // Record a is written again with skip = false because the filter needs that value to be present;
  // its first version had no metadata.
  ASSERT_TRUE(store.upsert_graph_record("n", record("a", Floats{1, 0}, meta("skip", JsonValue(false)))));
  EXPECT_EQ(ids(*store.vector_query("n", query({1, 0}, 10, DistanceMetric::L2, keep))),
            (std::vector<std::string>{"a"}));
}

TEST(InMemoryStoreVector, NonFiniteQueryFailsForEveryMetric) {
  InMemoryStore store;
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::L2, DistanceMetric::Ip}) {
    // The namespace n holds no records, so the query vector is evidently checked up front and not
    // while candidates are compared.
    EXPECT_EQ(store.vector_query("n", query({std::numeric_limits<float>::infinity()}, 1, metric)).error(),
              StoreError::NonFiniteVector());
  }
  // Both inputs are bad here; the namespace is checked before the vector.
  EXPECT_EQ(store.vector_query("", query({std::nanf("")}, 1, DistanceMetric::L2)).error(),
            StoreError::EmptyNamespace());
}

TEST(InMemoryStoreVector, TiesKeepInsertionOrderAndNegativeZeroSortsFirst) {
  InMemoryStore store;
  // Under Ip with the query (1, 0) the sum starts from -0.0:
  ASSERT_TRUE(store.upsert_graph_record("n", record("zero", Floats{0, 0})));      // +0 +0   -> -0.0
  ASSERT_TRUE(store.upsert_graph_record("n", record("orth", Floats{0, 1})));      // +0 +0   -> -0.0
  ASSERT_TRUE(store.upsert_graph_record("n", record("neg", Floats{-1, 0})));      // -1 +0   -> +1.0
  ASSERT_TRUE(store.upsert_graph_record("n", record("opp", Floats{-0.0f, -1})));  // -0 -0   -> +0.0
  // The two zeros compare equal under ==, yet -0.0 has to rank ahead of +0.0, so the ordering must
  // look at the sign bit. Insertion order decides only between distances whose sign of zero agrees
  // too.
  auto matches = *store.vector_query("n", query({1, 0}, 10, DistanceMetric::Ip));
  ASSERT_EQ(matches.size(), 4u);
  EXPECT_TRUE(std::signbit(matches[0].distance));
  EXPECT_TRUE(std::signbit(matches[1].distance));
  // Here opp precedes neg although it was inserted after it, because +0.0 is less than 1.0.
  EXPECT_EQ(ids(matches), (std::vector<std::string>{"zero", "orth", "opp", "neg"}));
  EXPECT_FALSE(std::signbit(matches[2].distance));
  EXPECT_EQ(matches[3].distance, 1.0);
}

TEST(InMemoryStoreVector, LimitKeepsTheNearestInStableOrder) {
  InMemoryStore store;
  // Distances under L2 to the origin: 3, 1, 2, 1, 0, 1.
  const std::vector<float> xs{3, 1, 2, -1, 0, 1};
  for (std::size_t i = 0; i < xs.size(); ++i) {
    ASSERT_TRUE(store.upsert_graph_record("n", record("r" + std::to_string(i), Floats{xs[i]})));
  }
  EXPECT_EQ(ids(*store.vector_query("n", query({0}, 0, DistanceMetric::L2))), std::vector<std::string>{});
  EXPECT_EQ(ids(*store.vector_query("n", query({0}, 1, DistanceMetric::L2))), (std::vector<std::string>{"r4"}));
  // r1, r3 and r5 all lie at distance 1, but after r4 there is room for two of them. The cut keeps
  // the earliest inserted, so r5 drops out.
  EXPECT_EQ(ids(*store.vector_query("n", query({0}, 3, DistanceMetric::L2))),
            (std::vector<std::string>{"r4", "r1", "r3"}));
  // The largest possible limit must simply mean everything; it has to be capped by the number of
  // candidates before it is used as a size or an offset.
  EXPECT_EQ(ids(*store.vector_query("n", query({0}, std::numeric_limits<std::uint64_t>::max(), DistanceMetric::L2))),
            (std::vector<std::string>{"r4", "r1", "r3", "r5", "r2", "r0"}));
  EXPECT_TRUE(store.vector_query("absent", query({0}, 5, DistanceMetric::L2))->empty());
}

TEST(InMemoryStoreVector, ManyTiesUnderPartialSortStayInInsertionOrder) {
  InMemoryStore store;
  for (int i = 0; i < 500; ++i) {
    // The first component cycles through 0, 1, 2, so 167 of the 500 records are at distance 0 from
    // the query, far more than the limit of 50.
    ASSERT_TRUE(store.upsert_graph_record("n", record("r" + std::to_string(i), Floats{float(i % 3), 0})));
  }
  auto matches = *store.vector_query("n", query({0, 0}, 50, DistanceMetric::L2));
  ASSERT_EQ(matches.size(), 50u);
  // Match i must be the i-th multiple of three: r0, r3, r6 and so on up to r147. A partial sort is
  // not stable by itself, so this holds only if insertion position takes part in the comparison.
  for (std::size_t i = 0; i < matches.size(); ++i) EXPECT_EQ(matches[i].record.id, "r" + std::to_string(3 * i));
}

// ---- event and cursor snapshots --------------------------------------------------

TEST(InMemoryStoreEvents, SequenceChecks) {
  // The field offending is the sequence value the error must carry, not its index in the list.
  struct Case {
    std::vector<std::int64_t> seqs;
    std::int64_t offending;
  };
  // Sequences must start above zero and strictly rise within a namespace. So 1, 2, 2 fails on the
  // repeated 2, a lone 0 or -4 fails at once, and 2, 1 fails on the 1.
  for (const Case& c : std::vector<Case>{{{1, 2, 2}, 2}, {{0}, 0}, {{-4}, -4}, {{2, 1}, 1}}) {
    InMemoryStore store;
    std::vector<EntityEventEnvelope> events;
    // Every event gets its own id, so a duplicate id cannot be the cause of the failure.
    for (std::size_t i = 0; i < c.seqs.size(); ++i) events.push_back(event("n", c.seqs[i], "e" + std::to_string(i)));
    auto result = store.restore_event_snapshot(events, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), StoreError::RestoredSequenceInvalid("n", c.offending));
  }
}

TEST(InMemoryStoreEvents, EventIdsAreUniquePerNamespace) {
  InMemoryStore store;
  // The id e occurs in both namespaces and is accepted. The sequence check is per namespace as
  // well: b starts again at 1 between the two events of a.
  EXPECT_TRUE(store.restore_event_snapshot({event("a", 1, "e"), event("b", 1, "e"), event("a", 2, "f")}, {}));
  EXPECT_EQ(store.restore_event_snapshot({event("a", 1, "e"), event("a", 2, "e")}, {}).error(),
            StoreError::RestoredEventIdDuplicated("e", "a"));
  EXPECT_EQ(store.restore_event_snapshot({event("", 1, "e")}, {}).error(), StoreError::EmptyNamespace());
  // The events are valid and only the cursor is bad, yet the restore fails as a whole; cursors are
  // checked before anything is replaced.
  EXPECT_EQ(store.restore_event_snapshot({event("a", 1, "e")}, {ReplayCursor{"", "c", 1}}).error(),
            StoreError::EmptyNamespace());
  // The failed restores left the first one intact.
  EXPECT_EQ(*store.latest_event_seq("a"), 2);
  EXPECT_EQ(store.replay_events("b", 0, 10)->size(), 1u);
}

TEST(InMemoryStoreEvents, FirstFailureInListOrderDecides) {
  InMemoryStore store;
  // The second event repeats both the sequence and the id, and the sequence is checked first. The
  // third event's empty namespace is never reported, because checking stops at the first bad
  // event.
  auto result = store.restore_event_snapshot({event("n", 1, "e"), event("n", 1, "e"), event("", 3, "x")}, {});
  EXPECT_EQ(result.error(), StoreError::RestoredSequenceInvalid("n", 1));
}

TEST(InMemoryStoreEvents, RestoreReplacesEveryNamespaceButKeepsRecordsAndProjections) {
  InMemoryStore store;
  ASSERT_TRUE(store.upsert_graph_record("A", record("r")));
  ASSERT_TRUE(store.restore_projection_snapshot({projection("A", "k")}));
  ASSERT_TRUE(store.restore_event_snapshot({event("A", 1, "e")}, {ReplayCursor{"A", "c", 1}}));
  // The second snapshot does not mention A at all, and that is enough to drop A's events and
  // cursors: a restore swaps the whole state and does not merge per namespace.
  ASSERT_TRUE(store.restore_event_snapshot({event("B", 5, "e")}, {}));
  EXPECT_EQ(*store.latest_event_seq("A"), 0);
  EXPECT_EQ(store.replay_cursor("A", "c")->last_seq, 0);
  // Records and projections are held apart from events, so an event restore must leave them alone
  // even for a namespace whose events vanish.
  EXPECT_TRUE(store.graph_record("A", "r")->has_value());
  EXPECT_TRUE(store.named_projection("A", "k")->has_value());
  EXPECT_EQ(*store.latest_event_seq("B"), 5);
}

TEST(InMemoryStoreEvents, CursorsAreStoredUnchecked) {
  InMemoryStore store;
  // A cursor may run past the last event, be negative, have an empty consumer name or sit in a
  // namespace without events. For a repeated namespace and consumer the later entry wins, so c
  // ends at 99.
  ASSERT_TRUE(store.restore_event_snapshot(
      {event("n", 1, "e")},
      {ReplayCursor{"n", "c", 3}, ReplayCursor{"n", "c", 99}, ReplayCursor{"n", "", -7}, ReplayCursor{"m", "x", 4}}));
  EXPECT_EQ(*store.replay_cursor("n", "c"), (ReplayCursor{"n", "c", 99}));
  EXPECT_EQ(store.replay_cursor("n", "")->last_seq, -7);
  EXPECT_EQ(store.replay_cursor("m", "x")->last_seq, 4);
  // A consumer that was never stored reads as a cursor at 0, carrying the names asked for, so
  // callers need no case for a missing one.
  EXPECT_EQ(*store.replay_cursor("n", "nobody"), (ReplayCursor{"n", "nobody", 0}));
  EXPECT_EQ(*store.replay_cursor("absent", "c"), (ReplayCursor{"absent", "c", 0}));
}

TEST(InMemoryStoreEvents, ReplayAfterSequenceWithLimit) {
  InMemoryStore store;
  ASSERT_TRUE(store.restore_event_snapshot({event("n", 2, "a"), event("n", 5, "b"), event("n", 9, "c")}, {}));
  auto seqs = [&](std::int64_t after, std::uint64_t limit) {
    std::vector<std::int64_t> out;
    // Held in a local so that the event list outlives the loop; a temporary inside the range
    // expression may be destroyed before the first iteration on compilers that do not extend its
    // life.
    auto events = store.replay_events("n", after, limit);
    for (const auto& e : *events) out.push_back(e.seq);
    return out;
  };
  EXPECT_EQ(seqs(-100, 2), (std::vector<std::int64_t>{2, 5}));
  // The bound is exclusive: after 2 starts at 5. It need not be an existing sequence either, since
  // after 4 gives the same list.
  EXPECT_EQ(seqs(2, 10), (std::vector<std::int64_t>{5, 9}));
  EXPECT_EQ(seqs(4, 10), (std::vector<std::int64_t>{5, 9}));
  EXPECT_EQ(seqs(9, 10), (std::vector<std::int64_t>{}));
  EXPECT_EQ(seqs(0, 0), (std::vector<std::int64_t>{}));
  // The extreme arguments catch arithmetic on the bounds, such as after - 1 or start + limit, that
  // would overflow.
  EXPECT_EQ(seqs(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()),
            (std::vector<std::int64_t>{2, 5, 9}));
  EXPECT_EQ(*store.latest_event_seq("n"), 9);
  EXPECT_EQ(*store.latest_event_seq("absent"), 0);
}

// ---- projection snapshots ---------------------------------------------------------

TEST(InMemoryStoreProjections, KeysInByteOrderAndDuplicatesRefused) {
  InMemoryStore store;
  ASSERT_TRUE(store.restore_projection_snapshot({projection("n", "a"), projection("n", "B"), projection("n", ""),
                                                 projection("m", "a")}));
  std::vector<std::string> keys;
  auto projections = store.named_projections("n");
  for (const auto& p : *projections) keys.push_back(p.key);
  // Order follows byte values, not the alphabet: the empty key comes first, then B (0x42), then a
  // (0x61).
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a"}));
  EXPECT_EQ(store.restore_projection_snapshot({projection("n", "k"), projection("n", "k")}).error(),
            StoreError::RestoredProjectionKeyDuplicated("k", "n"));
  EXPECT_EQ(store.restore_projection_snapshot({projection("", "k")}).error(), StoreError::EmptyNamespace());
  EXPECT_EQ(store.named_projections("n")->size(), 3u);  // failures changed nothing
  // A successful restore replaces the projections of all namespaces, so n becomes empty and m
  // loses its former key a.
  ASSERT_TRUE(store.restore_projection_snapshot({projection("m", "z", 7)}));
  EXPECT_TRUE(store.named_projections("n")->empty());
  EXPECT_EQ((*store.named_projection("m", "z"))->last_materialized_seq, 7);
  EXPECT_FALSE(store.named_projection("m", "a")->has_value());
}

// ---- shared behaviour -------------------------------------------------------------

TEST(InMemoryStoreReads, EmptyNamespaceFailsEveryRead) {
  InMemoryStore store;
  // An empty namespace is an error on reads too, whereas an unknown but non-empty one reads as
  // empty.
  EXPECT_EQ(store.graph_record("", "r").error(), StoreError::EmptyNamespace());
  EXPECT_EQ(store.graph_records("", {}).error(), StoreError::EmptyNamespace());
  EXPECT_EQ(store.vector_query("", query({1}, 1, DistanceMetric::Cosine)).error(), StoreError::EmptyNamespace());
  EXPECT_EQ(store.replay_events("", 0, 1).error(), StoreError::EmptyNamespace());
  EXPECT_EQ(store.replay_cursor("", "c").error(), StoreError::EmptyNamespace());
  EXPECT_EQ(store.latest_event_seq("").error(), StoreError::EmptyNamespace());
  EXPECT_EQ(store.named_projection("", "k").error(), StoreError::EmptyNamespace());
  EXPECT_EQ(store.named_projections("").error(), StoreError::EmptyNamespace());
}

TEST(InMemoryStoreReads, CopiesShareStateAndReadsRunConcurrently) {
  InMemoryStore store;
  // A copy is a second handle on the same state. The writes below go through handle and the
  // queries through store, so a deep copy would leave every count at 0.
  InMemoryStore handle = store;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(handle.upsert_graph_record("n", record("r" + std::to_string(i), Floats{float(i), 1})));
  }
  std::vector<std::thread> readers;
  // Sized before the threads start, so it never reallocates under them, and each thread adds to
  // its own element.
  std::vector<std::size_t> counts(4);
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop variable changes while the threads run.
    readers.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) counts[t] += store.vector_query("n", query({1, 1}, 5, DistanceMetric::L2))->size();
    });
  }
  // Joining first makes the counts visible to this thread without a data race. Each one is 50
  // queries times 5 matches, or 250.
  for (auto& reader : readers) reader.join();
  for (std::size_t count : counts) EXPECT_EQ(count, 250u);
}

}  // namespace in_memory_store_test
}  // namespace marnivole
