// Entity-projection recovery and rebuild on PostgreSQL
// (store/entity_recovery.h) over the transaction's checkpoint rows
// (events/checkpoint_rows.h, which states the locks).
//
// The unit-of-work forms are the transaction bodies; the store forms check
// the request before taking a connection (core/early_checks.h) and run the
// body in a transaction of their own.
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/events/checkpoint_rows.h"
#include "store/entity_recovery.h"

namespace marnivole {

DatabaseResult<EntityRecoveryReport> PostgresUnitOfWork::run(const store_op::RecoverEntityProjection& op) {
  PostgresCheckpointRows rows(tx_, *tables_);
  return recover_entity_projection(rows, op.request);
}

DatabaseResult<EntityRecoveryReport> PostgresUnitOfWork::run(const store_op::RebuildEntityProjection& op) {
  PostgresCheckpointRows rows(tx_, *tables_);
  return rebuild_entity_projection(rows, op.request);
}

}  // namespace marnivole
