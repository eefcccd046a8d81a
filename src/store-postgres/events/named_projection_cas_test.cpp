/*
 * Runs compare-and-swap of named projections against a PostgreSQL database, one item at a time and
 * in batches. An item carries the two sequences it expects to find, both empty meaning that the
 * row must be absent; the answer is true for a write, false for a failed expectation, and an error
 * for a refused item or an unreadable row. The batch tests count the advisory locks the
 * transaction still holds, which shows how far a batch got before it stopped. The last test races
 * two connections on one key.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "store-postgres/core/test_support.h"
#include "store-postgres/events/named_projections.h"

namespace marnivole {
namespace named_projection_cas_test {

using pg_testing::must;
using pg_testing::same_error;
using pg_testing::scalar;

using Seq = std::optional<std::int64_t>;

// The payload text must parse to a JSON object, since the parse result is used without a check.
NamedProjectionWrite write_of(std::string_view payload, std::int64_t authoritative, std::int64_t materialized,
                              std::int64_t version = 1) {
  return NamedProjectionWrite{parse_json(payload)->as_object(), authoritative, materialized, version, "ready"};
}

// The expected sequences come before the ones to be written: cas("ns", "k", 5, 4, write_of(text,
// 6, 5, 7)) looks for a row at 5/4 and leaves it at 6/5 with schema version 7.
NamedProjectionCas cas(std::string ns, std::string key, Seq authoritative, Seq materialized,
                       NamedProjectionWrite write = write_of("{}", 1, 1)) {
  return NamedProjectionCas{std::move(ns), std::move(key), authoritative, materialized, std::move(write)};
}

class NamedProjectionCasTest : public pg_testing::PgStoreTest {
 protected:
  DatabaseResult<bool> single(NamedProjectionCas item) {
    return store().run(store_op::CompareAndSwapNamedProjection{std::move(item)});
  }
  DatabaseResult<bool> batch(std::vector<NamedProjectionCas> items) {
    return store().run(store_op::CompareAndSwapNamedProjections{std::move(items)});
  }
  // value() throws on a failed read, so an error cannot pass for a missing row.
  std::optional<NamedProjection> get(const std::string& ns, const std::string& key) {
    return store().run(store_op::GetNamedProjection{ns, key}).value();
  }
  std::int64_t rows() { return scalar(admin(), "SELECT count(*) FROM " + table("named_projections")); }
  // Advisory locks that the connection of uow holds now.
  static std::int64_t locks_held(PostgresUnitOfWork& uow) {
    // This has to run on the connection of uow: pg_backend_pid() is the session that asks, so
    // another connection would count its own locks.
    auto rows = uow.tx().query_one(
        "SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'advisory' AND granted");
    // A failed query gives -1, which matches none of the expected counts.
    return rows ? rows->row(0).int8(0).value_or(-1) : -1;
  }
};

// The steps build on each other through the row ns/k: it stands at 5/4 after the insert and at 6/5
// after the first swap.
TEST_F(NamedProjectionCasTest, SingleByExpectation) {
  // Both absent: inserts once.
  EXPECT_EQ(single(cas("ns", "k", {}, {}, write_of(R"({"v":1})", 5, 4))), true);
  // The row exists now, so expecting absence fails and the 9/9 of this write must not show up in
  // the next read.
  EXPECT_EQ(single(cas("ns", "k", {}, {}, write_of(R"({"v":2})", 9, 9))), false);
  EXPECT_EQ(get("ns", "k")->last_authoritative_seq, 5);

  // Both present: only an exact match writes.
  EXPECT_EQ(single(cas("ns", "k", 5, 3, write_of(R"({"v":3})", 6, 6))), false);
  // Each of these two attempts has one sequence right and one wrong against the stored 5/4, so
  // both have to be compared.
  EXPECT_EQ(single(cas("ns", "k", 4, 4, write_of(R"({"v":3})", 6, 6))), false);
  // Expecting a present row does not create a missing one.
  EXPECT_EQ(single(cas("ns", "absent", 5, 4)), false);
  EXPECT_FALSE(get("ns", "absent").has_value());
  const std::int64_t before = get("ns", "k")->updated_at_ms;
  EXPECT_EQ(single(cas("ns", "k", 5, 4, write_of(R"({"v":3})", 6, 5, 7))), true);
  auto swapped = get("ns", "k");
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ(JsonValue(swapped->payload), *parse_json(R"({"v":3})"));
  EXPECT_EQ(swapped->last_authoritative_seq, 6);
  EXPECT_EQ(swapped->last_materialized_seq, 5);
  EXPECT_EQ(swapped->projection_schema_version, 7);
  // Equality is allowed because both writes can fall in the same millisecond.
  EXPECT_GE(swapped->updated_at_ms, before);
  // The same values again still count as a swap.
  EXPECT_EQ(single(cas("ns", "k", 6, 5, write_of(R"({"v":3})", 6, 5, 7))), true);

  // One-sided: never, even when the given value matches.
  EXPECT_EQ(single(cas("ns", "k", {}, 5)), false);
  EXPECT_EQ(single(cas("ns", "k", 6, {})), false);
  // An empty key is a key.
  EXPECT_EQ(single(cas("ns", "", {}, {})), true);
  // The two rows are k and the empty key; the refused swaps added none.
  EXPECT_EQ(rows(), 2);
}

TEST_F(NamedProjectionCasTest, SingleChecksTheSchemaVersionAndLocksEvenWhenOneSided) {
  for (std::int64_t version : {2147483648LL, -2147483649LL}) {
    // A one-sided item with a valid version would answer false. Getting the error here shows that
    // the version is checked before the expectation.
    auto refused = single(cas("ns", "k", {}, 1, write_of("{}", 1, 1, version)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "PostgreSQL operation failed: projection schema version exceeds PostgreSQL INTEGER");
  }
  // The two ends of the 32-bit range are themselves accepted.
  EXPECT_EQ(single(cas("ns", "max", {}, {}, write_of("{}", 1, 1, 2147483647))), true);
  EXPECT_EQ(single(cas("ns", "min", {}, {}, write_of("{}", 1, 1, -2147483648LL))), true);
  auto locked = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    auto answer = uow.run(store_op::CompareAndSwapNamedProjection{cas("ns", "k", {}, 1)});
    EXPECT_EQ(answer, false);
    return locks_held(uow);
  });
  // The single form takes its lock before it judges the expectation, so even a one-sided item
  // leaves one lock. The batch form answers such an item without any lock.
  EXPECT_EQ(locked, 1);
  // The unit-of-work form takes an empty namespace like any other.
  auto empty = store().transaction([&](PostgresUnitOfWork& uow) {
    return uow.run(store_op::CompareAndSwapNamedProjection{cas("", "k", {}, {})});
  });
  EXPECT_EQ(empty, true);
}

// With several bad items in a batch, the answer depends on sorted position and not on list
// position. On one item the duplicate check comes before the one-sided check: a/k with both absent
// followed by a/k expecting 1 and none is a duplicate error, while the reverse list answers false
// at its first item.
TEST_F(NamedProjectionCasTest, BatchChecksItemsInSortedOrderBeforeAnyStatement) {
  struct Case {
    std::vector<NamedProjectionCas> items;
    std::optional<bool> answer;  // nullopt: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, true, ""},
      {{cas("b", "x", {}, {}), cas("", "y", {}, {})}, {}, "namespace must not be empty"},
      {{cas("a", "k", {}, {}), cas("a", "k", {}, {}), cas("", "k", 1, {})}, {}, "namespace must not be empty"},
      {{cas("a", "k", 1, 1), cas("a", "k", {}, {})},
       {},
       "PostgreSQL operation failed: duplicate named-projection CAS key"},
      // The first of two equal pairs (stable sort) is checked first.
      {{cas("a", "k", 1, {}), cas("a", "k", {}, {})}, false, ""},
      {{cas("a", "k", {}, {}), cas("a", "k", 1, {})},
       {},
       "PostgreSQL operation failed: duplicate named-projection CAS key"},
      // A one-sided item that sorts before the duplicate answers first.
      {{cas("b", "k", {}, {}), cas("b", "k", {}, {}), cas("a", "z", {}, 2)}, false, ""},
      {{cas("a", "k", {}, {}), cas("a", "k", {}, {}), cas("b", "a", {}, 2)},
       {},
       "PostgreSQL operation failed: duplicate named-projection CAS key"},
  };
  for (const Case& c : cases) {
    // The lock count is the callback's result because it has to be taken on the same connection
    // before the transaction ends.
    auto locks = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::int64_t> {
      auto answer = uow.run(store_op::CompareAndSwapNamedProjections{c.items});
      if (c.answer) {
        EXPECT_EQ(answer, *c.answer);
      } else {
        EXPECT_FALSE(answer.has_value());
        // EXPECT_FALSE does not stop the test, and error() may be read only when there is no
        // value.
        if (!answer) {
          EXPECT_EQ(answer.error().display(), c.error);
        }
      }
      return locks_held(uow);
    });
    EXPECT_EQ(locks, 0) << c.error;  // no statement was sent for the checks
  }
  // The empty batch succeeded without writing, and no other case reached a write.
  EXPECT_EQ(rows(), 0);
}

// In bytes B is 0x42, a is 0x61 and b is 0x62. One fixed order lets two batches with the same keys
// in different list orders wait for each other without a deadlock.
TEST_F(NamedProjectionCasTest, BatchLocksReadsAndWritesInByteOrder) {
  // Namespaces b, B and a with one key: B, a, b (upper case first).
  ASSERT_EQ(batch({cas("b", "k", {}, {}), cas("B", "k", {}, {}), cas("a", "k", {}, {})}), true);
  EXPECT_EQ(rows(), 3);
  // A mismatch at a (second in order) stops there: B and a locked, b not.
  auto locks = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    // B matches its stored 1/1, then a is found at 1/1 instead of 9/9. B is not written either,
    // because writing starts only after the whole batch has matched.
    EXPECT_EQ(uow.run(store_op::CompareAndSwapNamedProjections{
                  {cas("b", "k", 1, 1, write_of(R"({"x":1})", 2, 2)), cas("B", "k", 1, 1, write_of(R"({"x":1})", 2, 2)),
                   cas("a", "k", 9, 9, write_of(R"({"x":1})", 2, 2))}}),
              false);
    return locks_held(uow);
  });
  EXPECT_EQ(locks, 2);
  for (const char* ns : {"a", "b", "B"}) EXPECT_EQ(get(ns, "k")->last_authoritative_seq, 1) << ns;

  // The last item mismatching: nothing written, every lock held.
  locks = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    // The item for b expects materialized 0 where 1 is stored. It sorts last, so B and a have been
    // locked and matched by then.
    EXPECT_EQ(uow.run(store_op::CompareAndSwapNamedProjections{
                  {cas("a", "k", 1, 1, write_of("{}", 2, 2)), cas("B", "k", 1, 1, write_of("{}", 2, 2)),
                   cas("b", "k", 1, 0, write_of("{}", 2, 2))}}),
              false);
    return locks_held(uow);
  });
  EXPECT_EQ(locks, 3);
  for (const char* ns : {"a", "b", "B"}) EXPECT_EQ(get(ns, "k")->last_authoritative_seq, 1) << ns;

  // Every item matching: all written, a new row among them.
  EXPECT_EQ(batch({cas("a", "k", 1, 1, write_of(R"({"y":2})", 3, 3)), cas("new", "k", {}, {}, write_of("{}", 1, 0))}),
            true);
  EXPECT_EQ(get("a", "k")->last_authoritative_seq, 3);
  EXPECT_EQ(get("new", "k")->last_materialized_seq, 0);
}

TEST_F(NamedProjectionCasTest, BatchFailuresAtTheWriteStep) {
  // The batch form meets the bad version only when it writes that item: a/k has been written
  // before b/k is refused with 2^31.
  std::vector<NamedProjectionCas> items = {cas("a", "k", {}, {}, write_of("{}", 1, 1)),
                                           cas("b", "k", {}, {}, write_of("{}", 1, 1, 2147483648LL))};
  // The store form rolls everything back.
  auto refused = batch(items);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "PostgreSQL operation failed: projection schema version exceeds PostgreSQL INTEGER");
  EXPECT_EQ(rows(), 0);
  // Through a unit of work the items before it stay written in the caller's
  // transaction.
  auto aborted = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    EXPECT_FALSE(uow.run(store_op::CompareAndSwapNamedProjections{items}).has_value());
    // The row is uncommitted, so it is read over the transaction's own connection.
    EXPECT_TRUE(named_projection(uow.tx(), uow.tables(), "a", "k")->has_value());
    // Returning an error makes the transaction roll back, which takes the written a/k with it.
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"undo"}));
  });
  EXPECT_FALSE(aborted.has_value());
  EXPECT_EQ(rows(), 0);

  // A stored row whose payload is no object fails the read, before writes.
  must(admin(), "INSERT INTO " + table("named_projections") + " VALUES ('a', 'k', '[]', 1, 1, 1, 'ready', 1)");
  // The stored payload is an array, so reading a/k fails and b/k is not inserted.
  auto unreadable = batch({cas("a", "k", 1, 1), cas("b", "k", {}, {})});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().display(),
            "PostgreSQL operation failed: named projection payload must deserialize to an object");
  EXPECT_EQ(rows(), 1);
}

TEST_F(NamedProjectionCasTest, SwapsOfOneKeyFromTwoConnectionsSerialise) {
  std::atomic<bool> first_swapped{false};
  std::atomic<bool> second_done{false};
  std::thread first([&] {
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      EXPECT_EQ(uow.run(store_op::CompareAndSwapNamedProjection{cas("ns", "k", {}, {}, write_of("{}", 1, 1))}), true);
      // The flag is raised while the transaction is still open, so the main thread starts its swap
      // against an uncommitted row.
      first_swapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The pause gives the other swap time to arrive. Had it not waited for this transaction,
      // second_done would be set by now.
      EXPECT_FALSE(second_done);
      return {};
    });
    EXPECT_TRUE(done.has_value());
  });
  while (!first_swapped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Waits for the first transaction, then sees its row.
  auto second = single(cas("ns", "k", {}, {}, write_of("{}", 2, 2)));
  second_done = true;
  first.join();
  // After the wait the row is at 1/1, so expecting absence fails; the next swap expects 1/1 and
  // succeeds.
  EXPECT_EQ(second, false);
  EXPECT_EQ(single(cas("ns", "k", 1, 1, write_of("{}", 2, 2))), true);
}

}  // namespace named_projection_cas_test
}  // namespace marnivole
