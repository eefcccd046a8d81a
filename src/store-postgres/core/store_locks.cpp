// The application locks of PostgresUnitOfWork (store_op::Lock,
// store/store_lock.h): each scope is an advisory lock of the transaction
// (core/advisory_lock.h) whose key carries a qualified table of the store, so
// stores in different schemas of one database do not meet.
//
//   scope                   class  key
//   kServiceRegistry        25     "service-registry", projection table
//   kService                25     "service", projection table, service id
//   kWorkflowDesign         23     "workflow-design", entity_events table,
//                                  workflow id
//   kRuntimeQueueAdmission  73     "runtime-queue-admission", lane table
//
// The mode picks pg_advisory_xact_lock or its shared form. The keys and
// classes are shared with every process that uses the same database: they
// never change.
//
// Service registry: every body that writes rows of the named projection
// "service_registry" takes the registry lock shared and then the lock of its
// service, before it reads anything, so two writers of one service run one
// after the other and neither writes a row folded without the other's
// events; a rewrite of every row takes the registry lock exclusively and so
// waits for, and holds off, every such writer. Workflow design: changes of
// one design take its lock before they read the stream; changes of
// different designs never wait for each other. Runtime queue admission:
// every run admission of one store schema takes turns. Its exclusive lock
// goes out with the body's next operation (or its commit), in the same round
// trip and before it (advisory_lock_with_next): the body holds it from that
// operation on, which is all a lock guards.
#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/unit_of_work.h"

namespace marnivole {

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::Lock& op) {
  std::string key;
  std::int64_t lock_class = 0;
  switch (op.scope) {
    case StoreLockScope::kServiceRegistry:
      key = lock_key({"service-registry", tables_->named_projections});
      lock_class = lock_class::kServiceRegistry;
      break;
    case StoreLockScope::kService:
      key = lock_key({"service", tables_->named_projections, op.key});
      lock_class = lock_class::kServiceRegistry;
      break;
    case StoreLockScope::kWorkflowDesign:
      key = lock_key({"workflow-design", tables_->entity_events, op.key});
      lock_class = lock_class::kWorkflowDesign;
      break;
    case StoreLockScope::kRuntimeQueueAdmission:
      key = lock_key({"runtime-queue-admission", tables_->projected_lane_messages});
      lock_class = lock_class::kRuntimeQueueAdmission;
      // Every admission of the schema waits while one holds it: the lock
      // goes out with the admission's first read, a round trip less under it.
      if (op.mode == StoreLockMode::kExclusive) return advisory_lock_with_next(tx_, key, lock_class);
      break;
  }
  return op.mode == StoreLockMode::kShared ? advisory_lock_shared(tx_, key, lock_class)
                                           : advisory_lock(tx_, key, lock_class);
}

}  // namespace marnivole
