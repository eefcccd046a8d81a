/*
 * Logs external identities in through an auth store on a database file in a temporary directory,
 * then checks the returned user, the rows left behind and the errors. Each test builds its own
 * fixture, so it starts from a new file. Row counts and manual edits go through separate
 * connections to that file, so they see what the store has committed. The request helper fixes
 * issuer, display name, role and namespace, leaving subject, e-mail and user id to tell the cases
 * apart.
 */
#include "store-sqlite/sqlite_auth_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store-sqlite/sqlite_connection.h"
#include "store-sqlite/sqlite_test_support.h"

namespace marnivole {
namespace {

// The member order matters: path needs dir, and auth opens path. Destruction runs the other way,
// so the store goes before its directory.
struct AuthStoreTest : ::testing::Test {
  testing::TempDir dir;
  std::string path = dir.file("auth/users.db");
  SqliteAuthStore auth = SqliteAuthStore::open(path).value();

  std::int64_t count(const char* sql) {
    auto conn = SqliteConnection::open(path).value();
    return conn->query_required_int64(sql).value();
  }
  ResolveExternalIdentity request(std::string subject, std::string email, std::string user_id) {
    return ResolveExternalIdentity{.issuer = "https://idp",
                                   .subject = std::move(subject),
                                   .email = std::move(email),
                                   .display_name = "Ada",
                                   .user_id = std::move(user_id),
                                   .global_role = "member",
                                   .global_ns = "ns"};
  }
};

TEST_F(AuthStoreTest, OpenCreatesDirectoryAndTablesAndIsRepeatable) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                  "('users', 'external_identities', 'workflow_acl')"),
            3);
  // Opening a file that already has the tables must succeed too.
  ASSERT_TRUE(SqliteAuthStore::open(path));
  // The auth store sets no journal mode of its own.
  auto conn = SqliteConnection::open(path).value();
  // "delete" is SQLite's default mode. WAL would persist in the file and show up on this new
  // connection.
  auto stmt = conn->prepare("PRAGMA journal_mode").value();
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.text(0).value(), "delete");
}

TEST_F(AuthStoreTest, FirstSecondAndEmailLinkedLogins) {
  auto first = auth.resolve_external_identity(request("s1", "ada@example.org", "u1"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, (AuthUser{"u1", "ada@example.org", "Ada", true, "member", "ns"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE created_at IS NOT NULL AND last_login_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_identities"), 1);

  // Same identity, new e-mail text: the same user, nothing new.
  auto again = auth.resolve_external_identity(request("s1", "changed@example.org", "u-other"));
  ASSERT_TRUE(again);
  // Issuer and subject alone find the user here; the proposed id "u-other" goes unused.
  EXPECT_EQ(again->user_id, "u1");
  EXPECT_EQ(again->email, "ada@example.org");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);

  // A new identity with a known e-mail: linked to that user, stored fields kept.
  auto other = request("s2", "ada@example.org", "u2");
  // These differ from the stored values, so a link that overwrote the user would show up in the
  // comparison below.
  other.display_name = "Someone";
  other.global_role = "admin";
  auto linked = auth.resolve_external_identity(other);
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, (AuthUser{"u1", "ada@example.org", "Ada", true, "member", "ns"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_identities WHERE user_id = 'u1'"), 2);
}

TEST_F(AuthStoreTest, InactiveUserIsReturnedAsSuch) {
  ASSERT_TRUE(auth.resolve_external_identity(request("s1", "a@x", "u1")));
  auto conn = SqliteConnection::open(path).value();
  ASSERT_TRUE(conn->execute_batch("UPDATE users SET is_active = 0"));
  auto user = auth.resolve_external_identity(request("s1", "a@x", "u1"));
  ASSERT_TRUE(user);
  // An inactive user is a successful result, so callers must look at is_active themselves.
  EXPECT_FALSE(user->is_active);
}

TEST_F(AuthStoreTest, TakenUserIdFailsInsteadOfLinkingToThatUser) {
  ASSERT_TRUE(auth.resolve_external_identity(request("s1", "a@x", "u1")));
  // A new identity with a new e-mail but a user id that exists.
  auto taken = auth.resolve_external_identity(request("s2", "b@x", "u1"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is<StoreError::Backend>());
  EXPECT_EQ(taken.error().display(), "sqlite store failure: SQLite operation failed: UNIQUE constraint failed: users.user_id");
  // The refused login leaves no identity row for s2; the one counted is s1's.
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_identities"), 1);
}

}  // namespace
}  // namespace marnivole
