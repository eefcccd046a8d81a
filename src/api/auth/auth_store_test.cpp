#include "api/auth/auth_store.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace auth_store_test {

std::expected<AuthStore, std::string> open(std::string url) {
  AuthConfig config;
  config.auth_db_url = std::move(url);
  return AuthStore::from_config(config);
}

ResolveExternalIdentity identity() {
  return ResolveExternalIdentity{.issuer = "https://idp", .subject = "s", .email = "a@x", .display_name = {},
                                 .user_id = "u1", .global_role = "ro", .global_ns = "docs"};
}

TEST(AuthStore, UnsupportedSchemes) {
  for (std::string_view url : {"", "SQLITE:///auth.sqlite", "sqlite://auth.sqlite", "sqlite:auth.sqlite",
                               "mysql://h/db", "Postgres://h/db", "postgresql:/h"}) {
    auto store = open(std::string(url));
    ASSERT_FALSE(store) << url;
    EXPECT_EQ(store.error(), "AUTH_DB_URL backend is not supported") << url;
  }
}

TEST(AuthStore, SqlitePathsRelativeAndAbsolute) {
  testing::TempDir dir;
  // A fourth slash makes the path absolute; missing directories are made.
  const std::string absolute = dir.file("a/b/users.db");
  auto store = open("sqlite:///" + absolute);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(std::filesystem::exists(absolute));
  auto resolved = store->resolve_external_identity(identity());
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(std::get<AuthUser>(*resolved).user_id, "u1");

  // Three slashes: relative to the working directory.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto relative = open("sqlite:///rel/auth.sqlite");
  std::filesystem::current_path(before);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "rel" / "auth.sqlite"));
}

TEST(AuthStore, FailuresAnswerTheStoreText) {
  testing::TempDir dir;
  ASSERT_TRUE(open("sqlite:///" + dir.file("plain")));  // a file where a directory is wanted next
  auto under_file = open("sqlite:///" + dir.file("plain/auth.db"));
  ASSERT_FALSE(under_file);
  EXPECT_FALSE(under_file.error().empty());

  // PostgreSQL: the URL's password never shows in the text.
  for (std::string_view url : {"postgresql://user:hunter2@127.0.0.1:1/db?connect_timeout=5",
                               "postgres://user:hunter2@127.0.0.1:1/db?connect_timeout=5",
                               "postgresql://user:hunter2@[::1/db"}) {
    auto store = open(std::string(url));
    ASSERT_FALSE(store) << url;
    EXPECT_TRUE(store.error().starts_with("PostgreSQL operation failed: ")) << store.error();
    EXPECT_EQ(store.error().find("hunter2"), std::string::npos) << store.error();
  }
}

}  // namespace auth_store_test
}  // namespace marnivole
