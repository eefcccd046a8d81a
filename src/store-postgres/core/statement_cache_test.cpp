// Prepared statements per connection, against the test server: what the
// server holds (pg_prepared_statements of the same session) is the evidence.
#include "store-postgres/core/statement_cache.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <string>

#include "store-postgres/core/pool.h"
#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace pg_statement_cache_test {

using pg_testing::must;
using pg_testing::scalar;

// The server's count of this session's prepared statements with this text.
std::int64_t prepared_with_text(PgConnection& conn, const std::string& sql) {
  return scalar(conn, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {PgParam::text(sql)});
}

// The server's count of this session's prepared statements.
std::int64_t prepared_on_server(PgConnection& conn) {
  return scalar(conn, "SELECT count(*) FROM pg_prepared_statements");
}

// Executions of the prepared statement with this text (plans used).
std::int64_t executions(PgConnection& conn, const std::string& sql) {
  return scalar(conn,
                "SELECT COALESCE(sum(generic_plans + custom_plans), 0)::int8 FROM pg_prepared_statements "
                "WHERE statement = $1",
                {PgParam::text(sql)});
}

// Sends sql past PgConnection, as code holding the raw handle would.
void raw(PgConnection& conn, const char* sql) {
  PGresult* result = PQexec(conn.native(), sql);
  EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(result);
  PQclear(result);
}

std::int64_t add_one(PgConnection& conn, const std::string& sql, std::int64_t value) {
  return scalar(conn, sql, {PgParam::int8(value)});
}

TEST(PgStatementCacheKeys, TextAndParameterTypesMakeTheKey) {
  const unsigned int8[] = {pg_type::kInt8};
  const unsigned text[] = {pg_type::kText};
  EXPECT_EQ(PgStatementCache::key_of("SELECT $1", int8), PgStatementCache::key_of("SELECT $1", int8));
  EXPECT_NE(PgStatementCache::key_of("SELECT $1", int8), PgStatementCache::key_of("SELECT $1", text));
  EXPECT_NE(PgStatementCache::key_of("SELECT $1", int8), PgStatementCache::key_of("SELECT $1 ", int8));
  EXPECT_NE(PgStatementCache::key_of("SELECT 1", {}), PgStatementCache::key_of("SELECT 1", int8));
}

TEST(PgStatementCacheLru, EvictsTheLeastRecentlyUsedAndQueuesItsClose) {
  PgStatementCache cache(2);
  cache.add("a", cache.next_name());
  cache.add("b", cache.next_name());
  ASSERT_NE(cache.find("a"), nullptr);  // a is now the most recent
  cache.add("c", cache.next_name());
  EXPECT_EQ(cache.find("b"), nullptr);
  ASSERT_NE(cache.find("a"), nullptr);
  EXPECT_EQ(*cache.find("a"), "mv_1");
  EXPECT_EQ(*cache.find("c"), "mv_3");
  EXPECT_EQ(cache.closing(), std::vector<std::string>{"mv_2"});
  cache.forget("a");
  EXPECT_EQ(cache.closing(), (std::vector<std::string>{"mv_2", "mv_1"}));
  EXPECT_EQ(cache.size(), 1u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.closing().empty());
  EXPECT_EQ(cache.next_name(), "mv_4");  // names are never reused
}

class PgPreparedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.connected());
    must(schema_.admin(), "CREATE SCHEMA \"" + schema_.name() + "\"");
    must(schema_.admin(), "CREATE TABLE " + schema_.table("t") + " (a BIGINT)");
    must(schema_.admin(), "INSERT INTO " + schema_.table("t") + " VALUES (1)");
  }
  std::unique_ptr<PgConnection> open(std::size_t capacity = PgStatementCache::kDefaultCapacity) {
    auto conn = PgConnection::open(schema_.dsn(), {}, capacity);
    EXPECT_TRUE(conn.has_value());
    return conn ? std::move(*conn) : nullptr;
  }
  pg_testing::TestSchema schema_;
};

const std::string kAddOne = "SELECT $1::int8 + 1";

TEST_F(PgPreparedTest, AStatementIsPreparedOnceAndReusedOnEveryPath) {
  auto conn = open();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(add_one(*conn, kAddOne, i), i + 1);
  // In explicit transactions and in one-round-trip transactions, too.
  ASSERT_TRUE(conn->begin());
  EXPECT_EQ(add_one(*conn, kAddOne, 41), 42);
  ASSERT_TRUE(conn->commit());
  for (int i = 0; i < 3; ++i) {
    conn->begin_one_statement();
    auto rows = conn->query(kAddOne, {PgParam::int8(i)});
    ASSERT_TRUE(conn->end_one_statement());
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    EXPECT_EQ(rows->row(0).int8(0), i + 1);
  }
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(prepared_with_text(*conn, kAddOne), 1);
  EXPECT_EQ(executions(*conn, kAddOne), 14);
  // A first execution in a one-round-trip transaction prepares as well.
  const std::string fresh = "SELECT $1::int8 + 2";
  conn->begin_one_statement();
  auto rows = conn->query(fresh, {PgParam::int8(1)});
  ASSERT_TRUE(conn->end_one_statement());
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows->row(0).int8(0), 3);
  EXPECT_EQ(prepared_with_text(*conn, fresh), 1);
}

TEST_F(PgPreparedTest, TheCacheIsBoundedAndClosesWhatItEvicts) {
  auto conn = open(3);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(add_one(*conn, "SELECT $1::int8 + " + std::to_string(i), 1), 1 + i);
  EXPECT_EQ(conn->cached_statements(), 3u);
  // The count's own statement is the third; the evicted ones are closed.
  EXPECT_EQ(prepared_on_server(*conn), 3);
  // An evicted statement runs again: prepared anew.
  EXPECT_EQ(add_one(*conn, "SELECT $1::int8 + 0", 5), 5);
  EXPECT_EQ(prepared_with_text(*conn, "SELECT $1::int8 + 0"), 1);
  EXPECT_EQ(prepared_on_server(*conn), 3);
  EXPECT_EQ(conn->cached_statements(), 3u);
}

TEST_F(PgPreparedTest, StatementsTheServerForgotArePreparedAgainWithoutAnError) {
  auto conn = open();
  // Each case runs kAddOne once to cache it, lets the server forget it,
  // then runs it on the given path: the answer comes, never an error.
  struct Case {
    const char* name;
    const char* forget;  // sent past the class (the cache cannot see it)
    int path;            // 0 autocommit, 1 one round trip, 2 first statement of a transaction
  };
  const Case cases[] = {
      {"DEALLOCATE ALL, autocommit", "DEALLOCATE ALL", 0},
      {"DISCARD ALL, autocommit", "DISCARD ALL", 0},
      {"DEALLOCATE ALL, one round trip", "DEALLOCATE ALL", 1},
      {"DISCARD ALL, one round trip", "DISCARD ALL", 1},
      {"DEALLOCATE ALL, transaction", "DEALLOCATE ALL", 2},
      {"DISCARD ALL, transaction", "DISCARD ALL", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_one(*conn, kAddOne, 1), 2);
    raw(*conn, c.forget);
    DatabaseResult<PgRows> rows;
    if (c.path == 0) {
      rows = conn->query(kAddOne, {PgParam::int8(7)});
    } else if (c.path == 1) {
      conn->begin_one_statement();
      rows = conn->query(kAddOne, {PgParam::int8(7)});
      EXPECT_TRUE(conn->end_one_statement());
    } else {
      ASSERT_TRUE(conn->begin());
      rows = conn->query(kAddOne, {PgParam::int8(7)});
      EXPECT_EQ(add_one(*conn, kAddOne, 8), 9);
      EXPECT_TRUE(conn->commit());
    }
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    EXPECT_EQ(rows->row(0).int8(0), 8);
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(add_one(*conn, kAddOne, 2), 3);
    EXPECT_EQ(prepared_with_text(*conn, kAddOne), 1);
  }
}

TEST_F(PgPreparedTest, DeallocateAndDdlThroughTheConnectionDropTheCache) {
  auto conn = open();
  const std::string commands[] = {
      "DEALLOCATE ALL",
      "DISCARD ALL",
      "ALTER TABLE " + schema_.table("t") + " ADD COLUMN IF NOT EXISTS b TEXT",
      "CREATE TABLE IF NOT EXISTS " + schema_.table("u") + " (x INT)",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(add_one(*conn, kAddOne, 1), 2);
    EXPECT_GT(conn->cached_statements(), 0u);
    ASSERT_TRUE(conn->execute(command).has_value());
    EXPECT_EQ(conn->cached_statements(), 0u);
    EXPECT_EQ(add_one(*conn, kAddOne, 1), 2);
    // What the server still held was closed: kAddOne and the count remain.
    EXPECT_EQ(prepared_on_server(*conn), 2);
  }
  // A batch (the schema's way) drops it, too.
  EXPECT_EQ(add_one(*conn, kAddOne, 1), 2);
  ASSERT_TRUE(conn->batch("CREATE TABLE IF NOT EXISTS " + schema_.table("v") + " (x INT)").has_value());
  EXPECT_EQ(conn->cached_statements(), 0u);
  EXPECT_EQ(add_one(*conn, kAddOne, 1), 2);
  EXPECT_EQ(prepared_on_server(*conn), 2);
}

TEST_F(PgPreparedTest, DdlElsewhereThatChangesTheResultTypeIsNoError) {
  auto conn = open();
  const std::string select_all = "SELECT * FROM " + schema_.table("t") + " WHERE a = $1";
  const std::string table = schema_.table("t");
  const std::string changes[] = {
      "ALTER TABLE " + table + " ADD COLUMN b TEXT",
      "ALTER TABLE " + table + " ADD COLUMN c BIGINT",
      "ALTER TABLE " + table + " DROP COLUMN b",
  };
  int expected_columns = 1;
  int path = 0;
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    auto before = conn->query(select_all, {PgParam::int8(1)});
    ASSERT_TRUE(before.has_value()) << before.error().display();
    EXPECT_EQ(before->columns(), expected_columns);
    must(schema_.admin(), change);  // another session
    expected_columns += change.find(" DROP ") == std::string::npos ? 1 : -1;
    DatabaseResult<PgRows> after;
    if (path == 0) {
      after = conn->query(select_all, {PgParam::int8(1)});
    } else if (path == 1) {
      conn->begin_one_statement();
      after = conn->query(select_all, {PgParam::int8(1)});
      EXPECT_TRUE(conn->end_one_statement());
    } else {
      ASSERT_TRUE(conn->begin());
      after = conn->query(select_all, {PgParam::int8(1)});
      EXPECT_TRUE(conn->commit());
    }
    ++path;
    ASSERT_TRUE(after.has_value()) << after.error().display();
    EXPECT_EQ(after->columns(), expected_columns);
    EXPECT_EQ(after->size(), 1);
    EXPECT_FALSE(conn->in_transaction());
  }
}

TEST_F(PgPreparedTest, ALaterStatementOfATransactionReportsAForgottenStatementOnce) {
  // The one case that cannot run again: the transaction had done work.
  auto conn = open();
  EXPECT_EQ(add_one(*conn, kAddOne, 1), 2);
  ASSERT_TRUE(conn->begin());
  EXPECT_EQ(scalar(*conn, "SELECT 5::int8"), 5);
  raw(*conn, "DEALLOCATE ALL");
  auto rows = conn->query(kAddOne, {PgParam::int8(1)});
  ASSERT_FALSE(rows.has_value());
  ASSERT_TRUE(conn->rollback());
  EXPECT_EQ(add_one(*conn, kAddOne, 1), 2);
}

// Statements held for the next one (PgConnection::defer) share the cache.
class PgPreparedDeferredTest : public PgPreparedTest {
 protected:
  void SetUp() override {
    PgPreparedTest::SetUp();
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    insert_ = "INSERT INTO " + schema_.table("t") + " VALUES ($1::int8)";
  }
  // One transaction: the deferred statement goes out with the next one
  // (kAddOne) or, when `with_next` is false, with the COMMIT.
  DatabaseResult<void> deferred_in_transaction(const std::string& sql, std::int64_t value, bool with_next) {
    if (auto begun = conn_->begin(); !begun) return std::unexpected(backend(begun.error()));
    if (auto held = conn_->deferred(sql, {PgParam::int8(value)}); !held) return held;
    if (with_next) {
      auto rows = conn_->query(kAddOne, {PgParam::int8(value)});
      if (!rows) {
        EXPECT_TRUE(conn_->rollback());
        return std::unexpected(rows.error());
      }
      EXPECT_EQ(rows->row(0).int8(0), value + 1);
    }
    if (auto committed = conn_->commit(); !committed) return std::unexpected(backend(committed.error()));
    return {};
  }
  std::int64_t rows_in_t() { return scalar(*conn_, "SELECT count(*) FROM " + schema_.table("t")); }
  std::unique_ptr<PgConnection> conn_;
  std::string insert_;
};

TEST_F(PgPreparedDeferredTest, ADeferredStatementIsPreparedOnceAndReusedAcrossTransactions) {
  // Twice in its first pipeline: one prepare.
  ASSERT_TRUE(conn_->begin());
  ASSERT_TRUE(conn_->deferred(insert_, {PgParam::int8(10)}));
  ASSERT_TRUE(conn_->deferred(insert_, {PgParam::int8(11)}));
  EXPECT_EQ(add_one(*conn_, kAddOne, 1), 2);
  ASSERT_TRUE(conn_->commit());
  for (int i = 0; i < 4; ++i) {
    auto done = deferred_in_transaction(insert_, i, /*with_next=*/i % 2 == 0);
    ASSERT_TRUE(done.has_value()) << i << ": " << done.error().display();
  }
  EXPECT_EQ(prepared_with_text(*conn_, insert_), 1);
  EXPECT_EQ(executions(*conn_, insert_), 6);
  EXPECT_EQ(rows_in_t(), 1 + 6);
}

TEST_F(PgPreparedDeferredTest, ADeferredStatementThatWentStaleRunsAgainWithoutAnError) {
  const std::string select_all = "SELECT * FROM " + schema_.table("t") + " WHERE a = $1";
  struct Case {
    const char* name;
    std::string change;
    int where;  // 0 sent past the class, 1 a batch through the connection, 2 another session
    bool returns_rows;  // the deferred statement is select_all (its result type changes)
  };
  const Case cases[] = {
      {"DEALLOCATE ALL past the class", "DEALLOCATE ALL", 0, false},
      {"DISCARD ALL past the class", "DISCARD ALL", 0, false},
      {"DDL through the connection", "ALTER TABLE " + schema_.table("t") + " ADD COLUMN IF NOT EXISTS b TEXT", 1,
       false},
      {"DDL elsewhere changing the result type", "ALTER TABLE " + schema_.table("t") + " ADD COLUMN c", 2, true},
  };
  std::int64_t rows = rows_in_t();
  for (const Case& c : cases) {
    for (bool with_next : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_next ? ", with the next statement" : ", with the commit"));
      const std::string& sql = c.returns_rows ? select_all : insert_;
      const int inserts = c.returns_rows ? 0 : 1;
      ASSERT_TRUE(deferred_in_transaction(sql, 1, with_next).has_value());
      ASSERT_EQ(prepared_with_text(*conn_, sql), 1);
      if (c.where == 0) {
        raw(*conn_, c.change.c_str());
      } else if (c.where == 1) {
        ASSERT_TRUE(conn_->batch(c.change).has_value());
      } else {
        must(schema_.admin(), c.change + (with_next ? "1" : "2") + " TEXT");
      }
      auto again = deferred_in_transaction(sql, 1, with_next);
      ASSERT_TRUE(again.has_value()) << again.error().display();
      auto after = deferred_in_transaction(sql, 1, with_next);
      ASSERT_TRUE(after.has_value()) << after.error().display();
      // Prepared again, once; each insert ran once.
      EXPECT_EQ(prepared_with_text(*conn_, sql), 1);
      rows += 3 * inserts;
      EXPECT_EQ(rows_in_t(), rows);
      EXPECT_TRUE(conn_->idle());
    }
  }
}

TEST_F(PgPreparedDeferredTest, ADeferredFailureIsReportedAsIfSentAtOnce) {
  const std::string divide = "SELECT 10 / $1::int8";
  const std::string nowhere = "INSERT INTO " + schema_.table("nowhere") + " VALUES ($1::int8)";
  struct Case {
    const std::string* sql;
    const char* sqlstate;
  };
  const Case cases[] = {{&divide, "22012"}, {&nowhere, "42P01"}};
  for (const Case& c : cases) {
    for (bool with_next : {true, false}) {
      SCOPED_TRACE(*c.sql + (with_next ? ", with the next statement" : ", with the commit"));
      auto at_once = conn_->query(*c.sql, {PgParam::int8(0)});
      ASSERT_FALSE(at_once.has_value());
      auto deferred = deferred_in_transaction(*c.sql, 0, with_next);
      ASSERT_FALSE(deferred.has_value());
      EXPECT_TRUE(pg_testing::same_error(deferred.error(), at_once.error()));
      EXPECT_TRUE(conn_->idle());
    }
  }
  // A statement that failed when it ran is prepared all the same (once); one
  // that could not be prepared is not.
  EXPECT_EQ(prepared_with_text(*conn_, divide), 1);
  EXPECT_EQ(prepared_with_text(*conn_, nowhere), 0);
  ASSERT_TRUE(deferred_in_transaction(divide, 2, true).has_value());
  EXPECT_EQ(prepared_with_text(*conn_, divide), 1);

  // Forgotten under a transaction that has already done work: reported once,
  // rolled back; the next transaction prepares afresh.
  for (bool with_next : {true, false}) {
    SCOPED_TRACE(with_next ? "with the next statement" : "with the commit");
    ASSERT_TRUE(deferred_in_transaction(insert_, 1, with_next).has_value());
    const std::int64_t rows = rows_in_t();
    ASSERT_TRUE(conn_->begin());
    EXPECT_EQ(add_one(*conn_, kAddOne, 1), 2);
    raw(*conn_, "DEALLOCATE ALL");
    ASSERT_TRUE(conn_->deferred(insert_, {PgParam::int8(1)}));
    DatabaseResult<void> failed = with_next ? ignore_count(conn_->execute(kAddOne, {PgParam::int8(1)}))
                                            : DatabaseResult<void>{};
    if (with_next) {
      ASSERT_FALSE(failed.has_value());
      ASSERT_TRUE(conn_->rollback());
    } else {
      auto committed = conn_->commit();
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error().sqlstate, "26000");
    }
    EXPECT_TRUE(conn_->idle());
    EXPECT_EQ(rows_in_t(), rows);
    ASSERT_TRUE(deferred_in_transaction(insert_, 1, with_next).has_value());
    EXPECT_EQ(rows_in_t(), rows + 1);
    EXPECT_EQ(prepared_with_text(*conn_, insert_), 1);
  }
}

TEST_F(PgPreparedTest, APoolHandsOutNewConnectionsAndSchemaChangesWithoutStaleStatements) {
  PgPool pool(schema_.dsn(), 1);
  int first_pid = 0;
  {
    auto conn = pool.checkout();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(add_one(**conn, kAddOne, 1), 2);
    first_pid = (*conn)->backend_pid();
  }
  // The server ends the session: the pool replaces the connection, which
  // prepares afresh.
  pg_testing::terminate_backend(schema_.admin(), first_pid);
  {
    auto conn = pool.checkout();
    ASSERT_TRUE(conn.has_value());
    EXPECT_NE((*conn)->backend_pid(), first_pid);
    EXPECT_EQ((*conn)->cached_statements(), 0u);
    EXPECT_EQ(add_one(**conn, kAddOne, 1), 2);
    EXPECT_EQ(prepared_with_text(**conn, kAddOne), 1);
  }
  // A schema change through any store on the DSN moves the epoch: the next
  // checkout, here from another pool, drops the statements.
  PgPool other(schema_.dsn(), 1);
  pool.note_schema_change();
  {
    auto conn = pool.checkout();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*conn)->cached_statements(), 0u);
    EXPECT_EQ(add_one(**conn, kAddOne, 1), 2);
    EXPECT_EQ(prepared_on_server(**conn), 2);
  }
}

TEST_F(PgPreparedTest, EnsureSchemaDropsThePooledConnectionsStatements) {
  auto store = PostgresStore::from_dsn(schema_.dsn(), schema_.name() + "_s");
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->ensure_schema().has_value());
  auto held = store->client();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(add_one(**held, kAddOne, 1), 2);
  ASSERT_TRUE(store->ensure_schema().has_value());  // on another connection
  held = store->client();  // the first goes back; a checkout follows the epoch
  auto again = store->client();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*held)->cached_statements(), 0u);
  EXPECT_EQ((*again)->cached_statements(), 0u);
  EXPECT_EQ(add_one(**held, kAddOne, 1), 2);
  must(schema_.admin(), "DROP SCHEMA \"" + schema_.name() + "_s\" CASCADE");
}

}  // namespace pg_statement_cache_test
}  // namespace marnivole
