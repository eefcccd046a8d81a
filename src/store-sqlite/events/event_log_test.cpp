/*
 * Runs the entity event log through its store operations: append, restore, exclusive replay,
 * latest sequence and prune, plus the envelope conversion and the strict cursor advance that
 * depends on appended events. The fixture's helpers fix the entity kind, entity id and op, so a
 * test varies only what it is about. Each test builds up state step by step, so the order of its
 * statements matters: a later expected sequence counts on the appends, prunes and refused calls
 * before it.
 */
#include "store-sqlite/events/event_log.h"

#include <gtest/gtest.h>

#include <limits>

#include "store-sqlite/core/test_support.h"
#include "store/raw_event_envelope.h"
#include "store/replay_cursor_testing.h"

namespace marnivole {
namespace sqlite_event_log_test {

// append and restore hand back the result, so a test can look at the error. seqs and latest unwrap
// it with value() and suit only calls that must succeed.
struct EventLogTest : testing::StoreFixture {
  DatabaseResult<AppendedRawEvent> append(std::string ns, std::string id, std::string payload = "{}") {
    return store.run(store_op::RawAppend{.namespace_name = std::move(ns),
                                         .event_id = std::move(id),
                                         .entity_kind = "doc",
                                         .entity_id = "d1",
                                         .op = "UPSERT",
                                         .payload_json = std::move(payload)});
  }
  // The caller supplies the sequence and created_at that an append would draw itself. The fixed
  // default time makes two calls with the same first three arguments describe equal events, which
  // the repeat check in RestoreRules needs.
  DatabaseResult<AppendedRawEvent> restore(std::string ns, std::int64_t seq, std::string id,
                                           std::string payload = "{}", std::int64_t created_at = 100) {
    return store.run_sqlite(store_op::RawRestore{.namespace_name = std::move(ns),
                                                 .seq = seq,
                                                 .event_id = std::move(id),
                                                 .entity_kind = "doc",
                                                 .entity_id = "d1",
                                                 .op = "UPSERT",
                                                 .payload_json = std::move(payload),
                                                 .created_at = created_at});
  }
  // The event numbered `after` is itself left out: with events 1 to 5, after = 3 gives 4 and 5.
  std::vector<std::int64_t> seqs(std::string ns, std::int64_t after, std::uint64_t limit) {
    std::vector<std::int64_t> out;
    const auto events = store.run(store_op::ExclusiveRawReplay{ns, after, limit}).value();
    for (const auto& e : events) out.push_back(e.seq);
    return out;
  }
  std::int64_t latest(std::string ns) { return store.run(store_op::LatestRetainedEventSeq{ns}).value(); }
};

TEST_F(EventLogTest, AppendIsIdempotentByIdWithinItsNamespace) {
  // A set clock lets the whole stored event, created_at included, be compared at once.
  manual.set_seconds(1234);
  auto first = append("n", "e1", R"({"a":1})");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, (AppendedRawEvent{{"n", 1, "e1", "doc", "d1", "UPSERT", R"({"a":1})", StoreTime::seconds(1234)},
                                      true}));
  // Same id, other payload: the stored event, nothing written, no number used.
  auto again = append("n", "e1", R"({"a":2})");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->event.payload_json, R"({"a":1})");
  EXPECT_EQ(append("n", "e2")->event.seq, 2);
  // The id in another namespace.
  auto collision = append("m", "e1");
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error().display(), R"(event_id "e1" already belongs to namespace "n", not "m")");
  // An empty namespace and a payload that is not JSON are stored.
  EXPECT_TRUE(append("", "e3", "not json"));
  // Allocation writes no event: the next append is numbered after it.
  ASSERT_EQ(store.run(store_op::AllocEventSeq{"fresh"}).value(), 1);
  ASSERT_EQ(store.run(store_op::AllocEventSeq{"fresh"}).value(), 2);
  EXPECT_EQ(append("fresh", "f1")->event.seq, 3);
}

TEST_F(EventLogTest, ReplayLatestAndPrune) {
  // The five events take sequences 1 to 5, which the expectations below rely on.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(append("n", "e" + std::to_string(i)));
  EXPECT_EQ(seqs("n", 0, 2), (std::vector<std::int64_t>{1, 2}));
  // A limit of zero means no events, not an unlimited replay.
  EXPECT_EQ(seqs("n", 0, 0), (std::vector<std::int64_t>{}));
  // This limit does not fit a signed 64-bit value, yet the call must still return the rest of the
  // log.
  EXPECT_EQ(seqs("n", 3, std::numeric_limits<std::uint64_t>::max()), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(latest("empty"), 0);
  // Events 4 and 5 lie above 3, so two rows go.
  EXPECT_EQ(store.run(store_op::PruneEntityEventsAfter{"n", 3}).value(), 2u);
  EXPECT_EQ(latest("n"), 3);
  // The prune left the counter at 6, so numbers 4 and 5 are not handed out again and the log has a
  // gap after 3.
  EXPECT_EQ(append("n", "e6")->event.seq, 6);
}

TEST_F(EventLogTest, RestoreRules) {
  auto first = restore("r", 1, "x1");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->inserted);
  EXPECT_EQ(first->event.created_at, StoreTime::seconds(100));
  // Restoring sequence 1 moves the counter to 1 + 1, so an append here would draw 2.
  EXPECT_EQ(count("SELECT next_seq FROM namespace_seq WHERE namespace = 'r'"), 2);

  struct Case {
    std::string ns;
    std::int64_t seq;
    std::string id;
    std::string payload;
    std::int64_t created_at;
    std::string error;
  };
  // Each case is refused and writes nothing, so all of them meet the same single stored event,
  // r/1/x1; "must be 2" depends on that. The last three reuse its id: one differs only in
  // created_at, one only in payload spacing ("{ }" is the same JSON as "{}" but other text), one
  // only in namespace.
  const Case cases[] = {
      {"r", 3, "x3", "{}", 100, R"(transaction aborted: restored event sequence for "r" must be 2, got 3)"},
      {"r", 1, "other", "{}", 100, R"(transaction aborted: restored event sequence for "r" must be 2, got 1)"},
      {"r", 0, "x0", "{}", 100, "sequence value must not be negative: 0"},
      {"", 1, "x", "{}", 100, "namespace must not be empty"},
      {"r", 2, "x2", "{", 100, "event payload is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {"r", 1, "x1", "{}", 101, R"(transaction aborted: restored event_id "x1" conflicts with stored event)"},
      {"r", 1, "x1", "{ }", 100, R"(transaction aborted: restored event_id "x1" conflicts with stored event)"},
      {"s", 1, "x1", "{}", 100, R"(event_id "x1" already belongs to namespace "r", not "s")"},
  };
  for (const Case& c : cases) {
    auto result = restore(c.ns, c.seq, c.id, c.payload, c.created_at);
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error().display(), c.error);
  }
  // The same event again: answered, nothing written.
  auto same = restore("r", 1, "x1");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->inserted);

  // After a prune a restore lowers the counter.
  for (int i = 2; i <= 5; ++i) ASSERT_TRUE(restore("r", i, "x" + std::to_string(i)));
  // Events 1 to 3 stay, while the counter still stands at 6 from restoring 5.
  ASSERT_TRUE(store.run(store_op::PruneEntityEventsAfter{"r", 3}));
  // The latest retained sequence is 3, so 4 is accepted and the counter drops from 6 to 5, the
  // number the append below draws.
  ASSERT_TRUE(restore("r", 4, "y4"));
  EXPECT_EQ(append("r", "y5")->event.seq, 5);
}

TEST_F(EventLogTest, ConversionToEnvelope) {
  RawEntityEvent raw{"n", 4, "e", "doc", "d", "UPSERT", "[1,2]", StoreTime::seconds(1)};
  auto envelope = raw_to_entity_event(raw, DatabaseBackend::kSqlite);
  ASSERT_TRUE(envelope);
  // The payload may be any JSON value, not just an object.
  EXPECT_TRUE(envelope->payload.is_array());
  EXPECT_EQ(envelope->seq, 4);
  // Append stores such text unchecked, so the conversion is where it comes to light.
  raw.payload_json = "nope";
  auto failed = raw_to_entity_event(raw, DatabaseBackend::kSqlite);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<DatabaseError::InvalidPayload>());
}

TEST_F(EventLogTest, ReadingAMalformedRowFails) {
  ASSERT_TRUE(append("n", "e1"));
  auto conn = raw();
  // The update goes past the store's operations. SQLite keeps text that does not convert to a
  // number as text, even in a numeric column.
  ASSERT_TRUE(conn->execute_batch("UPDATE entity_events SET created_at = 'soon'"));
  auto replay = store.run(store_op::ExclusiveRawReplay{"n", 0, 10});
  ASSERT_FALSE(replay);
  // The index counts from zero, so 7 is the eighth column read.
  EXPECT_EQ(replay.error().display(), "SQLite operation failed: Invalid column type Text at index: 7, name: created_at");
}

// ---------------------------------------------------------------------------
// Replay cursors

using CursorTest = EventLogTest;

TEST_F(CursorTest, StrictAdvanceCases) {
  // The cases come from a shared helper; the callback gives it the row count of replay_cursors by
  // direct SQL.
  testing::run_strict_advance_cases(store, [this] { return count("SELECT COUNT(*) FROM replay_cursors"); });
}

TEST_F(CursorTest, StrictAdvanceSeesAppendsOfTheSameTransaction) {
  // The append and the advance share one open transaction, so the advance to 1 is checked against
  // an event not yet committed.
  ASSERT_TRUE(store.begin_external_transaction());
  ASSERT_TRUE(append("n", "e1"));
  EXPECT_TRUE(store.run(store_op::StrictCursorAdvance{"n", "c", 1}));
  ASSERT_TRUE(store.rollback_external_transaction());
  // The rollback took the cursor away with the event, and a cursor without a row reads as 0.
  EXPECT_EQ(store.run(store_op::CursorGet{"n", "c"}).value().last_seq, 0);
}

}  // namespace sqlite_event_log_test
}  // namespace marnivole
