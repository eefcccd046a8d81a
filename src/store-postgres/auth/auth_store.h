// PostgresAuthStore: the PostgreSQL user store of the OIDC login, a
// connection pool over the database that AUTH_DB_URL names and nothing
// else. It has no schema of its own: the login's statements name the auth
// tables (users, external_identities, workflow_acl) unqualified, found
// through the connection's search path, because other programs share them.
//
//   from_dsn(text)      PgConfig::parse (Backend with the parser's text),
//                       then from_config; contacts no server
//   from_config(config) the pool: the settings of PostgresStore's pool
//                       (core/pool.h); no connection opened yet
//   client()            a pooled connection, the caller's until dropped;
//                       Backend when none can be opened
//   ensure_schema()     the auth schema, on a pooled connection: one batch
//                       of five statements (users, ix_users_email,
//                       external_identities, ix_external_identities_user_id,
//                       workflow_acl; CREATE ... IF NOT EXISTS, names
//                       unqualified: the first schema of the search path),
//                       preceded in the same implicit transaction by the
//                       advisory lock of class 74 on "marnivole auth schema
//                       creation", so that two first logins at once do not
//                       race on the catalogue (a concurrent CREATE TABLE IF
//                       NOT EXISTS can fail with a duplicate type name)
//   resolve_external_identity(request), in one transaction (BEGIN, the
//                       server's default isolation):
//     1. the pair lock (issuer, subject) (core/advisory_lock.h);
//     2. the identity, read FOR UPDATE: its user; else
//     3. INSERT INTO users ... ON CONFLICT (email) DO NOTHING (a new active
//        user from the request), the owner of the address read back; when
//        that is not the request's new user id and email_verified is false:
//        UnverifiedEmailLink (the insert did nothing: nothing is written);
//        else the identity inserted ON CONFLICT (issuer, subject) DO
//        NOTHING and its user read back;
//     4. last_login_at = CURRENT_TIMESTAMP, the users row RETURNING.
//     Failures: StoreError Backend "postgres" (postgres_auth_store_error),
//     the transaction rolled back.
//
// postgres_auth_user(row) reads a users row by position
// (store/auth_user_row.h): user_id, email (text), display_name (text or
// NULL), is_active (boolean), global_role, global_ns (text or NULL); further
// columns are ignored. A column of another type (a users table made by other
// means) is Backend.
//
// postgres_auth_store_error(error) is StoreError::Backend("postgres",
// error.display()): the whole display text, prefix included.
//
// Thread-safety: every member may be called from any number of threads.
#ifndef MARNIVOLE_STORE_POSTGRES_AUTH_AUTH_STORE_H_
#define MARNIVOLE_STORE_POSTGRES_AUTH_AUTH_STORE_H_

#include <string_view>

#include "store-postgres/core/config.h"
#include "store-postgres/core/pool.h"
#include "store/auth_records.h"
#include "store/read_interfaces.h"
#include "store/store_error.h"

namespace marnivole {

class PostgresAuthStore final : public AuthIdentityStore {
 public:
  static DatabaseResult<PostgresAuthStore> from_dsn(std::string_view dsn);
  static DatabaseResult<PostgresAuthStore> from_config(PgConfig config);

  DatabaseResult<PooledConnection> client() const { return pool_.checkout(); }
  const PgPool& pool() const noexcept { return pool_; }

  DatabaseResult<void> ensure_schema() const;

  std::expected<IdentityResolution, StoreError> resolve_external_identity(
      const ResolveExternalIdentity& request) override;

 private:
  explicit PostgresAuthStore(PgPool pool) noexcept : pool_(std::move(pool)) {}

  PgPool pool_;
};

DatabaseResult<AuthUser> postgres_auth_user(const PgRow& row);

StoreError postgres_auth_store_error(DatabaseError error);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_AUTH_AUTH_STORE_H_
