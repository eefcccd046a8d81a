// The session registry of the PostgreSQL bridge against the live test
// server: the worker threads, their hand-offs and their ends (also under the
// sanitizers).
#include "python/bridge/postgres_sessions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "python/bridge/postgres_store_json.h"
#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace postgres_sessions_test {

// Each test starts sessions against the live server and compares refusals by their exact text.
class PostgresSessionsTest : public pg_testing::PgStoreTest {
 protected:
  // Takes the bridge's own road from text to typed operation, parse_json and then
  // read_postgres_store_operation, so the tests send what a request would carry.
  PostgresStoreOperation operation(std::string_view text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value.has_value());
    auto op = read_postgres_store_operation(std::move(*value));
    EXPECT_TRUE(op.has_value()) << op.error().to_string();
    return std::move(*op);
  }
  // Gives the bare reason of a TransactionAborted. Another kind of error gives its display text,
  // so a failed comparison shows what really came back.
  std::string reason(const DatabaseError& error) {
    const auto* aborted = error.get<DatabaseError::TransactionAborted>();
    return aborted != nullptr ? aborted->reason : error.display();
  }
  // Reads outside the session's connection, so it sees only committed values.
  std::int64_t global_seq() { return pg_testing::scalar(admin(), "SELECT value FROM " + table("global_seq")); }

  // A registry of the test's own instead of process(), so ids such as "x" cannot meet entries of
  // other tests.
  PostgresSessions sessions;
};

TEST_F(PostgresSessionsTest, OperationsRunInOrderAndCommitOrRollBack) {
  ASSERT_TRUE(sessions.begin("a", dsn_, schema_).has_value());
  // A request without an id is refused while "a" holds the pair.
  EXPECT_EQ(reason(sessions.check_store_owner(dsn_, schema_).error()),
            "PostgreSQL operation does not own the active transaction");
  EXPECT_EQ(sessions.run("a", operation(R"({"kind":"next_global_seq"})")), "1");
  EXPECT_EQ(sessions.run("a", operation(R"({"kind":"next_global_seq"})")), "2");
  // The session has drawn 1 and 2, but its transaction is still open, so a reader outside sees 0
  // until the commit makes it 2.
  EXPECT_EQ(global_seq(), 0);
  ASSERT_TRUE(sessions.finish("a", true).has_value());
  EXPECT_EQ(global_seq(), 2);
  EXPECT_TRUE(sessions.check_store_owner(dsn_, schema_).has_value());

  ASSERT_TRUE(sessions.begin("a", dsn_, schema_).has_value());
  // The draw continues from the committed 2 and answers 3; the rollback then leaves 2 stored.
  EXPECT_EQ(sessions.run("a", operation(R"({"kind":"next_global_seq"})")), "3");
  ASSERT_TRUE(sessions.finish("a", false).has_value());
  EXPECT_EQ(global_seq(), 2);
  // The first finish removed the entry, so the id is unknown by now.
  EXPECT_EQ(reason(sessions.finish("a", false).error()), "PostgreSQL transaction_id is stale");
}

TEST_F(PostgresSessionsTest, ThreadsShareOneSession) {
  ASSERT_TRUE(sessions.begin("shared", dsn_, schema_).has_value());
  std::vector<std::thread> threads;
  // Atomic because four threads add to it at once.
  std::atomic<int> answered = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (sessions.run("shared", operation(R"({"kind":"next_global_seq"})"))) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads with 10 draws each; a single refused or dropped call would leave the count below 40.
  EXPECT_EQ(answered, 40);
  ASSERT_TRUE(sessions.finish("shared", true).has_value());
  EXPECT_EQ(global_seq(), 40);
}

TEST_F(PostgresSessionsTest, AWorkerThatThrowsIsOrphanedThenFreed) {
  ASSERT_TRUE(sessions.begin("f", dsn_, schema_).has_value());
  ASSERT_TRUE(sessions.run("f", operation(R"({"kind":"set_user_seq","user_id":"u","value":3})")).has_value());
  ::setenv("MARNIVOLE_TEST_PG_SESSION_FAULT_KIND", "next_global_seq", 1);
  auto dropped = sessions.run("f", operation(R"({"kind":"next_global_seq"})"));
  ::unsetenv("MARNIVOLE_TEST_PG_SESSION_FAULT_KIND");
  // Checked only after the variable is unset, because a failing ASSERT returns at once and would
  // leave the fault switched on for later tests.
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(reason(dropped.error()), "PostgreSQL transaction worker dropped its response");
  EXPECT_EQ(reason(sessions.run("f", operation(R"({"kind":"current_global_seq"})")).error()),
            "PostgreSQL transaction worker is unavailable");
  EXPECT_FALSE(sessions.check_store_owner(dsn_, schema_).has_value());  // still held
  // Even a commit fails here, yet this call is what removes the orphaned entry.
  EXPECT_EQ(reason(sessions.finish("f", true).error()), "PostgreSQL transaction worker is unavailable");
  // The entry is gone: the id and the store are free again.
  EXPECT_TRUE(sessions.check_store_owner(dsn_, schema_).has_value());
  ASSERT_TRUE(sessions.begin("f", dsn_, schema_).has_value());
  ASSERT_TRUE(sessions.finish("f", true).has_value());
  // The value 3 set before the fault went with the worker's rollback, and the second session wrote
  // nothing, so no row remains.
  EXPECT_EQ(pg_testing::scalar(admin(), "SELECT count(*) FROM " + table("user_seq")), 0);
}

TEST_F(PostgresSessionsTest, BeginFailuresLeaveTheRegistryUsable) {
  auto bad = sessions.begin("x", dsn_, "1bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), R"(invalid PostgreSQL schema identifier "1bad")");
  // Reuses "x" after the refused schema: a failed begin registers nothing, so the id stays free.
  auto closed = sessions.begin("x", "host=127.0.0.1 port=1 connect_timeout=5", "s");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().display().starts_with("PostgreSQL operation failed: ")) << closed.error().display();
  ASSERT_TRUE(sessions.begin("x", dsn_, schema_).has_value());
  // Same id with another schema, so only the id can be the ground for refusal; the next check
  // turns this round with a new id on the held pair.
  EXPECT_EQ(reason(sessions.begin("x", dsn_, schema_ + "_other").error()), "PostgreSQL transaction_id is already active");
  EXPECT_EQ(reason(sessions.begin("y", dsn_, schema_).error()),
            "PostgreSQL external transaction is already active for this store");
  ASSERT_TRUE(sessions.finish("x", false).has_value());
}

}  // namespace postgres_sessions_test
}  // namespace marnivole
