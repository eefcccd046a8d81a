// Entity projection recovery and rebuild on the SQLite store: the stored
// projection (a named projection) and the consumer's replay cursor move
// together inside the caller's write transaction.
//
// Recover: validate; durable cursor; stored projection (absent = empty);
// its payload's last_seq must equal the cursor ("recovery projection cursor
// does not match durable replay cursor"); at most batch_limit events after
// the cursor; latest retained sequence; fold; write unless nothing was
// folded and a row was found; abort when asked (even without a write);
// strict-advance the cursor unless nothing was written and it already
// stands there. Rebuild folds every retained event from the empty
// projection, always writes, aborts when asked, then legacy-sets the cursor.
#include <limits>

#include "store-sqlite/sqlite_event_log.h"
#include "store-sqlite/sqlite_projections.h"
#include "store-sqlite/sqlite_replay_cursors.h"
#include "store-sqlite/sqlite_unit_of_work.h"
#include "store/entity_projection.h"
#include "store/entity_recovery.h"
#include "store/recovery_validators.h"

namespace marnivole {
namespace {

DatabaseError wrapped(StoreError error) { return sqlite_store_error_value(DatabaseError::Store{std::move(error)}); }

}  // namespace

DatabaseResult<EntityRecoveryReport> SqliteUnitOfWork::run(const store_op::RecoverEntityProjection& op) {
  const EntityRecoveryRequest& request = op.request;
  if (auto valid = validate_entity_recovery_request(request); !valid) {
    return std::unexpected(wrapped(std::move(valid.error())));
  }
  auto cursor = replay_cursor(conn_, request.namespace_name, request.consumer);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const std::int64_t durable = cursor->last_seq;
  auto stored = named_projection(conn_, request.projection_namespace, request.projection_key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto projection = EntityProjection::from_payload(*stored ? &(*stored)->payload : nullptr);
  if (!projection) return std::unexpected(wrapped(std::move(projection.error())));
  if (projection->last_seq != durable) {
    return std::unexpected(wrapped(
        StoreError::InvalidEntityEventPayload("recovery projection cursor does not match durable replay cursor")));
  }
  auto events = replay_raw_events(conn_, request.namespace_name, durable, request.batch_limit);
  if (!events) return std::unexpected(std::move(events.error()));
  auto latest = latest_retained_event_seq(conn_, request.namespace_name);
  if (!latest) return std::unexpected(std::move(latest.error()));
  const std::uint64_t folded = events->size();
  if (auto applied = fold_raw_events(*projection, std::move(*events), DatabaseBackend::kSqlite); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  const bool write = folded != 0 || !*stored;
  if (write) {
    auto replaced = replace_named_projection(conn_, clock_, request.projection_namespace, request.projection_key,
                                             recovery_projection_write(*projection, *latest));
    if (!replaced) return std::unexpected(std::move(replaced.error()));
  }
  if (request.abort_after_projection) return std::unexpected(sqlite_aborted_error("requested after entity recovery projection write"));
  if (write || projection->last_seq != durable) {
    auto advanced =
        strict_advance_replay_cursor(conn_, clock_, request.namespace_name, request.consumer, projection->last_seq);
    if (!advanced) return std::unexpected(std::move(advanced.error()));
  }
  return recovery_report(*projection, folded, durable, *latest);
}

DatabaseResult<EntityRecoveryReport> SqliteUnitOfWork::run(const store_op::RebuildEntityProjection& op) {
  const EntityRebuildRequest& request = op.request;
  if (auto valid = validate_entity_rebuild_request(request); !valid) {
    return std::unexpected(wrapped(std::move(valid.error())));
  }
  auto cursor = replay_cursor(conn_, request.namespace_name, request.consumer);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto events = replay_raw_events(conn_, request.namespace_name, 0, std::numeric_limits<std::uint64_t>::max());
  if (!events) return std::unexpected(std::move(events.error()));
  auto latest = latest_retained_event_seq(conn_, request.namespace_name);
  if (!latest) return std::unexpected(std::move(latest.error()));
  EntityProjection projection;
  const std::uint64_t folded = events->size();
  if (auto applied = fold_raw_events(projection, std::move(*events), DatabaseBackend::kSqlite); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  auto replaced = replace_named_projection(conn_, clock_, request.projection_namespace, request.projection_key,
                                           recovery_projection_write(projection, *latest));
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (request.abort_after_projection) return std::unexpected(sqlite_aborted_error("requested after entity rebuild projection write"));
  auto set = set_replay_cursor_legacy(conn_, clock_, request.namespace_name, request.consumer, projection.last_seq);
  if (!set) return std::unexpected(std::move(set.error()));
  return recovery_report(projection, folded, cursor->last_seq, *latest);
}

}  // namespace marnivole
