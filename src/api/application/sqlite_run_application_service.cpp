#include "api/application/sqlite_run_application_service.h"

namespace marnivole {

std::expected<std::shared_ptr<SqliteRunApplicationService>, std::string> SqliteRunApplicationService::open(
    const std::string& path) {
  DatabaseResult<SqliteStore> store = SqliteStore::open(path);
  if (!store) return std::unexpected(store.error().display());
  // The queue bound is read by the base, after the store was opened.
  return std::shared_ptr<SqliteRunApplicationService>(new SqliteRunApplicationService(std::move(*store)));
}

}  // namespace marnivole

