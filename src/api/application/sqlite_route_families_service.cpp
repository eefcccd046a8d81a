/*
 * Opens a SQLite store, moves it into a new service and returns that as a shared pointer; when the
 * store cannot be opened, the caller gets only its error text.
 */
#include "api/application/sqlite_route_families_service.h"

namespace marnivole {

std::expected<std::shared_ptr<SqliteRouteFamiliesService>, std::string> SqliteRouteFamiliesService::open(
    const std::string& path) {
  DatabaseResult<SqliteStore> store = SqliteStore::open(path);
  if (!store) return std::unexpected(store.error().display());
  // The queue bound is read by the base, after the store was opened.
  return std::shared_ptr<SqliteRouteFamiliesService>(new SqliteRouteFamiliesService(std::move(*store)));
}

DatabaseResult<std::vector<std::string>> SqliteRouteFamiliesService::repair_orphaned_lane_claims(
    std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) {
  // The result of the repair, or its error, goes back to the caller unchanged.
  return store_.immediate([&](SqliteUnitOfWork& uow) {
    return uow.repair_orphaned_claimed_lane_messages(namespace_name, inbox_id, limit);
  });
}

}  // namespace marnivole

