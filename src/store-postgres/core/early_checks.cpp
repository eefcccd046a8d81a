#include "store-postgres/core/early_checks.h"

#include "store/recovery_validators.h"

namespace marnivole {

DatabaseResult<void> check_before_connection(const store_op::CompareAndSwapNamedProjection& op) {
  if (op.update.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  return {};
}

DatabaseResult<void> check_before_connection(const store_op::EnqueueIndexJob& op) {
  if (op.job.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  return {};
}

DatabaseResult<void> check_before_connection(const store_op::RecoverEntityProjection& op) {
  if (auto valid = validate_entity_recovery_request(op.request); !valid) {
    return std::unexpected(postgres_error(DatabaseError::Store{std::move(valid.error())}));
  }
  return {};
}

DatabaseResult<void> check_before_connection(const store_op::RebuildEntityProjection& op) {
  if (auto valid = validate_entity_rebuild_request(op.request); !valid) {
    return std::unexpected(postgres_error(DatabaseError::Store{std::move(valid.error())}));
  }
  return {};
}

}  // namespace marnivole
