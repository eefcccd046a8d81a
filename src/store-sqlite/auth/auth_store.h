// SqliteAuthStore: users and the external identities linked to them, in a
// SQLite file (the store's own file or another; the tables do not collide).
//
// The handle is a path: open and every resolution open their own connection
// (read-write, created when missing, busy timeout 30 s, "PRAGMA foreign_keys
// = ON;" only: no journal mode, no synchronous level, no diagnostics) and
// close it before returning.
//
// open(path): creates a missing parent directory (`Io`), opens a
// connection and creates the auth schema (`Sqlite`).
//
// resolve_external_identity, in one "BEGIN IMMEDIATE" transaction:
//   1. the identity (issuer, subject) known: its user;
//   2. new: the user with the request's e-mail text (exact bytes) - only
//      when the request's email_verified is true, else UnverifiedEmailLink
//      and nothing written -, else a new user (the request's user_id,
//      e-mail, display name, role and namespace, active, created now)
//      inserted as such - a user id that is already taken fails rather than
//      linking the identity to someone else; the identity row is then
//      inserted;
//   3. last_login_at = CURRENT_TIMESTAMP; the user row is read back.
// Any failure rolls the transaction back and reaches the caller as
// StoreError Backend "sqlite" with the SQLite store error's text. Returning
// inactive users is the login flow's to judge.
//
// Thread-safety: copies may be used from any number of threads; two
// resolutions of one new identity run one after the other (BEGIN IMMEDIATE).
#ifndef MARNIVOLE_STORE_SQLITE_AUTH_AUTH_STORE_H_
#define MARNIVOLE_STORE_SQLITE_AUTH_AUTH_STORE_H_

#include <memory>
#include <string>

#include "store/auth_records.h"
#include "store/database_error.h"
#include "store/read_interfaces.h"

namespace marnivole {

class SqliteAuthStore final : public AuthIdentityStore {
 public:
  static DatabaseResult<SqliteAuthStore> open(std::string path);

  const std::string& path() const noexcept { return *path_; }

  std::expected<IdentityResolution, StoreError> resolve_external_identity(
      const ResolveExternalIdentity& request) override;

 private:
  explicit SqliteAuthStore(std::shared_ptr<const std::string> path) : path_(std::move(path)) {}

  std::shared_ptr<const std::string> path_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_AUTH_AUTH_STORE_H_
