// PostgresAuthStore: the PostgreSQL user store of the OIDC login, a
// connection pool over the database that AUTH_DB_URL names and nothing
// else. It has no schema of its own: the login's statements name the auth
// tables (users, external_identities, workflow_acl) unqualified, found
// through the connection's search path, because other programs share them.
//
//   from_dsn(text)      PgConfig::parse (Backend with the parser's text),
//                       then from_config; contacts no server
//   from_config(config) the pool: the settings of PostgresStore's pool
//                       (pg_pool.h); no connection opened yet
//   client()            a pooled connection, the caller's until dropped;
//                       Backend when none can be opened
//
// postgres_auth_user(row) reads a users row by position: user_id, email
// (text), display_name (text or NULL), is_active (boolean), global_role,
// global_ns (text or NULL); further columns are ignored. A column of another
// type (a users table made by other means) is Backend.
//
// postgres_auth_store_error(error) is StoreError::Backend("postgres",
// error.display()): the whole display text, prefix included.
//
// Thread-safety: client() may be called from any number of threads.
#ifndef MARNIVOLE_STORE_POSTGRES_POSTGRES_AUTH_STORE_H_
#define MARNIVOLE_STORE_POSTGRES_POSTGRES_AUTH_STORE_H_

#include <string_view>

#include "store-postgres/pg_config.h"
#include "store-postgres/pg_pool.h"
#include "store/auth_records.h"
#include "store/store_error.h"

namespace marnivole {

class PostgresAuthStore {
 public:
  static DatabaseResult<PostgresAuthStore> from_dsn(std::string_view dsn);
  static DatabaseResult<PostgresAuthStore> from_config(PgConfig config);

  DatabaseResult<PooledConnection> client() const { return pool_.checkout(); }
  const PgPool& pool() const noexcept { return pool_; }

 private:
  explicit PostgresAuthStore(PgPool pool) noexcept : pool_(std::move(pool)) {}

  PgPool pool_;
};

DatabaseResult<AuthUser> postgres_auth_user(const PgRow& row);

StoreError postgres_auth_store_error(DatabaseError error);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_POSTGRES_AUTH_STORE_H_
