// The registry locks of a body that writes "service_registry" rows, taken
// before anything is read. On PostgreSQL nothing else serialises two
// mutations of one service (a row folded without a concurrent writer's
// events, or a heartbeat's stamps, would be lost): one service's writers
// take the schema's registry lock shared and then that service's lock; a
// rewrite of every row takes the registry lock exclusively
// (PostgresUnitOfWork::lock_service_registry, lock_service). On SQLite the
// store lock already serialises every write transaction: nothing is taken.
//
// Thread-safety: uses the unit of work it is given.
#ifndef MARNIVOLE_API_SERVICES_SERVICE_LOCKS_H_
#define MARNIVOLE_API_SERVICES_SERVICE_LOCKS_H_

#include <string_view>

#include "store/store_operations.h"

namespace marnivole {

DatabaseResult<void> lock_service_row(UnitOfWork& uow, std::string_view service_id);
DatabaseResult<void> lock_every_service_row(UnitOfWork& uow);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVICES_SERVICE_LOCKS_H_
