/*
 * Opens the login's user store from a DSN or a parsed config, and turns result rows and database
 * errors into the login's own types. from_dsn parses, then hands the config to from_config, which
 * builds the pool. postgres_auth_user needs only a row, so the caller's SELECT must list the
 * columns in the order read here.
 */
#include "store-postgres/postgres_auth_store.h"

namespace marnivole {
namespace {

// The outer result fails when the column can't be read; the inner optional is empty for SQL NULL,
// which is a success. Text is copied into an owned string.
DatabaseResult<std::optional<std::string>> optional_text(const PgRow& row, int column) {
  auto value = row.optional_text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**value));
}

}  // namespace

DatabaseResult<PostgresAuthStore> PostgresAuthStore::from_dsn(std::string_view dsn) {
  auto config = PgConfig::parse(dsn);
  if (!config) return std::unexpected(std::move(config.error()));
  return from_config(std::move(*config));
}

DatabaseResult<PostgresAuthStore> PostgresAuthStore::from_config(PgConfig config) {
  return PostgresAuthStore(PgPool(std::move(config.dsn), default_pool_size()));
}

DatabaseResult<AuthUser> postgres_auth_user(const PgRow& row) {
  AuthUser user;
  // Columns are checked one by one, so the first unreadable one decides the error and the partly
  // filled user is dropped.
  auto user_id = row.text(0);
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  user.user_id.assign(*user_id);
  auto email = row.text(1);
  if (!email) return std::unexpected(std::move(email.error()));
  user.email.assign(*email);
  auto display_name = optional_text(row, 2);
  if (!display_name) return std::unexpected(std::move(display_name.error()));
  user.display_name = std::move(*display_name);
  auto active = row.boolean(3);
  if (!active) return std::unexpected(std::move(active.error()));
  user.is_active = *active;
  auto role = optional_text(row, 4);
  if (!role) return std::unexpected(std::move(role.error()));
  user.global_role = std::move(*role);
  auto ns = optional_text(row, 5);
  if (!ns) return std::unexpected(std::move(ns.error()));
  user.global_ns = std::move(*ns);
  return user;
}

StoreError postgres_auth_store_error(DatabaseError error) { return StoreError::Backend("postgres", error.display()); }

}  // namespace marnivole
