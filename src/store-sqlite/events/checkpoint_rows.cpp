/*
 * Carries the row reads and writes of cursor advance and projection recovery over to the event
 * log, replay cursor and named projection functions, all on the one connection handed in. Reads
 * need only the connection, while the cursor and checkpoint writes also pass on the store's clock.
 * Nothing here begins or commits a transaction, so the writes stand or fall with the caller's.
 */
#include "store-sqlite/events/checkpoint_rows.h"

#include "store-sqlite/events/event_log.h"
#include "store-sqlite/events/named_projections.h"
#include "store-sqlite/events/replay_cursors.h"

namespace marnivole {

DatabaseBackend SqliteCheckpointRows::backend() const noexcept { return DatabaseBackend::kSqlite; }

// The store lock already makes each writer one step.
DatabaseResult<void> SqliteCheckpointRows::lock_cursor(std::string_view, std::string_view) { return {}; }
// Succeeds without touching the connection, for the same reason as lock_cursor.
DatabaseResult<void> SqliteCheckpointRows::lock_checkpoint(std::string_view, std::string_view, std::string_view,
                                                           std::string_view) {
  return {};
}

// Answers 0 for a namespace that holds no events.
DatabaseResult<std::int64_t> SqliteCheckpointRows::latest_retained_seq(std::string_view namespace_name) {
  return latest_retained_event_seq(conn_, namespace_name);
}

DatabaseResult<ReplayCursor> SqliteCheckpointRows::cursor(std::string_view namespace_name, std::string_view consumer) {
  return replay_cursor(conn_, namespace_name, consumer);
}

DatabaseResult<ReplayCursor> SqliteCheckpointRows::set_cursor(std::string_view namespace_name,
                                                              std::string_view consumer, std::int64_t last_seq) {
  return set_replay_cursor_legacy(conn_, clock_, namespace_name, consumer, last_seq);
}

// The bound is exclusive: after_seq 4 starts at the first stored event above 4. Events come in
// ascending seq, at most limit of them.
DatabaseResult<std::vector<RawEntityEvent>> SqliteCheckpointRows::raw_events_after(std::string_view namespace_name,
                                                                                   std::int64_t after_seq,
                                                                                   std::uint64_t limit) {
  return replay_raw_events(conn_, namespace_name, after_seq, limit);
}

// An empty optional is a successful answer and must be told apart from a read error.
DatabaseResult<std::optional<NamedProjection>> SqliteCheckpointRows::checkpoint(std::string_view projection_namespace,
                                                                                std::string_view projection_key) {
  return named_projection(conn_, projection_namespace, projection_key);
}

DatabaseResult<void> SqliteCheckpointRows::write_checkpoint(std::string_view projection_namespace,
                                                            std::string_view projection_key,
                                                            const NamedProjectionWrite& write) {
  return replace_named_projection(conn_, clock_, projection_namespace, projection_key, write);
}

}  // namespace marnivole
