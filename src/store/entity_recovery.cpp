/*
 * Brings a stored entity projection up to date from the raw event log, either by one batch after
 * the durable cursor or by folding the whole retained log again. Both paths lock the checkpoint,
 * fold events into an in-memory projection, write that projection, then move the cursor to its
 * last_seq. No transaction is opened or rolled back here. An error can be returned after the
 * checkpoint row is written, so the caller has to run each call in a transaction and undo it on
 * failure.
 */
#include "store/entity_recovery.h"

#include <limits>

#include "store/raw_event_envelope.h"
#include "store/recovery_validators.h"

namespace marnivole {

// The two sequences differ while a backlog remains: the first batch of 2 from a log of 5 stores
// authoritative 5 and materialized 2.
NamedProjectionWrite recovery_projection_write(const EntityProjection& projection, std::int64_t latest) {
  NamedProjectionWrite write;
  write.payload = projection.payload();
  write.last_authoritative_seq = latest;
  write.last_materialized_seq = projection.last_seq;
  write.projection_schema_version = 1;
  write.materialization_status = "ready";
  return write;
}

EntityRecoveryReport recovery_report(const EntityProjection& projection, std::uint64_t processed_count,
                                     std::int64_t prior_cursor, std::int64_t latest) {
  EntityRecoveryReport report;
  report.canonical_payload = projection.canonical_payload();
  report.digest = projection.digest();
  report.processed_count = processed_count;
  report.prior_cursor = prior_cursor;
  report.new_cursor = projection.last_seq;
  report.latest_authoritative_seq = latest;
  // Not an equality test, because pruning can leave the log's end below the cursor: cursor 3 with
  // latest 1 is caught up.
  report.caught_up = report.new_cursor >= latest;
  return report;
}

// Events folded before a failure stay in the projection, so the caller must discard it on error.
DatabaseResult<void> fold_raw_events(EntityProjection& projection, std::vector<RawEntityEvent> events,
                                     DatabaseBackend backend) {
  for (RawEntityEvent& event : events) {
    auto envelope = raw_to_entity_event(std::move(event), backend);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    if (auto folded = projection.fold(*envelope); !folded) {
      return std::unexpected(DatabaseError(backend, DatabaseError::Store{std::move(folded.error())}));
    }
  }
  return {};
}

namespace {

// Validates the request (again, where the store form checked it before
// taking a connection), locks the checkpoint and reads the durable cursor.
template <class Request>
DatabaseResult<std::int64_t> lock_entity_checkpoint(CheckpointRows& rows, const Request& request,
                                                    std::expected<void, StoreError> (*validate)(const Request&)) {
  if (auto valid = validate(request); !valid) {
    return std::unexpected(DatabaseError(rows.backend(), DatabaseError::Store{std::move(valid.error())}));
  }
  // The lock comes before the cursor read, so the cursor and the payload compared with it later
  // are both read under it.
  if (auto locked = rows.lock_checkpoint(request.namespace_name, request.consumer, request.projection_namespace,
                                         request.projection_key);
      !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  auto cursor = rows.cursor(request.namespace_name, request.consumer);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return cursor->last_seq;
}

}  // namespace

DatabaseResult<EntityRecoveryReport> recover_entity_projection(CheckpointRows& rows,
                                                               const EntityRecoveryRequest& request) {
  auto cursor = lock_entity_checkpoint(rows, request, &validate_entity_recovery_request);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const std::int64_t prior = *cursor;
  auto stored = rows.checkpoint(request.projection_namespace, request.projection_key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The outer result is a failed read, the inner optional a missing row; null yields the empty
  // projection, at sequence 0.
  auto projection = EntityProjection::from_payload(*stored ? &(*stored)->payload : nullptr);
  if (!projection) {
    return std::unexpected(DatabaseError(rows.backend(), DatabaseError::Store{std::move(projection.error())}));
  }
  // The batch starts after the cursor, so the payload must stand exactly there. With the payload
  // at 3 and the cursor at 2, event 3 would be folded twice; with no row and the cursor at 5,
  // events 1 to 5 would be skipped.
  if (projection->last_seq != prior) {
    return std::unexpected(DatabaseError(
        rows.backend(), DatabaseError::Store{StoreError::InvalidEntityEventPayload(
                            "recovery projection cursor does not match durable replay cursor")}));
  }
  auto events = rows.raw_events_after(request.namespace_name, prior, request.batch_limit);
  if (!events) return std::unexpected(std::move(events.error()));
  auto latest = rows.latest_retained_seq(request.namespace_name);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // Taken before the vector is moved away. It counts events, not sequence distance: going from 7
  // to 12 across gaps may process just 1.
  const std::uint64_t processed = events->size();
  if (auto folded = fold_raw_events(*projection, std::move(*events), rows.backend()); !folded) {
    return std::unexpected(std::move(folded.error()));
  }
  // A first run over an empty log still creates the checkpoint; a repeat run leaves the row and
  // its times untouched.
  const bool write = processed > 0 || !*stored;
  if (write) {
    if (auto written = rows.write_checkpoint(request.projection_namespace, request.projection_key,
                                             recovery_projection_write(*projection, *latest));
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (request.abort_after_projection) {
    return std::unexpected(DatabaseError(
        rows.backend(), DatabaseError::TransactionAborted{"requested after entity recovery projection write"}));
  }
  // When nothing was written, nothing was folded either, so last_seq still equals prior and the
  // cursor is left alone.
  if (write || projection->last_seq != prior) {
    auto advanced = strict_advance_replay_cursor(rows, request.namespace_name, request.consumer, projection->last_seq);
    if (!advanced) return std::unexpected(std::move(advanced.error()));
  }
  return recovery_report(*projection, processed, prior, *latest);
}

DatabaseResult<EntityRecoveryReport> rebuild_entity_projection(CheckpointRows& rows,
                                                               const EntityRebuildRequest& request) {
  auto cursor = lock_entity_checkpoint(rows, request, &validate_entity_rebuild_request);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // The whole retained log is held in memory at once.
  auto events = rows.raw_events_after(request.namespace_name, 0, std::numeric_limits<std::uint64_t>::max());
  if (!events) return std::unexpected(std::move(events.error()));
  auto latest = rows.latest_retained_seq(request.namespace_name);
  if (!latest) return std::unexpected(std::move(latest.error()));
  const std::uint64_t processed = events->size();
  // The stored payload is never read, so an unreadable or mismatched one cannot block a rebuild.
  EntityProjection projection;
  if (auto folded = fold_raw_events(projection, std::move(*events), rows.backend()); !folded) {
    return std::unexpected(std::move(folded.error()));
  }
  if (auto written = rows.write_checkpoint(request.projection_namespace, request.projection_key,
                                           recovery_projection_write(projection, *latest));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (request.abort_after_projection) {
    return std::unexpected(DatabaseError(
        rows.backend(), DatabaseError::TransactionAborted{"requested after entity rebuild projection write"}));
  }
  // The cursor may move backwards: with it at 10 and the log pruned to 7, it becomes 7.
  if (auto set = rows.set_cursor(request.namespace_name, request.consumer, projection.last_seq); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return recovery_report(projection, processed, *cursor, *latest);
}

}  // namespace marnivole
