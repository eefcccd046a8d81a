/*
 * Exercises the pool against a live PostgreSQL server, telling connections apart by the process id
 * of their server session. Connections are returned by ending the life of their handle, and the
 * counters and ids then show whether each was kept, replaced, passed to a waiter or moved to the
 * process-wide cache. Each fixture test has a DSN of its own, because the cache outlives the
 * single test and would otherwise carry connections from one to the next.
 */
#include "store-postgres/core/pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace pg_pool_test {

using pg_testing::scalar;

class PgPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = pg_testing::test_dsn();
    ASSERT_FALSE(base.empty());
    // A DSN of this test alone, so that the process-wide cache is its own.
    dsn_ = base + " application_name=pool_" + pg_testing::random_hex(8);
    // Connects with the plain base DSN and outside any pool, so it can end a pool's session from
    // elsewhere without changing the counts under test.
    admin_ = pg_testing::connect(base);
    ASSERT_NE(admin_, nullptr);
  }

  // An equal id on two checkouts means the same connection was reused; a different one means it
  // was replaced.
  static int pid_of(const PooledConnection& connection) { return connection->backend_pid(); }

  void wait_until(const std::function<bool()>& done) {
    // Polls up to 2000 times at 5 ms, about 10 seconds, so a hand-over that does not happen fails
    // the test instead of hanging it here.
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done());
  }

  std::string dsn_;
  std::unique_ptr<PgConnection> admin_;
};

TEST_F(PgPoolTest, OpensLazilyAndHandsIdleConnectionsOutFirstInFirstOut) {
  PgPool pool(dsn_, 2);
  EXPECT_EQ(pool.open_count(), 0u);
  auto a = pool.checkout();
  auto b = pool.checkout();
  ASSERT_TRUE(a && b);
  const int pid_a = pid_of(*a);
  const int pid_b = pid_of(*b);
  EXPECT_NE(pid_a, pid_b);
  EXPECT_EQ(pool.open_count(), 2u);
  // Assigning an error destroys the PooledConnection inside, which returns it. The idle queue is
  // then b, a, so the next checkouts must give b and then a; last in, first out would give a
  // first.
  b = std::unexpected(backend_error("returned"));  // b back first
  a = std::unexpected(backend_error("returned"));
  EXPECT_EQ(pool.idle_count(), 2u);
  auto first = pool.checkout();
  auto second = pool.checkout();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(pid_of(*first), pid_b);
  EXPECT_EQ(pid_of(*second), pid_a);
}

TEST_F(PgPoolTest, AFullPoolMakesCheckoutsWaitInArrivalOrder) {
  PgPool pool(dsn_, 2);
  std::optional<PooledConnection> held_a;
  std::optional<PooledConnection> held_b;
  {
    auto a = pool.checkout();
    auto b = pool.checkout();
    ASSERT_TRUE(a && b);
    // Moved into optionals so that each connection can be returned by reset() at a chosen moment.
    held_a.emplace(std::move(*a));
    held_b.emplace(std::move(*b));
  }
  const int pid_a = pid_of(*held_a);
  const int pid_b = pid_of(*held_b);
  std::atomic<int> first_pid{0};
  std::atomic<int> second_pid{0};
  std::thread first([&] {
    auto c = pool.checkout();
    // A failed checkout stores -1, not 0, so the loops waiting for a nonzero value end in that
    // case too.
    first_pid = c ? pid_of(*c) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // keeps its connection until the second waiter has been served
    while (second_pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The second thread starts only once the first is queued; without this the arrival order would
  // be left to the scheduler.
  wait_until([&] { return pool.waiting_count() == 1; });
  std::thread second([&] {
    auto c = pool.checkout();
    second_pid = c ? pid_of(*c) : -1;
  });
  wait_until([&] { return pool.waiting_count() == 2; });
  EXPECT_EQ(first_pid, 0);
  EXPECT_EQ(pool.open_count(), 2u);  // no third connection

  held_b.reset();
  wait_until([&] { return first_pid != 0; });
  EXPECT_EQ(first_pid, pid_b);
  // Still 0 because the first thread holds on to b until second_pid is set, so only the return of
  // a can serve the second.
  EXPECT_EQ(second_pid, 0);
  held_a.reset();
  wait_until([&] { return second_pid != 0; });
  EXPECT_EQ(second_pid, pid_a);
  first.join();
  second.join();
  EXPECT_EQ(pool.open_count(), 2u);
}

TEST_F(PgPoolTest, AConnectionKilledWhileIdleIsNotHandedOut) {
  PgPool pool(dsn_, 2);
  int killed = 0;
  {
    auto c = pool.checkout();
    ASSERT_TRUE(c.has_value());
    killed = pid_of(*c);
  }
  // The pool is not told: its idle connection still counts as open until the next checkout tests
  // it.
  pg_testing::terminate_backend(*admin_, killed);
  auto c = pool.checkout();
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(pid_of(*c), killed);
  EXPECT_EQ(scalar(**c, "SELECT 7::bigint"), 7);
  // The dead connection's place was reused for its replacement, so the count stays at 1 and does
  // not rise to 2.
  EXPECT_EQ(pool.open_count(), 1u);
}

TEST_F(PgPoolTest, AConnectionLeftInATransactionIsClosedNotReused) {
  PgPool pool(dsn_, 2);
  int pid = 0;
  {
    auto c = pool.checkout();
    ASSERT_TRUE(c.has_value());
    pid = pid_of(*c);
    // The transaction is left open on purpose; the handle's destructor then finds the connection
    // not worth keeping, closes it and lowers the count to 0.
    ASSERT_TRUE((*c)->begin().has_value());
  }
  EXPECT_EQ(pool.open_count(), 0u);
  auto c = pool.checkout();
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(pid_of(*c), pid);
}

// libpq keeps buffers as large as the largest message a connection moved:
// one that sent or received a message of 1 MiB or more is closed when it
// comes back, not kept idle (nor in the process-wide cache); below that it
// is kept.
TEST_F(PgPoolTest, AConnectionThatMovedALargeMessageIsClosedNotKept) {
  const struct {
    const char* name;
    std::size_t bytes;
    bool received;  // a row of that size, else a parameter
    bool kept;
  } cases[] = {
      {"small parameter", 1000, false, true},
      {"parameter just under the bound", PgConnection::kKeptMessageBytes - 64, false, true},
      {"large parameter", PgConnection::kKeptMessageBytes, false, false},
      {"large row", PgConnection::kKeptMessageBytes, true, false},
  };
  for (const auto& c : cases) {
    // The random addition changes the DSN text, which is the cache's key, so a connection kept by
    // one case is not taken by the next.
    PgPool pool(dsn_ + " fallback_application_name=" + pg_testing::random_hex(4), 2);
    {
      auto connection = pool.checkout();
      ASSERT_TRUE(connection.has_value());
      const std::string text(c.bytes, 'x');
      auto rows = c.received ? (*connection)->query("SELECT repeat('x', $1::int)", {PgParam::int8(static_cast<std::int64_t>(c.bytes))})
                             : (*connection)->query("SELECT length($1)", {PgParam::text(text)});
      ASSERT_TRUE(rows.has_value()) << c.name;
    }
    // A connection that is closed must leave both counts at 0; one missing only from the idle
    // queue would still show as open.
    EXPECT_EQ(pool.idle_count(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(pool.open_count(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST_F(PgPoolTest, AnUnreachableServerFailsEachCheckoutAndFreesItsSlot) {
  // With a single place, a slot lost by the first failure would leave the second attempt waiting
  // forever.
  PgPool pool("host=127.0.0.1 port=1 user=u password=hunter22 connect_timeout=5", 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = pool.checkout();
    ASSERT_FALSE(c.has_value());
    const std::string text = c.error().display();
    EXPECT_TRUE(text.starts_with("PostgreSQL operation failed: could not open a connection: ")) << text;
    EXPECT_EQ(text.find("hunter22"), std::string::npos);
    EXPECT_EQ(pool.open_count(), 0u);
  }
}

TEST_F(PgPoolTest, IdleConnectionsOutliveThePoolInTheProcessCache) {
  int pid = 0;
  {
    PgPool pool(dsn_, 2);
    auto c = pool.checkout();
    ASSERT_TRUE(c.has_value());
    pid = pid_of(*c);
    // Only the last pool in this chain of moves still owns the state, so its destruction alone
    // closes the pool while c is out.
    PgPool moved = std::move(pool);
    // A connection still out when its pool goes comes back to the cache.
    { PgPool gone = std::move(moved); }
    // Nothing is cached yet: c is still checked out and reaches the cache only when it is
    // destroyed at the end of this block.
    EXPECT_EQ(cached_idle_connections(dsn_), 0u);
  }
  EXPECT_EQ(cached_idle_connections(dsn_), 1u);
  PgPool next(dsn_, 2);
  auto c = next.checkout();
  ASSERT_TRUE(c.has_value());
  // The new pool had no idle connection but found the cached one for the same DSN text, which
  // leaves the cache empty again.
  EXPECT_EQ(pid_of(*c), pid);
  EXPECT_EQ(cached_idle_connections(dsn_), 0u);
}

TEST_F(PgPoolTest, AForkedChildNeverUsesTheParentsConnections) {
  int parent_pid = 0;
  {
    PgPool pool(dsn_, 2);
    auto c = pool.checkout();
    ASSERT_TRUE(c.has_value());
    parent_pid = pid_of(*c);
  }
  ASSERT_EQ(cached_idle_connections(dsn_), 1u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each exit code names the step that failed: 1 an inherited cache entry, 2 no connection or
    // the parent's, 3 a failed query. _exit ends the child without running the parent's exit
    // handlers or the remaining tests.
    if (cached_idle_connections(dsn_) != 0) _exit(1);
    PgPool pool(dsn_, 2);
    auto c = pool.checkout();
    if (!c || (*c)->backend_pid() == parent_pid) _exit(2);
    auto rows = (*c)->query_one("SELECT 1");
    _exit(rows ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent's connection is untouched by the child's exit.
  PgPool pool(dsn_, 2);
  // Taken after the child has ended: the same id and a working query show that the child did not
  // close the parent's session.
  auto c = pool.checkout();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(pid_of(*c), parent_pid);
  EXPECT_EQ(scalar(**c, "SELECT 1::bigint"), 1);
}

TEST(PgPoolSize, TwiceTheOnlineProcessors) {
  EXPECT_GE(default_pool_size(), 2u);
  // Twice a whole number of processors is even, whatever the machine, so the test needs no
  // knowledge of the actual count.
  EXPECT_EQ(default_pool_size() % 2, 0u);
}

}  // namespace pg_pool_test
}  // namespace marnivole
