#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store-postgres/core/test_support.h"
#include "store-postgres/events/event_sequence.h"

namespace marnivole {
namespace counters_test {

using pg_testing::must;
using pg_testing::same_error;

class CountersTest : public pg_testing::PgStoreTest {
 protected:
  DatabaseResult<std::int64_t> next_user(const std::string& user) { return store().run(store_op::NextUserSeq{user}); }
  DatabaseResult<std::int64_t> current_user(const std::string& user) {
    return store().run(store_op::CurrentUserSeq{user});
  }
  DatabaseResult<void> set_user(const std::string& user, std::int64_t value) {
    return store().run(store_op::SetUserSeq{user, value});
  }
};

TEST_F(CountersTest, GlobalCounterDrawsAndReads) {
  EXPECT_EQ(store().run(store_op::CurrentGlobalSeq{}), 0);
  EXPECT_EQ(store().run(store_op::NextGlobalSeq{}), 1);
  EXPECT_EQ(store().run(store_op::NextGlobalSeq{}), 2);
  EXPECT_EQ(store().run(store_op::CurrentGlobalSeq{}), 2);
  // Independent of the per-user counters.
  EXPECT_EQ(next_user("u"), 1);
  EXPECT_EQ(store().run(store_op::CurrentGlobalSeq{}), 2);
}

TEST_F(CountersTest, UserCountersDrawSetAndRead) {
  EXPECT_EQ(current_user("u"), 0);
  EXPECT_EQ(admin().query("SELECT 1 FROM " + table("user_seq"))->size(), 0);  // a read creates no row
  struct Step {
    std::optional<std::int64_t> set;
    std::int64_t next;
  };
  const std::vector<Step> steps = {{{}, 1}, {{}, 2}, {10, 11}, {3, 4}, {0, 1}};
  for (const Step& step : steps) {
    if (step.set) {
      ASSERT_TRUE(set_user("u", *step.set).has_value());
    }
    EXPECT_EQ(next_user("u"), step.next);
  }
  EXPECT_EQ(current_user("u"), 1);
  // Other user ids, the empty one included, count on their own.
  for (const std::string& user : {std::string(), std::string("it's \"quoted\" \xc3\xa9"), std::string("u ")}) {
    EXPECT_EQ(next_user(user), 1) << user;
    EXPECT_EQ(next_user(user), 2) << user;
  }
  EXPECT_EQ(current_user("u"), 1);
  EXPECT_EQ(store().run(store_op::CurrentGlobalSeq{}), 0);
}

TEST_F(CountersTest, ANegativeSetIsRefusedWithoutAStatement) {
  ASSERT_TRUE(set_user("u", 5).has_value());
  auto refused = set_user("u", -1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "PostgreSQL operation failed: sequence value must be non-negative");
  EXPECT_EQ(current_user("u"), 5);

  // In a unit of work the transaction goes on.
  auto drawn = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    auto again = uow.run(store_op::SetUserSeq{"u", -1});
    EXPECT_FALSE(again.has_value());
    return uow.run(store_op::NextUserSeq{"u"});
  });
  EXPECT_EQ(drawn, 6);
}

TEST_F(CountersTest, ARolledBackDrawIsHandedOutAgain) {
  for (int round = 0; round < 2; ++round) {
    auto aborted = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      EXPECT_EQ(uow.run(store_op::NextGlobalSeq{}), 1);
      EXPECT_EQ(uow.run(store_op::NextUserSeq{"u"}), 1);
      EXPECT_EQ(uow.run(store_op::CurrentUserSeq{"u"}), 1);  // sees its own draw
      return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"undo"}));
    });
    EXPECT_FALSE(aborted.has_value());
  }
  EXPECT_EQ(store().run(store_op::NextGlobalSeq{}), 1);
  EXPECT_EQ(next_user("u"), 1);
}

TEST_F(CountersTest, TheGlobalDrawNeedsExactlyOneRow) {
  must(admin(), "DELETE FROM " + table("global_seq"));
  EXPECT_EQ(store().run(store_op::CurrentGlobalSeq{}), 0);
  auto none = store().run(store_op::NextGlobalSeq{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "PostgreSQL operation failed: query returned 0 rows where exactly one was expected");

  must(admin(), "INSERT INTO " + table("global_seq") + " VALUES (4), (9)");
  auto two = store().run(store_op::NextGlobalSeq{});
  ASSERT_FALSE(two.has_value());
  EXPECT_NE(two.error().get<DatabaseError::Engine>(), nullptr);
  // The failed draw was rolled back.
  EXPECT_EQ(pg_testing::scalar(admin(), "SELECT sum(value)::bigint FROM " + table("global_seq")), 13);
}

class EventSequenceTest : public pg_testing::PgStoreTest {
 protected:
  DatabaseResult<std::int64_t> alloc(const std::string& ns) { return store().run(store_op::AllocEventSeq{ns}); }
};

TEST_F(EventSequenceTest, EachNamespaceCountsFromOne) {
  EXPECT_EQ(alloc("default"), 1);
  EXPECT_EQ(alloc("default"), 2);
  for (const std::string& ns : {std::string("fresh"), std::string("it's \"n\" \xc3\xa9")}) {
    EXPECT_EQ(alloc(ns), 1);
    EXPECT_EQ(alloc(ns), 2);
    EXPECT_EQ(alloc(ns), 3);
  }
  EXPECT_EQ(pg_testing::scalar(admin(), "SELECT next_seq FROM " + table("namespace_seq") + " WHERE namespace = 'fresh'"),
            4);
  EXPECT_EQ(alloc("default"), 3);
}

TEST_F(EventSequenceTest, AllocationsAreTransactional) {
  auto aborted = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    EXPECT_EQ(uow.run(store_op::AllocEventSeq{"ns"}), 1);
    EXPECT_EQ(uow.run(store_op::AllocEventSeq{"ns"}), 2);
    return std::unexpected(postgres_error(DatabaseError::TransactionAborted{"undo"}));
  });
  EXPECT_FALSE(aborted.has_value());
  EXPECT_EQ(alloc("ns"), 1);
  // A committed allocation is consumed: the next event follows it.
  auto appended = store().run(store_op::RawAppend{"ns", "e1", "k", "id", "ADD", "{}"});
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  EXPECT_EQ(appended->event.seq, 2);
}

TEST_F(EventSequenceTest, EmptyNamespaceIsRefusedEverywhere) {
  auto refused = alloc("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(same_error(refused.error(), postgres_error(DatabaseError::EmptyNamespace{})));
  auto in_uow = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    auto empty = uow.run(store_op::AllocEventSeq{""});
    EXPECT_FALSE(empty.has_value());
    return uow.run(store_op::AllocEventSeq{"after"});  // the transaction is still usable
  });
  EXPECT_EQ(in_uow, 1);
  EXPECT_EQ(pg_testing::scalar(admin(), "SELECT count(*) FROM " + table("namespace_seq") + " WHERE namespace = ''"), 0);
  // The free function makes no check: '' is a namespace like any other.
  auto free_form = store().transaction([&](PostgresUnitOfWork& uow) {
    return allocate_event_seq(uow.tx(), uow.tables(), "");
  });
  EXPECT_EQ(free_form, 1);
}

TEST(EventSequenceOpen, TheStoreRefusesAnEmptyNamespaceBeforeConnecting) {
  auto store = PostgresStore::from_dsn("host=127.0.0.1 port=1 connect_timeout=5", "s");
  ASSERT_TRUE(store.has_value());
  const std::vector<DatabaseResult<std::int64_t>> refused = {
      store->run(store_op::AllocEventSeq{""}),
      store->run(store_op::LatestRetainedEventSeq{""}),
  };
  for (const auto& result : refused) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(same_error(result.error(), postgres_error(DatabaseError::EmptyNamespace{})));
  }
  EXPECT_FALSE(store->run(store_op::RawAppend{"", "e", "k", "i", "ADD", "{}"}).has_value());
  EXPECT_FALSE(store->run(store_op::ExclusiveRawReplay{"", 0, 1}).has_value());
  EXPECT_FALSE(store->run(store_op::PruneEntityEventsAfter{"", 0}).has_value());
  for (auto result : {store->run(store_op::CursorGet{"", "c"}),
                      store->run(store_op::LegacyCursorSet{"", "c", 0}),
                      store->run(store_op::StrictCursorAdvance{"", "c", 0})}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(same_error(result.error(), postgres_error(DatabaseError::EmptyNamespace{})));
  }
  EXPECT_EQ(store->pool().open_count(), 0u);
  // The counters check nothing first: they meet the unreachable server.
  auto counter = store->run(store_op::NextUserSeq{""});
  ASSERT_FALSE(counter.has_value());
  EXPECT_TRUE(counter.error().display().starts_with("PostgreSQL operation failed: could not open a connection"));
}

}  // namespace counters_test
}  // namespace marnivole
