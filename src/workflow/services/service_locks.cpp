/*
 * Runs its lock operations in the caller's unit of work, registry before service before row, and
 * stops at the first that fails, so a later lock is not requested without the earlier ones.
 */
#include "workflow/services/service_locks.h"

#include <string>

#include "workflow/services/service_nodes.h"

namespace marnivole {

DatabaseResult<void> lock_service_row(UnitOfWork& uow, std::string_view service_id) {
  if (auto registry = uow.run(store_op::Lock{.scope = StoreLockScope::kServiceRegistry, .key = {},
                                             .mode = StoreLockMode::kShared});
      !registry) {
    return registry;
  }
  // Keyed by service id: on PostgreSQL, writers of different services share the registry lock and
  // do not block each other here.
  return uow.run(store_op::Lock{.scope = StoreLockScope::kService, .key = std::string(service_id),
                                .mode = StoreLockMode::kExclusive});
}

DatabaseResult<void> lock_every_service_row(UnitOfWork& uow) {
  // Exclusive mode conflicts with the shared mode above, so the writers of single services are
  // held off without knowing their ids.
  return uow.run(store_op::Lock{.scope = StoreLockScope::kServiceRegistry, .key = {},
                                .mode = StoreLockMode::kExclusive});
}

DatabaseResult<std::optional<NamedProjection>> lock_and_read_service_row(UnitOfWork& uow,
                                                                         std::string_view service_id) {
  if (auto locked = lock_service_row(uow, service_id); !locked) return std::unexpected(std::move(locked.error()));
  return uow.run(store_op::LockNamedProjection{.namespace_name = std::string(kServiceRegistryNamespace),
                                               .key = std::string(service_id)});
}

}  // namespace marnivole
