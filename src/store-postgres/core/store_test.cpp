#include "store-postgres/core/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace postgres_store_test {

using pg_testing::must;
using pg_testing::scalar;

constexpr char kUnreachable[] = "host=127.0.0.1 port=1 user=u password=hunter22 connect_timeout=5";

TEST(PostgresStoreOpen, ParsesTheDsnFirstThenTheSchema) {
  auto both_bad = PostgresStore::from_dsn("host=x bogus=1", "bad-schema");
  ASSERT_FALSE(both_bad.has_value());
  EXPECT_EQ(both_bad.error().display(), "PostgreSQL operation failed: invalid connection option \"bogus\"");

  auto bad_schema = PostgresStore::from_dsn("host=x", "my-schema");
  ASSERT_FALSE(bad_schema.has_value());
  EXPECT_TRUE(pg_testing::same_error(bad_schema.error(), postgres_error(DatabaseError::InvalidIdentifier{"my-schema"})));

  auto nul = PostgresStore::from_dsn(std::string("host=x\0 port=1", 14), "s");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().display(), "PostgreSQL operation failed: connection string contains a NUL byte");
}

TEST(PostgresStoreOpen, PasswordsNeverReachTheErrorText) {
  const std::vector<std::string> dsns = {"postgresql://u:hunter22@[::1", "postgresql://u:hun%zzter22@h/db"};
  for (const std::string& dsn : dsns) {
    auto store = PostgresStore::from_dsn(dsn, "s");
    ASSERT_FALSE(store.has_value()) << dsn;
    const std::string text = store.error().display();
    EXPECT_TRUE(text.starts_with("PostgreSQL operation failed: ")) << text;
    EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
    EXPECT_EQ(text.find("zzter"), std::string::npos) << text;
  }
  // A connection failure: the password of a keyword DSN.
  auto store = PostgresStore::from_dsn("postgresql://u:hunter22@127.0.0.1:1/db?connect_timeout=5", "s");
  ASSERT_TRUE(store.has_value());
  auto seq = store->run(store_op::CurrentGlobalSeq{});
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(seq.error().display().find("hunter22"), std::string::npos) << seq.error().display();
}

TEST(PostgresStoreOpen, AnUnreachableServerSurfacesAtTheFirstCall) {
  auto store = PostgresStore::from_dsn(kUnreachable, "s");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->pool().open_count(), 0u);
  EXPECT_EQ(store->pool().max_size(), default_pool_size());
  bool ran = false;
  auto done = store->run_transaction([&](PostgresUnitOfWork&) -> DatabaseResult<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().display().starts_with("PostgreSQL operation failed: could not open a connection: "))
      << done.error().display();
  EXPECT_FALSE(ran);
}

class PostgresStoreTest : public pg_testing::PgStoreTest {
 protected:
  // A counter row of the test's schema, written inside the unit of work.
  static DatabaseResult<void> write_marker(PostgresUnitOfWork& uow, std::string_view user) {
    auto done = uow.tx().execute(compose_sql("INSERT INTO {}(user_id, value) VALUES ($1, 1)", {uow.tables().user_seq}),
                                 {PgParam::text(user)});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }
  std::int64_t markers(std::string_view user) {
    return scalar(admin(), "SELECT count(*) FROM " + table("user_seq") + " WHERE user_id = $1", {PgParam::text(user)});
  }
  // Ends the server session of tx from outside and waits until it is gone.
  void kill_backend(PgConnection& tx) { pg_testing::terminate_backend(admin(), tx.backend_pid()); }
};

TEST_F(PostgresStoreTest, NoConnectionBeforeTheFirstCheckout) {
  auto fresh = PostgresStore::from_dsn(dsn_, schema_);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->pool().open_count(), 0u);
  EXPECT_EQ(fresh->tables().schema, schema_);
}

TEST_F(PostgresStoreTest, CommitsTheBodysValue) {
  auto answer = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<std::string> {
    if (auto w = write_marker(uow, "committed"); !w) return std::unexpected(std::move(w.error()));
    return std::string("value");
  });
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, "value");
  EXPECT_EQ(markers("committed"), 1);
  EXPECT_EQ(store().pool().idle_count(), 1u);
}

TEST_F(PostgresStoreTest, AFailingBodyIsRolledBackAndItsErrorReturnedUnchanged) {
  const std::vector<DatabaseError> errors = {
      postgres_error(DatabaseError::TransactionAborted{"x"}),
      backend_error("own refusal"),
      postgres_error(DatabaseError::Store{StoreError::CursorOutOfRange(3, 1)}),
  };
  for (const DatabaseError& error : errors) {
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      if (auto w = write_marker(uow, "rolled back"); !w) return w;
      return std::unexpected(error);
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(pg_testing::same_error(done.error(), error));
    EXPECT_EQ(markers("rolled back"), 0);
  }
  EXPECT_EQ(store().pool().idle_count(), 1u);
}

TEST_F(PostgresStoreTest, AFailedRollbackReportsBothTexts) {
  const std::vector<std::pair<DatabaseError, std::string>> cases = {
      {postgres_error(DatabaseError::TransactionAborted{"x"}),
       "PostgreSQL operation failed: transaction aborted: x; rollback failed: "},
      // A Backend error keeps its prefix inside the rollback text.
      {backend_error("boom"), "PostgreSQL operation failed: PostgreSQL operation failed: boom; rollback failed: "},
  };
  for (const auto& [error, prefix] : cases) {
    auto done = store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
      if (auto w = write_marker(uow, "lost"); !w) return w;
      kill_backend(uow.tx());
      return std::unexpected(error);
    });
    ASSERT_FALSE(done.has_value());
    ASSERT_NE(done.error().get<DatabaseError::Engine>(), nullptr);
    const std::string text = done.error().display();
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_GT(text.size(), prefix.size()) << text;
    EXPECT_EQ(markers("lost"), 0);
    EXPECT_EQ(store().pool().open_count(), 0u);  // the broken connection was closed
  }
}

TEST_F(PostgresStoreTest, AFailedCommitDropsTheValue) {
  // The body swallows a failed statement: COMMIT is answered by ROLLBACK.
  auto failed_earlier = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<int> {
    if (auto w = write_marker(uow, "earlier"); !w) return std::unexpected(std::move(w.error()));
    (void)uow.tx().query("SELECT * FROM no_such_table");
    return 1;
  });
  ASSERT_FALSE(failed_earlier.has_value());
  EXPECT_EQ(failed_earlier.error().display(),
            "PostgreSQL operation failed: commit rolled back: the transaction had failed earlier");
  EXPECT_EQ(markers("earlier"), 0);
  EXPECT_EQ(store().pool().idle_count(), 1u);

  // The connection is lost before COMMIT.
  auto lost = store().transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<int> {
    if (auto w = write_marker(uow, "lost"); !w) return std::unexpected(std::move(w.error()));
    kill_backend(uow.tx());
    return 1;
  });
  ASSERT_FALSE(lost.has_value());
  ASSERT_NE(lost.error().get<DatabaseError::Engine>(), nullptr);
  EXPECT_EQ(markers("lost"), 0);
}

TEST_F(PostgresStoreTest, AnExceptionLeavingTheBodyRollsBack) {
  EXPECT_THROW(
      {
        (void)store().run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
          if (auto w = write_marker(uow, "thrown"); !w) return w;
          throw std::runtime_error("body failed");
        });
      },
      std::runtime_error);
  EXPECT_EQ(markers("thrown"), 0);
  EXPECT_EQ(store().pool().idle_count(), 1u);  // rolled back, so kept
  auto next = store().run(store_op::NextGlobalSeq{});
  ASSERT_TRUE(next.has_value()) << next.error().display();
}

TEST_F(PostgresStoreTest, ReadsRunOutsideATransaction) {
  auto done = store().run_read([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    // In autocommit each statement is its own transaction: a write is
    // visible to others at once.
    if (auto w = write_marker(uow, "autocommit"); !w) return w;
    EXPECT_EQ(markers("autocommit"), 1);
    EXPECT_TRUE(uow.tx().idle());
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().display();
}

TEST_F(PostgresStoreTest, SharedOperationsThroughTheStoreHandle) {
  EXPECT_EQ(store().run(store_op::CurrentGlobalSeq{}), 0);
  EXPECT_EQ(store().run(store_op::NextGlobalSeq{}), 1);
  EXPECT_EQ(store().run(store_op::NextGlobalSeq{}), 2);
  EXPECT_EQ(store().run(store_op::CurrentGlobalSeq{}), 2);
  EXPECT_EQ(store().run(store_op::AllocEventSeq{.namespace_name = "default"}), 1);
  EXPECT_EQ(store().run(store_op::AllocEventSeq{.namespace_name = "n\xc3\xa9 '\""}), 1);
  EXPECT_EQ(store().run(store_op::AllocEventSeq{.namespace_name = "default"}), 2);
  auto empty = store().run(store_op::AllocEventSeq{.namespace_name = ""});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(pg_testing::same_error(empty.error(), postgres_error(DatabaseError::EmptyNamespace{})));

  // Through the backend-neutral interface, in one transaction.
  DatabaseStore& neutral = store();
  auto pair = neutral.transaction([](UnitOfWork& uow) -> DatabaseResult<std::int64_t> {
    auto a = uow.run(store_op::NextGlobalSeq{});
    if (!a) return a;
    auto b = uow.run(store_op::CurrentGlobalSeq{});  // sees the uncommitted draw
    if (!b) return b;
    return *a * 10 + *b;
  });
  EXPECT_EQ(pair, 33);
}

TEST_F(PostgresStoreTest, ConcurrentTransactionsShareThePool) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kDraws; ++i) {
        if (!store().run(store_op::NextGlobalSeq{})) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store().run(store_op::CurrentGlobalSeq{}), kThreads * kDraws);
  EXPECT_LE(store().pool().open_count(), store().pool().max_size());
}

}  // namespace postgres_store_test
}  // namespace marnivole
