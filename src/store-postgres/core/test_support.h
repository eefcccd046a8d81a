// Test support for the PostgreSQL store: the live server that scripts/pg.sh
// starts (its DSN in MARNIVOLE_TEST_PG_DSN), one random schema per test
// (dropped afterwards) and random advisory-lock keys (locks are
// database-wide, and tests run in parallel). A missing server fails the
// test; it never skips it. Included by tests only.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_TEST_SUPPORT_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/store.h"

namespace marnivole::pg_testing {

inline std::string random_hex(int digits = 16) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out.push_back(kHex[generator() % 16]);
  return out;
}

// A schema name no other test uses.
inline std::string random_schema() { return "test_" + random_hex(); }

// A lock key no other test uses.
inline std::string random_key(std::string_view prefix = "key") { return std::string(prefix) + "-" + random_hex(); }

// Equal variant and text (DatabaseError's payloads have no ==).
inline ::testing::AssertionResult same_error(const DatabaseError& actual, const DatabaseError& expected) {
  if (actual.index() == expected.index() && actual.backend() == expected.backend() &&
      actual.display() == expected.display()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got variant " << actual.index() << " \"" << actual.display()
                                       << "\", expected variant " << expected.index() << " \""
                                       << expected.display() << "\"";
}

// The test server's DSN; empty (with a failure recorded) when unset.
inline std::string test_dsn() {
  const char* dsn = std::getenv("MARNIVOLE_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    ADD_FAILURE() << "MARNIVOLE_TEST_PG_DSN is not set: start the test server with `scripts/pg.sh start` and "
                     "export its output as MARNIVOLE_TEST_PG_DSN (scripts/test.sh does both)";
    return {};
  }
  return dsn;
}

// A connection of the test's own, outside any store.
inline std::unique_ptr<PgConnection> connect(const std::string& dsn) {
  auto connection = PgConnection::open(dsn);
  if (!connection) {
    ADD_FAILURE() << "cannot connect to the test server: " << describe(connection.error());
    return nullptr;
  }
  return std::move(*connection);
}

// Runs sql on conn and expects success.
inline PgRows must(PgConnection& conn, SqlText sql, std::initializer_list<PgParam> params = {}) {
  auto rows = conn.query(sql, params);
  EXPECT_TRUE(rows.has_value()) << sql.c_str() << ": " << (rows ? std::string() : rows.error().display());
  return rows ? std::move(*rows) : PgRows();
}

// The first column of the single row of a query, as bigint.
inline std::int64_t scalar(PgConnection& conn, SqlText sql, std::initializer_list<PgParam> params = {}) {
  auto rows = conn.query_one(sql, params);
  if (!rows) {
    ADD_FAILURE() << sql.c_str() << ": " << rows.error().display();
    return -1;
  }
  auto value = rows->row(0).int8(0);
  if (!value) {
    ADD_FAILURE() << sql.c_str() << ": " << value.error().display();
    return -1;
  }
  return *value;
}

// Ends the server session pid from admin and waits until it is gone.
inline void terminate_backend(PgConnection& admin, int pid) {
  EXPECT_EQ(scalar(admin, "SELECT pg_terminate_backend($1::integer)::int::int8", {PgParam::int4(pid)}), 1);
  for (int i = 0; i < 2000; ++i) {
    if (scalar(admin, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {PgParam::int4(pid)}) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "backend " << pid << " did not end";
}

// A random schema of the test server for one test, with a connection of the
// test's own; the schema is dropped, if it was made, when this ends. A
// missing server records a failure and leaves connected() false.
class TestSchema {
 public:
  TestSchema() : dsn_(test_dsn()), name_(random_schema()) {
    if (!dsn_.empty()) admin_ = connect(dsn_);
  }
  ~TestSchema() {
    if (admin_ == nullptr) return;
    auto dropped = admin_->batch("DROP SCHEMA IF EXISTS \"" + name_ + "\" CASCADE");
    EXPECT_TRUE(dropped.has_value()) << dropped.error().display();
  }
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;

  bool connected() const { return admin_ != nullptr; }
  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }
  PgConnection& admin() { return *admin_; }
  // A table of the schema, qualified.
  std::string table(std::string_view table) const { return "\"" + name_ + "\".\"" + std::string(table) + "\""; }

 private:
  std::string dsn_;
  std::string name_;
  std::unique_ptr<PgConnection> admin_;
};

// A fixture with a store on a random schema of the test server. The schema
// is created by ensure_schema() in SetUp unless the test opts out, and
// dropped in TearDown.
class PgStoreTest : public ::testing::Test {
 protected:
  virtual bool create_schema() const { return true; }

  void SetUp() override {
    test_schema_.emplace();
    ASSERT_TRUE(test_schema_->connected());
    dsn_ = test_schema_->dsn();
    schema_ = test_schema_->name();
    auto store = PostgresStore::from_dsn(dsn_, schema_);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    store_.emplace(std::move(*store));
    if (create_schema()) {
      auto created = store_->ensure_schema();
      ASSERT_TRUE(created.has_value()) << created.error().display();
    }
  }

  void TearDown() override {
    store_.reset();
    test_schema_.reset();
  }

  PostgresStore& store() { return *store_; }
  PgConnection& admin() { return test_schema_->admin(); }
  // A table of the test's schema, qualified.
  std::string table(std::string_view name) const { return test_schema_->table(name); }

  std::string dsn_;
  std::string schema_;
  std::optional<TestSchema> test_schema_;
  std::optional<PostgresStore> store_;
};

// A fixture whose schema is made by create_graph_schema: the store's tables
// and the four graph tables of dimension 3 under their default names.
class PgGraphStoreTest : public PgStoreTest {
 protected:
  bool create_schema() const override { return false; }

  void SetUp() override {
    PgStoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto created = store().run(store_op::CreateGraphSchema{3, {}, {}, {}, {}});
    ASSERT_TRUE(created.has_value()) << created.error().display();
  }
};

}  // namespace marnivole::pg_testing

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_TEST_SUPPORT_H_
