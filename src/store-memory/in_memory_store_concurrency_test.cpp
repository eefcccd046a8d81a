// A writer racing readers on one in-memory store. Built into its own test
// executable (label "concurrency") so that the ThreadSanitizer run of
// scripts/test.sh builds and runs only tests like this one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "store-memory/in_memory_store.h"

namespace marnivole {
namespace in_memory_store_concurrency_test {

constexpr int kRounds = 2000;
constexpr int kRecordIds = 8;
constexpr int kReaders = 3;

// Round k writes record "r<k % 8>" with document "v<k>", metadata {"v": k}
// and embedding {k, 1}: a reader that sees a record torn between two rounds
// finds the three disagreeing.
GraphRecord round_record(int k) {
  GraphRecord record;
  record.id = "r" + std::to_string(k % kRecordIds);
  record.document = "v" + std::to_string(k);
  record.metadata.insert_or_assign("v", JsonValue(static_cast<std::uint64_t>(k)));
  // Every fourth round has no embedding, so embeddings come and go.
  if (k % 4 != 0) record.embedding = std::vector<float>{static_cast<float>(k), 1.0f};
  return record;
}

// A snapshot of `count` events in namespace "n" (seq 1..count) and a cursor
// at its end: a reader sees all of one snapshot or all of another.
void restore_snapshot(InMemoryStore& store, int count) {
  std::vector<EntityEventEnvelope> events;
  for (int seq = 1; seq <= count; ++seq) {
    EntityEventEnvelope event;
    event.namespace_name = "n";
    event.seq = seq;
    event.event_id = "e" + std::to_string(seq);
    event.entity_kind = "doc";
    event.entity_id = "d";
    event.op = "upsert";
    event.payload = JsonValue(JsonObject());
    events.push_back(std::move(event));
  }
  std::vector<ReplayCursor> cursors = {ReplayCursor{"n", "c", count}};
  ASSERT_TRUE(store.restore_event_snapshot(std::move(events), std::move(cursors)).has_value());
}

void expect_whole(const GraphRecord& record) {
  const JsonValue* v = record.metadata.find("v");
  ASSERT_NE(v, nullptr) << record.id;
  const std::uint64_t k = v->as_u64();
  EXPECT_EQ(record.id, "r" + std::to_string(k % kRecordIds));
  EXPECT_EQ(record.document, "v" + std::to_string(k));
  if (k % 4 != 0) {
    ASSERT_TRUE(record.embedding.has_value()) << record.id;
    EXPECT_EQ(*record.embedding, (std::vector<float>{static_cast<float>(k), 1.0f}));
  } else {
    EXPECT_FALSE(record.embedding.has_value()) << record.id;
  }
}

TEST(InMemoryStoreConcurrency, WriterRacesReaders) {
  InMemoryStore store;
  std::atomic<bool> writing{true};
  std::thread writer([handle = store, &writing]() mutable {
    for (int k = 1; k <= kRounds; ++k) {
      ASSERT_TRUE(handle.upsert_graph_record("n", round_record(k)).has_value());
      if (k % 50 == 0) restore_snapshot(handle, k / 50);
    }
    writing = false;
  });

  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([handle = store, &writing] {
      std::size_t seen_records = 0;
      std::int64_t seen_seq = 0;
      // Reads while the writer runs, then once more after it stopped.
      for (bool last = false; !last;) {
        last = !writing;
        auto records = handle.graph_records("n", {});
        ASSERT_TRUE(records.has_value());
        EXPECT_GE(records->size(), seen_records);  // ids are never removed
        seen_records = records->size();
        for (const GraphRecord& record : *records) expect_whole(record);

        auto matches = handle.vector_query("n", VectorQuery{{1.0f, 1.0f}, 3, {}, DistanceMetric::L2});
        ASSERT_TRUE(matches.has_value());
        for (const VectorMatch& match : *matches) expect_whole(match.record);

        auto one = handle.graph_record("n", "r3");
        ASSERT_TRUE(one.has_value());
        if (*one) expect_whole(**one);

        auto latest = handle.latest_event_seq("n");
        ASSERT_TRUE(latest.has_value());
        EXPECT_GE(*latest, seen_seq);  // snapshots only grow here
        seen_seq = *latest;
        auto events = handle.replay_events("n", 0, 1000);
        ASSERT_TRUE(events.has_value());
        for (std::size_t i = 0; i < events->size(); ++i) EXPECT_EQ((*events)[i].seq, static_cast<std::int64_t>(i + 1));
        // Read after the events, the cursor is of the same snapshot or a later one.
        auto cursor = handle.replay_cursor("n", "c");
        ASSERT_TRUE(cursor.has_value());
        EXPECT_GE(cursor->last_seq, static_cast<std::int64_t>(events->size()));
      }
      EXPECT_EQ(seen_records, static_cast<std::size_t>(kRecordIds));
      EXPECT_EQ(seen_seq, kRounds / 50);
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();

  // The last round of each id is what stays.
  auto records = store.graph_records("n", {});
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), static_cast<std::size_t>(kRecordIds));
  for (const GraphRecord& record : *records) {
    expect_whole(record);
    EXPECT_GT(record.metadata.find("v")->as_u64(), static_cast<std::uint64_t>(kRounds - kRecordIds));
  }
}

}  // namespace in_memory_store_concurrency_test
}  // namespace marnivole
