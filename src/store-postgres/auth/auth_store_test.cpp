/*
 * Exercises the login's user store, in part without a server and in part against a live one. The
 * first tests check that opening a store connects to nothing and how errors are worded; a small
 * fixture then checks the reading of a users row by position. The larger fixture points each
 * store's search path at a schema of its own, inspects the outcome over the separate admin()
 * connection, and doubles as the bench of the shared login steps. The last tests race threads on
 * one identity and on one empty schema.
 */
#include "store-postgres/auth/auth_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "store-postgres/core/test_support.h"
#include "store/auth_store_testing.h"

namespace marnivole {
namespace postgres_auth_store_test {

using pg_testing::must;

TEST(PostgresAuthStore, OpensWithoutTheServer) {
  ASSERT_TRUE(PostgresAuthStore::from_dsn("host=127.0.0.1 port=1 connect_timeout=5").has_value());
  // A bare word with no equals sign and value is refused by the parser, so this error comes from
  // from_dsn() and not from a connection.
  auto refused = PostgresAuthStore::from_dsn("port");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("PostgreSQL operation failed: ")) << refused.error().display();

  auto unreachable = PostgresAuthStore::from_dsn("host=127.0.0.1 port=1 connect_timeout=5");
  // The pool is still empty after from_dsn(), so the failure to reach port 1 has to show up in
  // client().
  EXPECT_EQ(unreachable->pool().open_count(), 0u);
  auto client = unreachable->client();
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().display().starts_with("PostgreSQL operation failed: ")) << client.error().display();
}

TEST(PostgresAuthStore, ErrorsBecomeStoreErrorsOfThePostgresBackend) {
  const StoreError backend = postgres_auth_store_error(backend_error("M"));
  EXPECT_EQ(backend, StoreError::Backend("postgres", "PostgreSQL operation failed: M"));
  EXPECT_EQ(backend.display(), "postgres store failure: PostgreSQL operation failed: M");
  // This error's text carries no "PostgreSQL operation failed: " prefix, which shows that the
  // conversion passes on display() as it stands and adds no prefix itself.
  EXPECT_EQ(postgres_auth_store_error(empty_namespace_error()),
            StoreError::Backend("postgres", "namespace must not be empty"));
}

class PostgresAuthUserTest : public pg_testing::PgStoreTest {
 protected:
  // The test creates the schema itself, under the name in schema_.
  bool create_schema() const override { return false; }
};

TEST_F(PostgresAuthUserTest, ReadsAUsersRow) {
  auto store = PostgresAuthStore::from_dsn(dsn_);
  ASSERT_TRUE(store.has_value());
  auto conn = store->client();
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  must(**conn, "CREATE SCHEMA \"" + schema_ + "\"");
  // The column n has two uses: as a seventh column it must be ignored, and in the second query it
  // takes the place of is_active to give a column of the wrong type.
  must(**conn, "CREATE TABLE \"" + schema_ +
                   "\".users (user_id VARCHAR(64) NOT NULL, email VARCHAR(255) NOT NULL, display_name VARCHAR(255), "
                   "is_active BOOLEAN NOT NULL, global_role VARCHAR(32), global_ns VARCHAR(255), n INTEGER)");
  must(**conn, "INSERT INTO \"" + schema_ +
                   "\".users VALUES ('u1', 'a@x', NULL, false, NULL, NULL, 1), ('u2', 'b@x', 'B', true, 'admin', "
                   "'ns', 2)");
  auto rows = (*conn)->query("SELECT user_id, email, display_name, is_active, global_role, global_ns, n FROM \"" +
                             schema_ + "\".users ORDER BY user_id");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(postgres_auth_user(rows->row(0)), (AuthUser{"u1", "a@x", std::nullopt, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(postgres_auth_user(rows->row(1)), (AuthUser{"u2", "b@x", "B", true, "admin", "ns"}));
  // A column of another type.
  auto odd = (*conn)->query("SELECT user_id, email, display_name, n, global_role, global_ns FROM \"" + schema_ +
                            "\".users");
  ASSERT_TRUE(odd.has_value());
  // The query has no ORDER BY because either row will do: the type belongs to the column, not to
  // the row.
  auto refused = postgres_auth_user(odd->row(0));
  ASSERT_FALSE(refused.has_value());
  // Columns count from zero, so 3 is the fourth one, where a boolean is expected and the integer n
  // stands.
  EXPECT_TRUE(refused.error().display().starts_with("PostgreSQL operation failed: cannot read column 3"))
      << refused.error().display();
}

// An auth store whose connections find the test's schema first in their
// search path, as AUTH_DB_URL with an options parameter gives.
class PostgresIdentityTest : public pg_testing::PgStoreTest, public testing::AuthStoreBench {
 protected:
  bool create_schema() const override { return false; }

  void SetUp() override {
    PgStoreTest::SetUp();
    // A fatal failure in the base SetUp() returns from that function alone, so it has to be
    // checked here before admin() is used.
    if (HasFatalFailure()) return;
    must(admin(), "CREATE SCHEMA \"" + schema_ + "\"");
    // The schema must exist by now: open() creates the tables in it through the search path.
    auth_.emplace(open());
  }

  // Each call gives an independent store with its own pool and runs ensure_schema() again, so
  // tests can call it repeatedly and from several threads.
  PostgresAuthStore open() const {
    auto store = PostgresAuthStore::from_dsn(dsn_ + " options='-csearch_path=" + schema_ + "'");
    EXPECT_TRUE(store.has_value());
    auto schema = store->ensure_schema();
    EXPECT_TRUE(schema.has_value()) << schema.error().display();
    return std::move(*store);
  }

  AuthUser resolved(const ResolveExternalIdentity& identity) { return testing::resolved_user(*auth_, identity); }

  // The bench of the shared logins.
  AuthIdentityStore& store() override { return *auth_; }
  // Both arguments are pasted into the statement as SQL text, so where can be any condition; the
  // default counts all rows.
  std::int64_t count(std::string_view table, std::string_view where = "true") override {
    return pg_testing::scalar(admin(), "SELECT count(*) FROM \"" + schema_ + "\"." + std::string(table) + " WHERE " +
                                           std::string(where));
  }
  std::string last_login(std::string_view user_id) override {
    PgRows rows = must(admin(), "SELECT last_login_at::text FROM \"" + schema_ + "\".users WHERE user_id = $1",
                       {PgParam::text(user_id)});
    EXPECT_EQ(rows.size(), 1);
    // EXPECT_EQ does not leave the function, so the size is tested again before row 0 is read;
    // otherwise the result is an empty string.
    return rows.size() == 1 ? std::string(rows.row(0).text(0).value()) : std::string();
  }
  void deactivate_users() override { must(admin(), "UPDATE \"" + schema_ + "\".users SET is_active = false"); }

  // Optional because the store can be built only in SetUp(), once the schema is there.
  std::optional<PostgresAuthStore> auth_;
};

TEST_F(PostgresIdentityTest, SchemaLandsInTheFirstSearchPathSchemaAndIsRepeatable) {
  EXPECT_EQ(pg_testing::scalar(admin(),
                               "SELECT count(*) FROM pg_tables WHERE schemaname = $1 AND tablename IN "
                               "('users', 'external_identities', 'workflow_acl')",
                               {PgParam::text(schema_)}),
            3);
  // The catalogue is filtered by schema name, so tables or indexes of the same names in other
  // schemas do not count.
  EXPECT_EQ(pg_testing::scalar(admin(),
                               "SELECT count(*) FROM pg_indexes WHERE schemaname = $1 AND indexname IN "
                               "('ix_users_email', 'ix_external_identities_user_id')",
                               {PgParam::text(schema_)}),
            2);
  // A row is stored before the second opening, so the count below would show it if the tables were
  // made anew.
  resolved(testing::auth_request("s1", "a@x", "u1"));
  open();  // again: nothing changes
  EXPECT_EQ(count("users"), 1);
}

TEST_F(PostgresIdentityTest, ResolvesTheSharedLogins) { testing::run_auth_login_steps(*this); }

TEST_F(PostgresIdentityTest, FailuresRollBackAndComeAsPostgresStoreErrors) {
  // An e-mail longer than the column: the insert fails, nothing is kept.
  auto failed = auth_->resolve_external_identity(testing::auth_request("s1", std::string(300, 'a'), "u1"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("postgres store failure: PostgreSQL operation failed: "))
      << failed.error().display();
  // The counts run on another connection than the login's, so they see committed rows only.
  EXPECT_EQ(count("users"), 0);
  EXPECT_EQ(count("external_identities"), 0);
  // Without the tables in the search path.
  auto elsewhere = PostgresAuthStore::from_dsn(dsn_ + " options='-csearch_path=missing_" + schema_ + "'");
  ASSERT_TRUE(elsewhere);
  // PostgreSQL accepts a search path that names a missing schema, so the connection opens; it is
  // the CREATE that finds no schema to work in, and the login that finds no tables.
  EXPECT_FALSE(elsewhere->ensure_schema());
  EXPECT_FALSE(elsewhere->resolve_external_identity(testing::auth_request("s1", "a@x", "u1")));
}

TEST_F(PostgresIdentityTest, ConcurrentResolutionsOfOneIdentityMakeOneUser) {
  constexpr int kThreads = 6;
  // Each thread writes its own element and the vector never grows, so no mutex is needed. A failed
  // login leaves its element empty.
  std::vector<std::string> users(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is copied because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Each login opens its own store, as the callback does.
      PostgresAuthStore store = open();
      // The threads offer the ids u0 to u5 for one identity. Whoever gets the pair lock first
      // stores its id, say u3, and the other five then read u3 back.
      auto outcome = store.resolve_external_identity(testing::auth_request("same", "same@x", "u" + std::to_string(i)));
      if (outcome && std::holds_alternative<AuthUser>(*outcome)) users[i] = std::get<AuthUser>(*outcome).user_id;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Any thread may win, so the ids are compared with each other and not with a fixed one. Six
  // failures would leave six equal empty strings; the counts below rule that out.
  for (const std::string& user : users) EXPECT_EQ(user, users[0]);
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("external_identities"), 1);
}

TEST_F(PostgresIdentityTest, ConcurrentFirstOpeningsOfAnEmptySchema) {
  // SetUp() has already filled schema_, so a second, empty schema is needed for the creations to
  // race.
  must(admin(), "CREATE SCHEMA \"" + schema_ + "_b\"");
  std::vector<char> created(6);  // not vector<bool>: threads write neighbours
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < created.size(); ++i) {
    threads.emplace_back([&, i] {
      auto store = PostgresAuthStore::from_dsn(dsn_ + " options='-csearch_path=" + schema_ + "_b'");
      created[i] = store && store->ensure_schema().has_value();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // EXPECT and not ASSERT, so that a failure still reaches the DROP below.
  for (char ok : created) EXPECT_TRUE(ok);
  must(admin(), "DROP SCHEMA \"" + schema_ + "_b\" CASCADE");
}

}  // namespace postgres_auth_store_test
}  // namespace marnivole
