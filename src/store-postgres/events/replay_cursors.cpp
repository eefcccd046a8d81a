/*
 * Reads and writes a consumer's position in a namespace's event log. The free functions hold the
 * SQL for the plain read and the unchecked upsert; the unit of work's run overloads refuse an
 * empty namespace and then call them on its own connection. A strict advance goes to the shared
 * strict_advance_replay_cursor, working through PostgresCheckpointRows.
 */
#include "store-postgres/events/replay_cursors.h"

#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/events/checkpoint_rows.h"

namespace marnivole {

DatabaseResult<ReplayCursor> replay_cursor(PgConnection& conn, const Tables& tables, std::string_view namespace_name,
                                           std::string_view consumer) {
  auto rows = conn.query_opt(
      compose_sql("SELECT last_seq FROM {} WHERE namespace = $1 AND consumer = $2", {tables.replay_cursors}),
      {PgParam::text(namespace_name), PgParam::text(consumer)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Starts at 0 and changes only if a row was found, so reading an unknown consumer creates no
  // row.
  ReplayCursor cursor{std::string(namespace_name), std::string(consumer), 0};
  if (!rows->empty()) {
    auto last_seq = rows->row(0).int8(0);
    if (!last_seq) return std::unexpected(std::move(last_seq.error()));
    cursor.last_seq = *last_seq;
  }
  return cursor;
}

DatabaseResult<ReplayCursor> set_replay_cursor_legacy(PgConnection& tx, const Tables& tables,
                                                      std::string_view namespace_name, std::string_view consumer,
                                                      std::int64_t last_seq) {
  // EXCLUDED is the row proposed for insertion, so the new value wins even if lower: 99 stored and
  // 1 given leaves 1.
  auto written = tx.execute(
      compose_sql("INSERT INTO {}(namespace, consumer, last_seq, updated_at) VALUES ($1, $2, $3, NOW()) ON "
                  "CONFLICT(namespace, consumer) DO UPDATE SET last_seq = EXCLUDED.last_seq, updated_at = NOW()",
                  {tables.replay_cursors}),
      {PgParam::text(namespace_name), PgParam::text(consumer), PgParam::int8(last_seq)});
  if (!written) return std::unexpected(std::move(written.error()));
  return ReplayCursor{std::string(namespace_name), std::string(consumer), last_seq};
}

DatabaseResult<ReplayCursor> PostgresUnitOfWork::run(const store_op::CursorGet& op) {
  // The free functions don't check the namespace, so each overload does, before any SQL is sent.
  if (op.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  return replay_cursor(tx_, *tables_, op.namespace_name, op.consumer);
}

DatabaseResult<ReplayCursor> PostgresUnitOfWork::run(const store_op::LegacyCursorSet& op) {
  if (op.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  return set_replay_cursor_legacy(tx_, *tables_, op.namespace_name, op.consumer, op.last_seq);
}

DatabaseResult<ReplayCursor> PostgresUnitOfWork::run(const store_op::StrictCursorAdvance& op) {
  if (op.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  // Built on this unit of work's connection, so the cursor lock belongs to its transaction.
  PostgresCheckpointRows rows(tx_, *tables_);
  return strict_advance_replay_cursor(rows, op.namespace_name, op.consumer, op.last_seq);
}

}  // namespace marnivole
