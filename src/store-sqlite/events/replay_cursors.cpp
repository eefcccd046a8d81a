/*
 * Reads and writes the position a consumer has reached in a namespace, one row per pair. The unit
 * of work's operations forward to the two free functions, except the strict advance, which goes
 * through checkpoint rows built on the same connection and clock.
 */
#include "store-sqlite/events/replay_cursors.h"

#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/events/checkpoint_rows.h"

namespace marnivole {

DatabaseResult<ReplayCursor> replay_cursor(SqliteConnection& conn, std::string_view namespace_name,
                                           std::string_view consumer) {
  auto last_seq =
      conn.query_int64("SELECT last_seq FROM replay_cursors WHERE namespace = ?1 AND consumer = ?2", namespace_name,
                       consumer);
  if (!last_seq) return std::unexpected(std::move(last_seq.error()));
  // A missing row and a stored 0 give the same result, so a caller cannot tell them apart.
  return ReplayCursor{std::string(namespace_name), std::string(consumer), last_seq->value_or(0)};
}

DatabaseResult<ReplayCursor> set_replay_cursor_legacy(SqliteConnection& conn, const StoreClock& clock,
                                                      std::string_view namespace_name, std::string_view consumer,
                                                      std::int64_t last_seq) {
  auto updated_at = clock.unix_epoch_seconds();
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  // The upsert does not compare with the stored value, so setting 4 over 9 moves the cursor back.
  // Callers that need checks use StrictCursorAdvance.
  auto written = conn.execute(
      "INSERT INTO replay_cursors(namespace, consumer, last_seq, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(namespace, consumer) DO UPDATE SET last_seq = excluded.last_seq, updated_at = excluded.updated_at",
      namespace_name, consumer, last_seq, *updated_at);
  if (!written) return std::unexpected(std::move(written.error()));
  // The result is built from the arguments, not read back from the table.
  return ReplayCursor{std::string(namespace_name), std::string(consumer), last_seq};
}

DatabaseResult<ReplayCursor> SqliteUnitOfWork::run(const store_op::CursorGet& op) {
  return replay_cursor(conn_, op.namespace_name, op.consumer);
}

DatabaseResult<ReplayCursor> SqliteUnitOfWork::run(const store_op::LegacyCursorSet& op) {
  return set_replay_cursor_legacy(conn_, clock_, op.namespace_name, op.consumer, op.last_seq);
}

DatabaseResult<ReplayCursor> SqliteUnitOfWork::run(const store_op::StrictCursorAdvance& op) {
  // The adapter is made for this one call and works on the unit of work's own connection.
  SqliteCheckpointRows rows(conn_, clock_);
  return strict_advance_replay_cursor(rows, op.namespace_name, op.consumer, op.last_seq);
}

}  // namespace marnivole
