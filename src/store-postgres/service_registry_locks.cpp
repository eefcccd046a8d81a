// The service registry locks of PostgresUnitOfWork (postgres_unit_of_work.h).
//
// Every body that writes rows of the named projection "service_registry"
// takes the registry lock of the schema in shared mode and then the lock of
// its service, before it reads anything: two writers of one service run one
// after the other, so neither writes a row folded without the other's
// events. A rewrite of every row (repair of all services) takes the
// registry lock exclusively and so waits for, and holds off, every such
// writer. The keys carry the qualified projection table, so stores in
// different schemas of one database do not meet.
#include "store-postgres/advisory_lock.h"
#include "store-postgres/postgres_unit_of_work.h"

namespace marnivole {

DatabaseResult<void> PostgresUnitOfWork::lock_service_registry(bool exclusive) {
  const std::string key = lock_key({"service-registry", tables_->named_projections});
  return exclusive ? advisory_lock(tx_, key, lock_class::kServiceRegistry)
                   : advisory_lock_shared(tx_, key, lock_class::kServiceRegistry);
}

DatabaseResult<void> PostgresUnitOfWork::lock_service(std::string_view service_id) {
  return advisory_lock(tx_, lock_key({"service", tables_->named_projections, service_id}),
                       lock_class::kServiceRegistry);
}

}  // namespace marnivole
