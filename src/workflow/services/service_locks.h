// The registry locks of a body that writes "service_registry" rows, taken
// before anything is read (store locks, store/store_lock.h). On PostgreSQL
// nothing else serialises two mutations of one service (a row folded
// without a concurrent writer's events, or a heartbeat's stamps, would be
// lost): one service's writers take the registry lock (kServiceRegistry)
// shared and then that service's lock (kService) exclusively; a rewrite of
// every row takes the registry lock exclusively. On SQLite the store lock
// already serialises every write transaction: the locks take nothing.
//
// A trigger reads its row through lock_and_read_service_row: the two locks
// above and then the row itself, held until the commit
// (store_op::LockNamedProjection: on PostgreSQL a row lock, FOR UPDATE; on
// SQLite the plain read). Its lock order is registry (shared),
// service, row, then the runtime queue admission lock (class 73) and the
// lane and event locks of its writes (31, 32, 0); a run submission takes
// 73, 31, 32 only, so the two never wait for each other in a cycle.
//
// Thread-safety: uses the unit of work it is given.
#ifndef MARNIVOLE_WORKFLOW_SERVICES_SERVICE_LOCKS_H_
#define MARNIVOLE_WORKFLOW_SERVICES_SERVICE_LOCKS_H_

#include <optional>
#include <string_view>

#include "store/store_operations.h"

namespace marnivole {

DatabaseResult<void> lock_service_row(UnitOfWork& uow, std::string_view service_id);
DatabaseResult<void> lock_every_service_row(UnitOfWork& uow);
// The service's "service_registry" row, or none (then no row is locked).
DatabaseResult<std::optional<NamedProjection>> lock_and_read_service_row(UnitOfWork& uow,
                                                                         std::string_view service_id);

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_SERVICES_SERVICE_LOCKS_H_
