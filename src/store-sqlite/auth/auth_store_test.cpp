#include "store-sqlite/auth/auth_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace sqlite_auth_store_test {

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
                                   .global_ns = "ns",
                                   .email_verified = true};
  }
  // The user a resolution answers; fails the test on an error or a refusal.
  AuthUser resolved(const ResolveExternalIdentity& identity) {
    auto outcome = auth.resolve_external_identity(identity);
    EXPECT_TRUE(outcome) << outcome.error().display();
    if (!outcome || !std::holds_alternative<AuthUser>(*outcome)) {
      ADD_FAILURE() << "no user";
      return AuthUser{};
    }
    return std::get<AuthUser>(*outcome);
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
  EXPECT_EQ(stmt.text(0).value(), "delete");
}

TEST_F(AuthStoreTest, FirstSecondAndEmailLinkedLogins) {
  EXPECT_EQ(resolved(request("s1", "ada@example.org", "u1")),
            (AuthUser{"u1", "ada@example.org", "Ada", true, "member", "ns"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE created_at IS NOT NULL AND last_login_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_identities"), 1);

  // Same identity, new e-mail text: the same user, nothing new.
  AuthUser again = resolved(request("s1", "changed@example.org", "u-other"));
  EXPECT_EQ(again.user_id, "u1");
  EXPECT_EQ(again.email, "ada@example.org");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);

  // A new identity with a known, verified e-mail: linked to that user,
  // stored fields kept.
  auto other = request("s2", "ada@example.org", "u2");
  other.display_name = "Someone";
  other.global_role = "admin";
  EXPECT_EQ(resolved(other), (AuthUser{"u1", "ada@example.org", "Ada", true, "member", "ns"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_identities WHERE user_id = 'u1'"), 2);
}

TEST_F(AuthStoreTest, UnverifiedAddressLinksNothing) {
  resolved(request("s1", "ada@example.org", "u1"));
  const std::string login_before = [&] {
    auto conn = SqliteConnection::open(path).value();
    auto stmt = conn->prepare("SELECT last_login_at FROM users").value();
    EXPECT_TRUE(stmt.step().value());
    return stmt.text(0).value();
  }();
  auto unverified = request("s2", "ada@example.org", "u2");
  unverified.email_verified = false;
  auto refused = auth.resolve_external_identity(unverified);
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_TRUE(std::holds_alternative<UnverifiedEmailLink>(*refused));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_identities"), 1);
  EXPECT_EQ(count(("SELECT COUNT(*) FROM users WHERE last_login_at = '" + login_before + "'").c_str()), 1);

  // The flag matters only for linking: a known identity and a new address
  // resolve without it. Addresses are compared byte for byte.
  auto known = request("s1", "ada@example.org", "u3");
  known.email_verified = false;
  EXPECT_EQ(resolved(known).user_id, "u1");
  auto fresh = request("s3", "Ada@example.org", "u3");
  fresh.email_verified = false;
  EXPECT_EQ(resolved(fresh).user_id, "u3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(AuthStoreTest, InactiveUserIsReturnedAsSuch) {
  resolved(request("s1", "a@x", "u1"));
  auto conn = SqliteConnection::open(path).value();
  ASSERT_TRUE(conn->execute_batch("UPDATE users SET is_active = 0"));
  EXPECT_FALSE(resolved(request("s1", "a@x", "u1")).is_active);
}

TEST_F(AuthStoreTest, TakenUserIdFailsInsteadOfLinkingToThatUser) {
  resolved(request("s1", "a@x", "u1"));
  // A new identity with a new e-mail but a user id that exists.
  auto taken = auth.resolve_external_identity(request("s2", "b@x", "u1"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is<StoreError::Backend>());
  EXPECT_EQ(taken.error().display(), "sqlite store failure: SQLite operation failed: UNIQUE constraint failed: users.user_id");
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_identities"), 1);
}

}  // namespace sqlite_auth_store_test
}  // namespace marnivole
