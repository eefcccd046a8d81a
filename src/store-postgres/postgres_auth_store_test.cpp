/*
 * Checks the login's user store by opening a pool with no server behind it, wrapping database
 * errors as store errors, and reading users rows from a live PostgreSQL. Only the row test needs a
 * database: it builds its own users table in the fixture's schema and passes the query results
 * straight to postgres_auth_user.
 */
#include "store-postgres/postgres_auth_store.h"

#include <gtest/gtest.h>

#include <string>

#include "store-postgres/postgres_test_support.h"

namespace marnivole {
namespace {

using pg_testing::must;

TEST(PostgresAuthStore, OpensWithoutTheServer) {
  ASSERT_TRUE(PostgresAuthStore::from_dsn("host=127.0.0.1 port=1 connect_timeout=5").has_value());
  // A bare keyword without a value is refused by the parser, before any pool exists.
  auto refused = PostgresAuthStore::from_dsn("port");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("PostgreSQL operation failed: ")) << refused.error().display();

  auto unreachable = PostgresAuthStore::from_dsn("host=127.0.0.1 port=1 connect_timeout=5");
  // The count of zero shows that building the pool connects to nothing; the failure surfaces only
  // when client() asks for a connection.
  EXPECT_EQ(unreachable->pool().open_count(), 0u);
  auto client = unreachable->client();
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().display().starts_with("PostgreSQL operation failed: ")) << client.error().display();
}

TEST(PostgresAuthStore, ErrorsBecomeStoreErrorsOfThePostgresBackend) {
  const StoreError backend = postgres_auth_store_error(backend_error("M"));
  EXPECT_EQ(backend, StoreError::Backend("postgres", "PostgreSQL operation failed: M"));
  EXPECT_EQ(backend.display(), "postgres store failure: PostgreSQL operation failed: M");
  // This error's text has no operation prefix and gains none, so the prefix in the case above
  // comes from display(), not from the conversion.
  EXPECT_EQ(postgres_auth_store_error(empty_namespace_error()),
            StoreError::Backend("postgres", "namespace must not be empty"));
}

class PostgresAuthUserTest : public pg_testing::PgStoreTest {
 protected:
  // The test issues CREATE SCHEMA for schema_ itself, which would fail if the fixture had already
  // created it.
  bool create_schema() const override { return false; }
};

TEST_F(PostgresAuthUserTest, ReadsAUsersRow) {
  auto store = PostgresAuthStore::from_dsn(dsn_);
  ASSERT_TRUE(store.has_value());
  auto conn = store->client();
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  must(**conn, "CREATE SCHEMA \"" + schema_ + "\"");
  must(**conn, "CREATE TABLE \"" + schema_ +
                   "\".users (user_id VARCHAR(64) NOT NULL, email VARCHAR(255) NOT NULL, display_name VARCHAR(255), "
                   "is_active BOOLEAN NOT NULL, global_role VARCHAR(32), global_ns VARCHAR(255), n INTEGER)");
  must(**conn, "INSERT INTO \"" + schema_ +
                   "\".users VALUES ('u1', 'a@x', NULL, false, NULL, NULL, 1), ('u2', 'b@x', 'B', true, 'admin', "
                   "'ns', 2)");
  // The extra column n, at index 6, must not disturb the read. ORDER BY makes u1 row 0 and u2 row
  // 1, as the expectations below assume.
  auto rows = (*conn)->query("SELECT user_id, email, display_name, is_active, global_role, global_ns, n FROM \"" +
                             schema_ + "\".users ORDER BY user_id");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(postgres_auth_user(rows->row(0)), (AuthUser{"u1", "a@x", std::nullopt, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(postgres_auth_user(rows->row(1)), (AuthUser{"u2", "b@x", "B", true, "admin", "ns"}));
  // A column of another type.
  auto odd = (*conn)->query("SELECT user_id, email, display_name, n, global_role, global_ns FROM \"" + schema_ +
                            "\".users");
  ASSERT_TRUE(odd.has_value());
  // The INTEGER n now sits at index 3, where a boolean is expected: columns 0 to 2 read well and
  // the error names column 3. Either user would do as row 0, since both have a non-null n.
  auto refused = postgres_auth_user(odd->row(0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("PostgreSQL operation failed: cannot read column 3"))
      << refused.error().display();
}

}  // namespace
}  // namespace marnivole
