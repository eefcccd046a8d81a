/*
 * Builds the PostgreSQL-backed service from a DSN: the driver prefix is rewritten, the store is
 * prepared from the result, and the service is then constructed around that store.
 */
#include "api/application/postgres_route_families_service.h"

namespace marnivole {

std::string postgres_driver_dsn(std::string_view dsn) {
  constexpr std::string_view kTarget = "postgresql://";
  for (std::string_view prefix : {std::string_view("postgresql+psycopg://"), std::string_view("postgresql+psycopg2://")}) {
    // The "://" belongs to each prefix, so neither matches the other's DSN and their order is
    // free.
    if (dsn.starts_with(prefix)) return std::string(kTarget) + std::string(dsn.substr(prefix.size()));
  }
  return std::string(dsn);
}

// The constructor is private, so std::make_shared could not call it; the pointer is made with new
// inside this member.
std::expected<std::shared_ptr<PostgresRouteFamiliesService>, std::string> PostgresRouteFamiliesService::from_dsn(
    std::string_view dsn, std::string_view schema_base) {
  DatabaseResult<PostgresStore> store = PostgresStore::from_dsn(postgres_driver_dsn(dsn), schema_base);
  if (!store) return std::unexpected(store.error().display());
  // The queue bound is read by the base, after the store was prepared.
  return std::shared_ptr<PostgresRouteFamiliesService>(new PostgresRouteFamiliesService(std::move(*store)));
}

DatabaseResult<std::vector<std::string>> PostgresRouteFamiliesService::repair_orphaned_lane_claims(
    std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) {
  return store_.repair_orphaned_claimed_lane_messages(namespace_name, inbox_id, limit);
}

}  // namespace marnivole
