/*
 * Picks the locking by the concrete type behind the UnitOfWork: a PostgresUnitOfWork takes its
 * registry and service locks, while on another backend the two lock calls succeed without doing
 * anything. The combined lock and read goes through the same path, so its row is read only once
 * the locks are held.
 */
#include "api/services/service_locks.h"

#include <string>

#include "api/services/service_nodes.h"
#include "store-postgres/postgres_unit_of_work.h"

namespace marnivole {

DatabaseResult<void> lock_service_row(UnitOfWork& uow, std::string_view service_id) {
  auto* postgres = dynamic_cast<PostgresUnitOfWork*>(&uow);
  if (postgres == nullptr) return {};
  // A failed registry lock ends the call here, so the service lock is not requested without it.
  if (auto registry = postgres->lock_service_registry(false); !registry) return registry;
  return postgres->lock_service(service_id);
}

DatabaseResult<void> lock_every_service_row(UnitOfWork& uow) {
  auto* postgres = dynamic_cast<PostgresUnitOfWork*>(&uow);
  if (postgres == nullptr) return {};
  return postgres->lock_service_registry(true);
}

DatabaseResult<std::optional<NamedProjection>> lock_and_read_service_row(UnitOfWork& uow,
                                                                         std::string_view service_id) {
  auto* postgres = dynamic_cast<PostgresUnitOfWork*>(&uow);
  if (postgres == nullptr) {
    return uow.run(store_op::GetNamedProjection{.namespace_name = std::string(kServiceRegistryNamespace),
                                                .key = std::string(service_id)});
  }
  if (auto locked = lock_service_row(uow, service_id); !locked) return std::unexpected(std::move(locked.error()));
  return postgres->lock_named_projection(kServiceRegistryNamespace, service_id);
}

}  // namespace marnivole
