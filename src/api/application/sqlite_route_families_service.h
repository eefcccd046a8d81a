// SqliteRouteFamiliesService: the application service of every route family
// over the SQLite store (route_families_service.h).
//
// open(path): opens the store at the path as given (its parent directory and
// the schema are created where missing). A failure is the store error's
// display text, such as "filesystem operation failed: {}" or "SQLite
// operation failed: {}"; nothing else is created then.
//
// Thread-safety: as the base; the store serialises its writes with its lock.
// Requests run on the I/O thread that read them (executes_on_io_thread):
// the store work is local, and the hand-off to a blocking thread and back
// would cost more than most of it.
#ifndef MARNIVOLE_API_APPLICATION_SQLITE_ROUTE_FAMILIES_SERVICE_H_
#define MARNIVOLE_API_APPLICATION_SQLITE_ROUTE_FAMILIES_SERVICE_H_

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "api/application/route_families_service.h"
#include "store-sqlite/core/store.h"

namespace marnivole {

class SqliteRouteFamiliesService final : public RouteFamiliesService {
 public:
  static std::expected<std::shared_ptr<SqliteRouteFamiliesService>, std::string> open(const std::string& path);

  SqliteStore& store() noexcept override { return store_; }
  bool executes_on_io_thread() const noexcept override { return true; }
  DatabaseResult<std::vector<std::string>> repair_orphaned_lane_claims(
      std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) override;

 private:
  explicit SqliteRouteFamiliesService(SqliteStore store) : store_(std::move(store)) {}

  SqliteStore store_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_SQLITE_ROUTE_FAMILIES_SERVICE_H_
