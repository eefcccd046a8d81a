#include "api/application/application_service_openers.h"

#include <utility>

#include "api/application/postgres_route_families_service.h"
#include "api/application/sqlite_route_families_service.h"

namespace marnivole {

ApplicationServiceOpeners builtin_application_service_openers() {
  ApplicationServiceOpeners openers;
  openers.postgres = [](const std::string& dsn, const std::string& schema_base) -> ServiceOpening {
    auto service = PostgresRouteFamiliesService::from_dsn(dsn, schema_base);
    if (!service) return std::unexpected(std::move(service.error()));
    if (DatabaseResult<void> schema = (*service)->store().ensure_schema(); !schema) {
      return std::unexpected(schema.error().display());
    }
    return std::shared_ptr<ApplicationService>(std::move(*service));
  };
  openers.sqlite = [](const std::string& path) -> ServiceOpening {
    auto service = SqliteRouteFamiliesService::open(path);
    if (!service) return std::unexpected(std::move(service.error()));
    return std::shared_ptr<ApplicationService>(std::move(*service));
  };
  return openers;
}

}  // namespace marnivole
