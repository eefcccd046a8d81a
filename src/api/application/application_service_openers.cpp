#include "api/application/application_service_openers.h"

#include <string>
#include <utility>

#include "api/application/postgres_route_families_service.h"
#include "api/application/sqlite_route_families_service.h"

namespace marnivole {

namespace {

// The start's watch as the store's connect takes it: the stop descriptor,
// and one line when the connect takes more than a moment.
PgConnectWatch connect_watch(const OpeningWatch& watch) {
  PgConnectWatch connect;
  connect.stop_fd = watch.stop_fd;
  if (watch.waiting) {
    connect.on_slow = [&watch](std::string_view target, std::chrono::seconds bound) {
      const std::string limit =
          bound.count() > 0 ? "gives up after " + std::to_string(bound.count()) + " s" : "no time-out";
      watch.waiting("connecting to PostgreSQL at " + std::string(target) + " (" + limit + "; Ctrl-C stops the start)");
    };
  }
  return connect;
}

}  // namespace

ApplicationServiceOpeners builtin_application_service_openers() {
  ApplicationServiceOpeners openers;
  openers.postgres = [](const std::string& dsn, const std::string& schema_base,
                        const OpeningWatch& watch) -> ServiceOpening {
    auto service = PostgresRouteFamiliesService::from_dsn(dsn, schema_base);
    if (!service) return std::unexpected(std::move(service.error()));
    // The first connection is made under the start's watch; the schema's
    // statements then run on it, back in the pool.
    if (DatabaseResult<PooledConnection> first = (*service)->store().client(connect_watch(watch)); !first) {
      return std::unexpected(first.error().display());
    }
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
