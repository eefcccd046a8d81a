// Entity projection recovery and rebuild on the SQLite store
// (store/entity_recovery.h) over the connection's checkpoint rows
// (events/checkpoint_rows.h).
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/events/checkpoint_rows.h"
#include "store/entity_recovery.h"

namespace marnivole {

DatabaseResult<EntityRecoveryReport> SqliteUnitOfWork::run(const store_op::RecoverEntityProjection& op) {
  SqliteCheckpointRows rows(conn_, clock_);
  return recover_entity_projection(rows, op.request);
}

DatabaseResult<EntityRecoveryReport> SqliteUnitOfWork::run(const store_op::RebuildEntityProjection& op) {
  SqliteCheckpointRows rows(conn_, clock_);
  return rebuild_entity_projection(rows, op.request);
}

}  // namespace marnivole
