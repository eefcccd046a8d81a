#include "api/services/service_locks.h"

#include "store-postgres/postgres_unit_of_work.h"

namespace marnivole {

DatabaseResult<void> lock_service_row(UnitOfWork& uow, std::string_view service_id) {
  auto* postgres = dynamic_cast<PostgresUnitOfWork*>(&uow);
  if (postgres == nullptr) return {};
  if (auto registry = postgres->lock_service_registry(false); !registry) return registry;
  return postgres->lock_service(service_id);
}

DatabaseResult<void> lock_every_service_row(UnitOfWork& uow) {
  auto* postgres = dynamic_cast<PostgresUnitOfWork*>(&uow);
  if (postgres == nullptr) return {};
  return postgres->lock_service_registry(true);
}

}  // namespace marnivole
