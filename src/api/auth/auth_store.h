// AuthStore: the users store of the OIDC login, opened anew for each
// callback and dropped at its end.
//
// from_config reads AUTH_DB_URL (auth_db_url):
//   begins with "sqlite:///" (exactly, case matters)
//       SqliteAuthStore::open of the rest ("sqlite:///auth.sqlite" is
//       auth.sqlite in the working directory; a fourth slash makes the path
//       absolute): missing directories and the auth tables created
//   begins with "postgresql://" or "postgres://"
//       PostgresAuthStore::from_dsn of the whole URL, then ensure_schema
//       (the tables in the first schema of the connection's search path)
//   else "AUTH_DB_URL backend is not supported"
// A failure answers the store error's display text (PostgreSQL texts carry
// no password: store-postgres/core/dsn_secrets.h). The callback shows it after
// "Auth store failed: ".
//
// Thread-safety: one store per callback; not shared.
#ifndef MARNIVOLE_API_AUTH_AUTH_STORE_H_
#define MARNIVOLE_API_AUTH_AUTH_STORE_H_

#include <expected>
#include <memory>
#include <string>

#include "api/auth/auth_config.h"
#include "store/read_interfaces.h"

namespace marnivole {

class AuthStore {
 public:
  static std::expected<AuthStore, std::string> from_config(const AuthConfig& config);

  std::expected<IdentityResolution, StoreError> resolve_external_identity(const ResolveExternalIdentity& request) {
    return backend_->resolve_external_identity(request);
  }

 private:
  explicit AuthStore(std::unique_ptr<AuthIdentityStore> backend) : backend_(std::move(backend)) {}

  std::unique_ptr<AuthIdentityStore> backend_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_AUTH_STORE_H_
