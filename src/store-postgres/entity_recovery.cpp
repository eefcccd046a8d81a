// Entity-projection recovery and rebuild on PostgreSQL: the checkpoint is a
// named projection (projection namespace, key) holding an entity
// projection's payload, paired with the replay cursor (namespace, consumer)
// at the payload's last_seq. Both rows change together or not at all.
//
// The unit-of-work forms are the transaction bodies; the store forms check
// the request before taking a connection (early_checks.h) and run the body
// in a transaction of their own. Locks: class 2 on the cursor key, then
// class 3 on the projection key (then class 1 through the strict advance of
// a recovery), so recoveries and rebuilds of one cursor or one projection
// run one after the other.
//
// Recovery: validate; locks; C := cursor; P := the stored payload (none: the
// empty projection); P.last_seq != C -> Store InvalidEntityEventPayload
// "recovery projection cursor does not match durable replay cursor"; replay
// at most batch_limit events after C; L := latest retained seq; fold; write
// the checkpoint when events were folded or no row existed; abort when
// asked ("requested after entity recovery projection write"); when written,
// strict-advance the cursor to P.last_seq; report.
// Rebuild: validate; locks; C := cursor; replay everything; L; fold into the
// empty projection; always write; abort when asked ("requested after entity
// rebuild projection write"); set the cursor to P.last_seq unchecked;
// report.
#include <limits>
#include <vector>

#include "store-postgres/advisory_lock.h"
#include "store-postgres/event_log.h"
#include "store-postgres/named_projections.h"
#include "store-postgres/postgres_unit_of_work.h"
#include "store-postgres/replay_cursors.h"
#include "store/entity_recovery.h"
#include "store/recovery_validators.h"

namespace marnivole {
namespace {

// Validates the request (again: the store form checked it before taking a
// connection), takes the class-2 lock on the cursor key and the class-3 lock
// on the projection key, in that order, and reads the durable cursor.
template <class Request>
DatabaseResult<std::int64_t> lock_checkpoint(PgConnection& tx, const Tables& tables, const Request& request,
                                             std::expected<void, StoreError> (*validate)(const Request&)) {
  if (auto valid = validate(request); !valid) return std::unexpected(store_error(std::move(valid.error())));
  if (auto locked = advisory_lock(tx, cursor_lock_key(request.namespace_name, request.consumer),
                                  lock_class::kRecoveryCursor);
      !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  if (auto locked = advisory_lock(tx, cursor_lock_key(request.projection_namespace, request.projection_key),
                                  lock_class::kRecoveryProjection);
      !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  auto cursor = replay_cursor(tx, tables, request.namespace_name, request.consumer);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return cursor->last_seq;
}

}  // namespace

DatabaseResult<EntityRecoveryReport> PostgresUnitOfWork::run(const store_op::RecoverEntityProjection& op) {
  const EntityRecoveryRequest& request = op.request;
  auto cursor = lock_checkpoint(tx_, *tables_, request, &validate_entity_recovery_request);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const std::int64_t prior = *cursor;
  auto stored = named_projection(tx_, *tables_, request.projection_namespace, request.projection_key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto projection = EntityProjection::from_payload(*stored ? &(*stored)->payload : nullptr);
  if (!projection) return std::unexpected(store_error(std::move(projection.error())));
  if (projection->last_seq != prior) {
    return std::unexpected(
        store_error(StoreError::InvalidEntityEventPayload("recovery projection cursor does not match durable replay cursor")));
  }
  auto events = replay_raw_events(tx_, *tables_, request.namespace_name, prior, request.batch_limit);
  if (!events) return std::unexpected(std::move(events.error()));
  auto latest = latest_retained_event_seq(tx_, *tables_, request.namespace_name);
  if (!latest) return std::unexpected(std::move(latest.error()));
  const std::uint64_t processed = events->size();
  if (auto folded = fold_raw_events(*projection, std::move(*events), DatabaseBackend::kPostgres); !folded) {
    return std::unexpected(std::move(folded.error()));
  }
  const bool write = processed > 0 || !*stored;
  if (write) {
    if (auto written = replace_named_projection(tx_, *tables_, request.projection_namespace, request.projection_key,
                                                recovery_projection_write(*projection, *latest));
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (request.abort_after_projection) {
    return std::unexpected(
        postgres_error(DatabaseError::TransactionAborted{"requested after entity recovery projection write"}));
  }
  if (write || projection->last_seq != prior) {
    auto advanced = run(store_op::StrictCursorAdvance{request.namespace_name, request.consumer, projection->last_seq});
    if (!advanced) return std::unexpected(std::move(advanced.error()));
  }
  return recovery_report(*projection, processed, prior, *latest);
}

DatabaseResult<EntityRecoveryReport> PostgresUnitOfWork::run(const store_op::RebuildEntityProjection& op) {
  const EntityRebuildRequest& request = op.request;
  auto cursor = lock_checkpoint(tx_, *tables_, request, &validate_entity_rebuild_request);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto events =
      replay_raw_events(tx_, *tables_, request.namespace_name, 0, std::numeric_limits<std::uint64_t>::max());
  if (!events) return std::unexpected(std::move(events.error()));
  auto latest = latest_retained_event_seq(tx_, *tables_, request.namespace_name);
  if (!latest) return std::unexpected(std::move(latest.error()));
  const std::uint64_t processed = events->size();
  EntityProjection projection;
  if (auto folded = fold_raw_events(projection, std::move(*events), DatabaseBackend::kPostgres); !folded) {
    return std::unexpected(std::move(folded.error()));
  }
  if (auto written = replace_named_projection(tx_, *tables_, request.projection_namespace, request.projection_key,
                                              recovery_projection_write(projection, *latest));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (request.abort_after_projection) {
    return std::unexpected(
        postgres_error(DatabaseError::TransactionAborted{"requested after entity rebuild projection write"}));
  }
  if (auto set = set_replay_cursor_legacy(tx_, *tables_, request.namespace_name, request.consumer,
                                          projection.last_seq);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  return recovery_report(projection, processed, *cursor, *latest);
}

}  // namespace marnivole
