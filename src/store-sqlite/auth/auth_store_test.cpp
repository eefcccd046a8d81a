/*
 * Tests the SQLite auth store on a database file in a temporary directory. The fixture is also the
 * bench of the shared login steps, which drive the store and check its rows through separate
 * connections. The remaining tests cover opening the store twice and a user id that is already
 * taken.
 */
#include "store-sqlite/auth/auth_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/test_support.h"
#include "store/auth_store_testing.h"

namespace marnivole {
namespace sqlite_auth_store_test {

struct AuthStoreTest : ::testing::Test, testing::AuthStoreBench {
  // The order of these members matters: path needs dir, and auth opens path. The auth subdirectory
  // in the path gives open() a parent directory to create.
  testing::TempDir dir;
  std::string path = dir.file("auth/users.db");
  SqliteAuthStore auth = SqliteAuthStore::open(path).value();

  // Each call opens its own connection, so it sees only what the store has committed.
  std::int64_t count(const char* sql) {
    auto conn = SqliteConnection::open(path).value();
    return conn->query_required_int64(sql).value();
  }
  AuthUser resolved(const ResolveExternalIdentity& identity) { return testing::resolved_user(auth, identity); }

  // The bench of the shared logins.
  AuthIdentityStore& store() override { return auth; }
  std::int64_t count(std::string_view table, std::string_view where) override {
    return count(("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(where)).c_str());
  }
  std::string last_login(std::string_view user_id) override {
    auto conn = SqliteConnection::open(path).value();
    auto stmt = conn->prepare("SELECT last_login_at FROM users WHERE user_id = ?1").value();
    EXPECT_TRUE(stmt.bind(user_id));
    EXPECT_TRUE(stmt.step().value());
    return stmt.text(0).value();
  }
  void deactivate_users() override {
    auto conn = SqliteConnection::open(path).value();
    ASSERT_TRUE(conn->execute_batch("UPDATE users SET is_active = 0"));
  }
};

TEST_F(AuthStoreTest, OpenCreatesDirectoryAndTablesAndIsRepeatable) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                  "('users', 'external_identities', 'workflow_acl')"),
            3);
  ASSERT_TRUE(SqliteAuthStore::open(path));
  // The auth store sets no journal mode of its own.
  auto conn = SqliteConnection::open(path).value();
  auto stmt = conn->prepare("PRAGMA journal_mode").value();
  ASSERT_TRUE(stmt.step().value());
  // "delete" is SQLite's default mode. WAL mode is recorded in the file, so this new connection
  // would report it had the store switched to it.
  EXPECT_EQ(stmt.text(0).value(), "delete");
}

TEST_F(AuthStoreTest, ResolvesTheSharedLogins) { testing::run_auth_login_steps(*this); }

TEST_F(AuthStoreTest, TakenUserIdFailsInsteadOfLinkingToThatUser) {
  resolved(testing::auth_request("s1", "a@x", "u1"));
  // A new identity with a new e-mail but a user id that exists.
  auto taken = auth.resolve_external_identity(testing::auth_request("s2", "b@x", "u1"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is<StoreError::Backend>());
  EXPECT_EQ(taken.error().display(), "sqlite store failure: SQLite operation failed: UNIQUE constraint failed: users.user_id");
  // The one row is the link of s1: the user insert for s2 failed before its identity row was
  // written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_identities"), 1);
}

}  // namespace sqlite_auth_store_test
}  // namespace marnivole
