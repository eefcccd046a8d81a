/*
 * Checks the event log against a PostgreSQL test database, apart from the first test, which only
 * converts payloads in memory. The fixture's helpers run store operations that commit on their
 * own, so a test that needs several steps in one transaction opens it explicitly. Expected numbers
 * start at 1, which relies on each test beginning with empty tables. Where the operations cannot
 * show or produce a state, a test goes to the table through the admin connection.
 */
#include "store-postgres/events/event_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace event_log_test {

using pg_testing::must;
using pg_testing::same_error;
using pg_testing::scalar;

// Scalars and null must convert as well as arrays and objects, with the other fields carried over
// unchanged.
TEST(RawToEntityEvent, ParsesAnyJsonValueAndKeepsMemberOrder) {
  struct Case {
    std::string payload;
    JsonValue expected;
  };
  // Filled with b before a, against alphabetical order, to match the payload of the last case.
  JsonObject ordered;
  ordered.insert_or_assign("b", JsonValue(std::uint64_t{1}));
  ordered.insert_or_assign("a", JsonValue(std::uint64_t{2}));
  const std::vector<Case> cases = {
      {"42", JsonValue(std::uint64_t{42})},
      {"null", JsonValue()},
      {"\"text\"", JsonValue(std::string("text"))},
      {" [1] ", *parse_json("[1]")},
      {"{\"b\":1,\"a\":2}", JsonValue(ordered)},
  };
  for (const Case& c : cases) {
    RawEntityEvent event{"ns", 7, "e", "kind", "id", "ADD", c.payload, StoreTime::text("t")};
    auto envelope = raw_to_entity_event(std::move(event), DatabaseBackend::kPostgres);
    ASSERT_TRUE(envelope.has_value()) << c.payload;
    EXPECT_EQ(envelope->payload, c.expected) << c.payload;
    EXPECT_EQ(envelope->namespace_name, "ns");
    EXPECT_EQ(envelope->seq, 7);
    EXPECT_EQ(envelope->event_id, "e");
    EXPECT_EQ(envelope->entity_kind, "kind");
    EXPECT_EQ(envelope->entity_id, "id");
    EXPECT_EQ(envelope->op, "ADD");
  }
  // Nothing at all, a complete value with trailing text, an object cut short and a keyword cut
  // short.
  for (const std::string_view bad : {"", "{}x", "{\"a\":", "nul"}) {
    auto envelope = raw_to_entity_event(RawEntityEvent{"ns", 1, "e", "k", "i", "ADD", std::string(bad), {}}, DatabaseBackend::kPostgres);
    ASSERT_FALSE(envelope.has_value()) << bad;
    ASSERT_NE(envelope.error().get<DatabaseError::InvalidPayload>(), nullptr);
    EXPECT_TRUE(envelope.error().display().starts_with("event payload is not valid JSON: ")) << bad;
  }
}

// The helpers fix the entity and the op, so a test states just the namespace, the id and, where it
// matters, the payload.
class EventLogTest : public pg_testing::PgStoreTest {
 protected:
  static store_op::RawAppend event(std::string ns, std::string id, std::string payload = "{}") {
    return store_op::RawAppend{std::move(ns), std::move(id), "node", "n1", "ADD", std::move(payload)};
  }
  // Commits before it returns, so a following read on any connection sees the event.
  DatabaseResult<AppendedRawEvent> append(std::string ns, std::string id, std::string payload = "{}") {
    return store().run(event(std::move(ns), std::move(id), std::move(payload)));
  }
  // Reduces a replay to its numbers, by default those of the whole namespace. EXPECT does not stop
  // the helper, so a failed replay gives an empty list but still marks the test as failed, even
  // where an empty list was expected.
  std::vector<std::int64_t> seqs(const std::string& ns, std::int64_t after = 0,
                                 std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
    auto events = store().run(store_op::ExclusiveRawReplay{ns, after, limit});
    EXPECT_TRUE(events.has_value()) << events.error().display();
    std::vector<std::int64_t> out;
    if (events) {
      for (const RawEntityEvent& e : *events) out.push_back(e.seq);
    }
    return out;
  }
  // value() throws on an error, so a failed read cannot pass for 0.
  std::int64_t latest(const std::string& ns) { return store().run(store_op::LatestRetainedEventSeq{ns}).value(); }
  // Ids carry the namespace, as in ns-1 and other-1, because an id is unique across namespaces and
  // bare numbers would collide. On a fresh counter the number in the id equals the seq. A failed
  // ASSERT leaves this helper, not the calling test.
  void append_many(const std::string& ns, int count) {
    for (int i = 1; i <= count; ++i) ASSERT_TRUE(append(ns, ns + "-" + std::to_string(i)).has_value());
  }
};

TEST_F(EventLogTest, AppendNumbersEachNamespaceAndReturnsTheStoredRow) {
  auto first = append("default", "e1", "{\"x\":1}");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(first->inserted);
  EXPECT_EQ(first->event.namespace_name, "default");
  EXPECT_EQ(first->event.seq, 1);
  EXPECT_EQ(first->event.event_id, "e1");
  EXPECT_EQ(first->event.entity_kind, "node");
  EXPECT_EQ(first->event.entity_id, "n1");
  EXPECT_EQ(first->event.op, "ADD");
  EXPECT_EQ(first->event.payload_json, "{\"x\":1}");
  // The value depends on the server's clock, so the check stops at a text that is not empty.
  ASSERT_NE(first->event.created_at.if_text(), nullptr);
  EXPECT_FALSE(first->event.created_at.if_text()->empty());
  EXPECT_EQ(append("default", "e2")->event.seq, 2);
  // Back to 1 after default reached 2: the counter belongs to the namespace, not to the whole log.
  EXPECT_EQ(append("other", "e3")->event.seq, 1);
  // Texts are stored as given: an empty event id, a payload that is no JSON.
  auto odd = append("other", "", "not json");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->event.event_id, "");
  EXPECT_EQ(odd->event.payload_json, "not json");
}

TEST_F(EventLogTest, AppendIsIdempotentByEventId) {
  auto first = append("ns", "e1", "{\"v\":1}");
  ASSERT_TRUE(first.has_value());
  // The same id again, with other fields: the stored event, unchanged.
  auto again = store().run(store_op::RawAppend{"ns", "e1", "other-kind", "other-id", "REMOVE", "{\"v\":2}"});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->event, first->event);
  // No number was used.
  EXPECT_EQ(append("ns", "e2")->event.seq, 2);

  // The conflict has to be found before a number is drawn, which the checks on elsewhere below
  // confirm.
  auto conflict = append("elsewhere", "e1");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(same_error(conflict.error(), postgres_error(DatabaseError::EventNamespaceConflict{
                                               "e1", "ns", "elsewhere"})));
  EXPECT_EQ(conflict.error().display(), "event_id \"e1\" already belongs to namespace \"ns\", not \"elsewhere\"");
  EXPECT_EQ(latest("elsewhere"), 0);
  EXPECT_EQ(append("elsewhere", "e9")->event.seq, 1);  // no number used there either
  EXPECT_EQ(seqs("ns"), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(EventLogTest, EventsOfOneTransactionShareTheirTime) {
  auto both = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::vector<AppendedRawEvent>> {
    std::vector<AppendedRawEvent> out;
    for (const char* id : {"a", "b"}) {
      auto appended = uow.run(event("ns", id));
      if (!appended) return std::unexpected(std::move(appended.error()));
      out.push_back(std::move(*appended));
    }
    // The unit of work's replay sees its own appends; the store's does not.
    EXPECT_EQ(uow.run(store_op::ExclusiveRawReplay{"ns", 0, 10})->size(), 2u);
    // Uses another connection while the transaction is still open. A plain SELECT does not wait
    // for row locks, so it returns at once without the uncommitted events.
    EXPECT_EQ(seqs("ns").size(), 0u);
    return out;
  });
  ASSERT_TRUE(both.has_value()) << both.error().display();
  // Compared exactly: a clock read per statement could differ by microseconds.
  EXPECT_EQ((*both)[0].event.created_at, (*both)[1].event.created_at);
}

TEST_F(EventLogTest, ARolledBackAppendLeavesNothing) {
  auto aborted = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    EXPECT_EQ(uow.run(event("ns", "gone"))->event.seq, 1);
    // The returned error is what makes run_transaction roll back.
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"undo"}));
  });
  EXPECT_FALSE(aborted.has_value());
  EXPECT_EQ(latest("ns"), 0);
  auto next = append("ns", "kept");
  // The counter's upsert was undone together with the row, so 1 is drawn again; a PostgreSQL
  // sequence object would have skipped it.
  EXPECT_EQ(next->event.seq, 1);
}

TEST_F(EventLogTest, EmptyNamespaceRefusedByTheOperationsNotByTheFreeFunction) {
  // The four refusals and the append share one transaction, so the append also proves that a
  // refusal does not abort it.
  auto in_uow = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<AppendedRawEvent> {
    EXPECT_FALSE(uow.run(event("", "e")).has_value());
    EXPECT_FALSE(uow.run(store_op::ExclusiveRawReplay{"", 0, 1}).has_value());
    EXPECT_FALSE(uow.run(store_op::LatestRetainedEventSeq{""}).has_value());
    EXPECT_FALSE(uow.run(store_op::PruneEntityEventsAfter{"", 0}).has_value());
    // still usable; the free function appends under ''
    return append_raw_entity_event(uow.tx(), uow.tables(), "", NewRawEntityEvent{"e", "k", "i", "ADD", "{}"});
  });
  ASSERT_TRUE(in_uow.has_value()) << in_uow.error().display();
  EXPECT_EQ(in_uow->event.namespace_name, "");
  EXPECT_EQ(in_uow->event.seq, 1);
}

TEST_F(EventLogTest, ReplayPagesInSequenceOrder) {
  append_many("ns", 10);
  // These rows are numbered 1 and 2 as well, so a replay without its namespace condition would
  // show duplicates.
  append_many("other", 2);
  EXPECT_EQ(seqs("ns"), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Numbers start at 1, so a negative start reads from the beginning just as 0 does.
  EXPECT_EQ(seqs("ns", -5, 3), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(seqs("ns", 8, 5), (std::vector<std::int64_t>{9, 10}));
  EXPECT_EQ(seqs("ns", 10), std::vector<std::int64_t>{});
  EXPECT_EQ(seqs("ns", 0, 0), std::vector<std::int64_t>{});
  // This is 2^63, which becomes negative in a plain cast; the three events after 7 must still come
  // back.
  const std::uint64_t above_i64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  EXPECT_EQ(seqs("ns", 7, above_i64), (std::vector<std::int64_t>{8, 9, 10}));
  auto events = store().run(store_op::ExclusiveRawReplay{"ns", 4, 1});
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].event_id, "ns-5");
  EXPECT_EQ((*events)[0].namespace_name, "ns");
}

TEST_F(EventLogTest, PruneCutsTheLogButNotTheCounter) {
  append_many("ns", 10);
  append_many("other", 3);
  // Removes 6 to 10 and keeps 5, the bound itself.
  EXPECT_EQ(store().run(store_op::PruneEntityEventsAfter{"ns", 5}), 5u);
  EXPECT_EQ(seqs("ns"), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(latest("ns"), 5);
  // Ten draws left next_seq at 11, and pruning did not touch it, so the append gets 11 rather than
  // 6.
  EXPECT_EQ(append("ns", "next")->event.seq, 11);
  EXPECT_EQ(store().run(store_op::PruneEntityEventsAfter{"ns", 11}), 0u);
  // A pruned id is free again and comes back with a new number.
  EXPECT_EQ(store().run(store_op::PruneEntityEventsAfter{"ns", 5}), 1u);
  auto again = append("ns", "ns-7");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->inserted);
  EXPECT_EQ(again->event.seq, 12);
  // Events 1 to 5 and 12 remain, six rows, and -1 lies below them all.
  EXPECT_EQ(store().run(store_op::PruneEntityEventsAfter{"ns", -1}), 6u);
  EXPECT_EQ(latest("ns"), 0);
  EXPECT_EQ(seqs("other").size(), 3u);
}

TEST_F(EventLogTest, AnUnreadableRowFailsTheWholePage) {
  append_many("ns", 3);
  // A narrower seq column than the store writes: each row is refused.
  must(admin(), "ALTER TABLE " + table("entity_events") + " ALTER COLUMN seq TYPE integer");
  // The values 1 to 3 would fit either type, but the reader goes by the column's declared type.
  // Columns count from 0, so column 1 in the message is seq, after namespace.
  auto events = store().run(store_op::ExclusiveRawReplay{"ns", 0, 10});
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().display(),
            "PostgreSQL operation failed: cannot read column 1 as bigint: the column has type integer");
}

TEST_F(EventLogTest, ConcurrentAppendsOfOneEventIdStoreOneRow) {
  // The first transaction holds the event id lock until it commits; the
  // second waits for it and then finds the stored event.
  std::atomic<bool> first_appended{false};
  // Lets the first thread see whether the second append returned too early; atomic because both
  // threads touch it.
  std::atomic<bool> second_done{false};
  std::thread first([&] {
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      auto appended = uow.run(event("ns", "shared"));
      if (!appended) return std::unexpected(std::move(appended.error()));
      EXPECT_TRUE(appended->inserted);
      // Set after the append, so the lock is already held when the main thread starts its own.
      first_appended = true;
      // Gives the second append time to reach the lock. Were it not held back, it could finish
      // within this pause and trip the next check.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(second_done);
      // Returning success commits, which releases the lock and lets the second append look up the
      // stored row.
      return {};
    });
    EXPECT_TRUE(done.has_value());
  });
  while (!first_appended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = append("ns", "shared");
  // Set before the join, while the first transaction may still be open; after it the flag could
  // reveal nothing.
  second_done = true;
  first.join();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_FALSE(second->inserted);
  EXPECT_EQ(second->event.seq, 1);
  // Counts the table directly, so a second row under any namespace or number would show.
  EXPECT_EQ(scalar(admin(), "SELECT count(*) FROM " + table("entity_events")), 1);
}

}  // namespace event_log_test
}  // namespace marnivole
