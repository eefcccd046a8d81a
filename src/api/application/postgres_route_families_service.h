// PostgresRouteFamiliesService: the application service of every route
// family over the PostgreSQL store (route_families_service.h).
//
// from_dsn(dsn, schema_base): rewrites the driver prefix
// (postgres_driver_dsn), parses the DSN and builds the pool with the schema
// base as the store's schema; no connection is made (the server start-up
// then ensures the schema). A failure is the store error's display text:
// "PostgreSQL operation failed: {}" for a DSN the driver cannot parse,
// "invalid PostgreSQL schema identifier {:?}" for a bad schema base.
//
// Thread-safety: as the base; the pool waits for a free connection without
// a time-out.
#ifndef MARNIVOLE_API_APPLICATION_POSTGRES_ROUTE_FAMILIES_SERVICE_H_
#define MARNIVOLE_API_APPLICATION_POSTGRES_ROUTE_FAMILIES_SERVICE_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/application/route_families_service.h"
#include "store-postgres/core/store.h"

namespace marnivole {

class PostgresRouteFamiliesService final : public RouteFamiliesService {
 public:
  static std::expected<std::shared_ptr<PostgresRouteFamiliesService>, std::string> from_dsn(
      std::string_view dsn, std::string_view schema_base);

  PostgresStore& store() noexcept override { return store_; }
  DatabaseResult<std::vector<std::string>> repair_orphaned_lane_claims(
      std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) override;

 private:
  explicit PostgresRouteFamiliesService(PostgresStore store) : store_(std::move(store)) {}

  PostgresStore store_;
};

// The DSN with a leading "postgresql+psycopg://" or "postgresql+psycopg2://"
// (compared case-sensitively) replaced by "postgresql://"; any other DSN
// unchanged.
std::string postgres_driver_dsn(std::string_view dsn);

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_POSTGRES_ROUTE_FAMILIES_SERVICE_H_
