/*
 * Resolves an external login to a user row in SQLite, linking or creating the user when the
 * identity is new. Opening the store prepares the file and its schema and then keeps only the
 * path. A resolution opens a fresh connection, takes the write lock, runs all lookups and inserts
 * in one transaction, and commits or rolls back before it answers. The helpers return database
 * errors, which the public method turns into store errors.
 */
#include "store-sqlite/auth/auth_store.h"

#include <sqlite3.h>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/schema.h"
#include "store/auth_user_row.h"

namespace marnivole {
namespace {

DatabaseResult<std::unique_ptr<SqliteConnection>> auth_connection(const std::string& path) {
  auto conn = SqliteConnection::open(path);
  if (!conn) return conn;
  // Set before anything else runs, so that a connection meeting another writer's lock waits up to
  // 30,000 ms instead of failing at once.
  if (sqlite3_busy_timeout((*conn)->handle(), 30'000) != SQLITE_OK) return std::unexpected((*conn)->last_error());
  // SQLite keeps this setting per connection and ignores a change inside a transaction, so it is
  // made on every open and before BEGIN.
  if (auto done = (*conn)->execute_batch("PRAGMA foreign_keys = ON;"); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return conn;
}

// The first column of the first row as text; absent without a row.
DatabaseResult<std::optional<std::string>> query_text(SqliteConnection& conn, std::string_view sql,
                                                      std::string_view a, std::string_view b = {}) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The null data pointer of the default b means that there is no second parameter. An empty
  // std::string has a non-null pointer, so an empty second value is still bound.
  auto bound = b.data() != nullptr ? stmt->bind(a, b) : stmt->bind(a);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto text = stmt->text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

DatabaseResult<AuthUser> read_user(SqliteConnection& conn, std::string_view user_id) {
  auto stmt = conn.prepare(
      "SELECT user_id, email, display_name, is_active, global_role, global_ns FROM users WHERE user_id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(user_id); !bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // Here a missing user is an error, not an absent value: the caller has already settled on this
  // id and has no answer to give without its row.
  if (!*row) return std::unexpected(sqlite_engine_error(std::string(kQueryReturnedNoRows)));
  return read_auth_user(*stmt);
}

// Must run inside the caller's write transaction, since what it inserts depends on what it has
// just read. UnverifiedEmailLink is returned as a success value, so the caller commits a
// transaction that wrote nothing.
DatabaseResult<IdentityResolution> resolve(SqliteConnection& conn, const ResolveExternalIdentity& request) {
  auto linked = query_text(conn, "SELECT user_id FROM external_identities WHERE issuer = ?1 AND subject = ?2",
                           request.issuer, request.subject);
  if (!linked) return std::unexpected(std::move(linked.error()));
  std::string user_id;
  // For a known identity the request's e-mail, name and role are not used; the user row keeps its
  // values apart from last_login_at.
  if (*linked) {
    user_id = std::move(**linked);
  } else {
    auto by_email = query_text(conn, "SELECT user_id FROM users WHERE email = ?1", request.email);
    if (!by_email) return std::unexpected(std::move(by_email.error()));
    if (*by_email) {
      // Binding to the owner of the address needs a verified address.
      if (!request.email_verified) return IdentityResolution(UnverifiedEmailLink{});
      user_id = std::move(**by_email);
    } else {
      user_id = request.user_id;
      // A plain insert: a user id that is already taken fails here instead
      // of linking the identity to that other user.
      auto inserted = conn.execute(
          "INSERT INTO users (user_id, email, display_name, is_active, global_role, global_ns, created_at) "
          "VALUES (?1, ?2, ?3, 1, ?4, ?5, CURRENT_TIMESTAMP)",
          user_id, request.email, request.display_name, request.global_role, request.global_ns);
      if (!inserted) return std::unexpected(std::move(inserted.error()));
    }
    // Both new-identity paths meet here, after the user row exists, so the link names a present
    // user. The next login with this issuer and subject then takes the first branch.
    auto linked_now =
        conn.execute("INSERT INTO external_identities (issuer, subject, user_id, email) VALUES (?1, ?2, ?3, ?4)",
                     request.issuer, request.subject, user_id, request.email);
    if (!linked_now) return std::unexpected(std::move(linked_now.error()));
  }
  if (auto login = conn.execute("UPDATE users SET last_login_at = CURRENT_TIMESTAMP WHERE user_id = ?1", user_id);
      !login) {
    return std::unexpected(std::move(login.error()));
  }
  auto user = read_user(conn, user_id);
  if (!user) return std::unexpected(std::move(user.error()));
  return IdentityResolution(std::move(*user));
}

}  // namespace

DatabaseResult<SqliteAuthStore> SqliteAuthStore::open(std::string path) {
  if (auto made = prepare_database_path(path); !made) return std::unexpected(std::move(made.error()));
  auto conn = auth_connection(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto schema = initialize_auth_schema(**conn); !schema) return std::unexpected(std::move(schema.error()));
  // The path is moved only now because the steps above still read it. Copies of the store share
  // this one string, and the connection used for the schema closes on return.
  return SqliteAuthStore(std::make_shared<const std::string>(std::move(path)));
}

std::expected<IdentityResolution, StoreError> SqliteAuthStore::resolve_external_identity(
    const ResolveExternalIdentity& request) {
  auto conn = auth_connection(*path_);
  if (!conn) return std::unexpected(sqlite_store_error(conn.error()));
  SqliteConnection& c = **conn;
  // IMMEDIATE takes the write lock before the first lookup. With a plain BEGIN, two logins could
  // both find the identity missing and then both try to insert it.
  if (auto begun = c.execute_batch("BEGIN IMMEDIATE"); !begun) return std::unexpected(sqlite_store_error(begun.error()));
  auto user = resolve(c, request);
  if (user) {
    // A failed commit replaces the resolved user with the error, so it goes through the same
    // rollback branch as a failed lookup or insert.
    if (auto committed = c.execute_batch("COMMIT"); !committed) user = std::unexpected(std::move(committed.error()));
  }
  if (!user) {
    // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
    // would then fail. The result is ignored so that the caller gets the first error.
    if (!c.autocommit()) (void)c.execute_batch("ROLLBACK");
    return std::unexpected(sqlite_store_error(user.error()));
  }
  return std::move(*user);
}

}  // namespace marnivole
