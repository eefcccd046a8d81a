/*
 * Passes each checkpoint-row call on to the PostgreSQL functions for advisory locks, the event
 * log, replay cursors and named projections, using the connection and table names the object was
 * built with. It neither begins nor commits a transaction, so locks, reads and writes all belong
 * to the caller's. Reads and writes take no lock here: the caller locks first, then reads the
 * cursor and checkpoint, then writes. Errors go back to the caller unchanged.
 */
#include "store-postgres/events/checkpoint_rows.h"

#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/events/event_log.h"
#include "store-postgres/events/named_projections.h"
#include "store-postgres/events/replay_cursors.h"

namespace marnivole {

DatabaseBackend PostgresCheckpointRows::backend() const noexcept { return DatabaseBackend::kPostgres; }

DatabaseResult<void> PostgresCheckpointRows::lock_cursor(std::string_view namespace_name, std::string_view consumer) {
  return advisory_lock(tx_, cursor_lock_key(namespace_name, consumer), lock_class::kReplayCursor);
}

DatabaseResult<void> PostgresCheckpointRows::lock_checkpoint(std::string_view namespace_name,
                                                             std::string_view consumer,
                                                             std::string_view projection_namespace,
                                                             std::string_view projection_key) {
  // The cursor key always comes before the projection key; with one fixed order, two recoveries
  // that share both cannot each hold what the other waits for. If this lock fails, the second is
  // not tried.
  if (auto locked = advisory_lock(tx_, cursor_lock_key(namespace_name, consumer), lock_class::kRecoveryCursor);
      !locked) {
    return locked;
  }
  return advisory_lock(tx_, cursor_lock_key(projection_namespace, projection_key), lock_class::kRecoveryProjection);
}

DatabaseResult<std::int64_t> PostgresCheckpointRows::latest_retained_seq(std::string_view namespace_name) {
  return latest_retained_event_seq(tx_, tables_, namespace_name);
}

DatabaseResult<ReplayCursor> PostgresCheckpointRows::cursor(std::string_view namespace_name,
                                                            std::string_view consumer) {
  return replay_cursor(tx_, tables_, namespace_name, consumer);
}

// Passes last_seq on as given, with no comparison here against the stored position.
DatabaseResult<ReplayCursor> PostgresCheckpointRows::set_cursor(std::string_view namespace_name,
                                                                std::string_view consumer, std::int64_t last_seq) {
  return set_replay_cursor_legacy(tx_, tables_, namespace_name, consumer, last_seq);
}

DatabaseResult<std::vector<RawEntityEvent>> PostgresCheckpointRows::raw_events_after(std::string_view namespace_name,
                                                                                     std::int64_t after_seq,
                                                                                     std::uint64_t limit) {
  return replay_raw_events(tx_, tables_, namespace_name, after_seq, limit);
}

// A failed read is an error in the result; an empty optional inside a good result means no such
// row is stored.
DatabaseResult<std::optional<NamedProjection>> PostgresCheckpointRows::checkpoint(
    std::string_view projection_namespace, std::string_view projection_key) {
  return named_projection(tx_, tables_, projection_namespace, projection_key);
}

DatabaseResult<void> PostgresCheckpointRows::write_checkpoint(std::string_view projection_namespace,
                                                              std::string_view projection_key,
                                                              const NamedProjectionWrite& write) {
  return replace_named_projection(tx_, tables_, projection_namespace, projection_key, write);
}

}  // namespace marnivole
