#include "api/auth/auth_store.h"

#include <string_view>

#include "store-postgres/auth/auth_store.h"
#include "store-sqlite/auth/auth_store.h"

namespace marnivole {

std::expected<AuthStore, std::string> AuthStore::from_config(const AuthConfig& config) {
  const std::string_view url = config.auth_db_url;
  constexpr std::string_view kSqlite = "sqlite:///";
  if (url.starts_with(kSqlite)) {
    auto store = SqliteAuthStore::open(std::string(url.substr(kSqlite.size())));
    if (!store) return std::unexpected(store.error().display());
    return AuthStore(std::make_unique<SqliteAuthStore>(std::move(*store)));
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    auto store = PostgresAuthStore::from_dsn(url);
    if (!store) return std::unexpected(store.error().display());
    if (auto schema = store->ensure_schema(); !schema) return std::unexpected(schema.error().display());
    return AuthStore(std::make_unique<PostgresAuthStore>(std::move(*store)));
  }
  return std::unexpected(std::string("AUTH_DB_URL backend is not supported"));
}

}  // namespace marnivole
