// Sequences of the SQLite store: the global sequence (global_seq, one row),
// keyed user and scoped sequences (user_seq; a scope id and a user id with
// the same text are one counter); the event sequence of each namespace is
// events/event_sequence.h. Each operation is one statement; a counter at the
// largest signed 64-bit value fails its next allocation with `Sqlite`
// "integer overflow" and writes nothing.
#include "store-sqlite/core/counters.h"

#include "store-sqlite/core/unit_of_work.h"

namespace marnivole {

DatabaseError counter_overflow_error() { return sqlite_engine_error(std::string(kIntegerOverflow)); }

DatabaseResult<std::int64_t> current_global_seq(SqliteConnection& conn) {
  auto value = conn.query_int64("SELECT value FROM global_seq WHERE rowid = 1");
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(0);
}

DatabaseResult<std::int64_t> next_global_seq(SqliteConnection& conn) {
  // The guard leaves a counter at the maximum unchanged; RETURNING then
  // gives no row, which is told apart from a missing row below.
  auto value = conn.query_int64(
      "UPDATE global_seq SET value = value + 1 WHERE rowid = 1 AND value < ?1 RETURNING value", kCounterLimit);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value) return **value;
  auto current = conn.query_int64("SELECT value FROM global_seq WHERE rowid = 1");
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) return std::unexpected(counter_overflow_error());
  return std::unexpected(sqlite_engine_error(std::string(kQueryReturnedNoRows)));
}

DatabaseResult<std::int64_t> current_user_seq(SqliteConnection& conn, std::string_view user_id) {
  auto value = conn.query_int64("SELECT value FROM user_seq WHERE user_id = ?1", user_id);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(0);
}

DatabaseResult<std::int64_t> next_user_seq(SqliteConnection& conn, std::string_view user_id) {
  auto value = conn.query_int64(
      "INSERT INTO user_seq(user_id, value) VALUES (?1, 1) ON CONFLICT(user_id) DO UPDATE SET value = "
      "user_seq.value + 1 WHERE user_seq.value < ?2 RETURNING value",
      user_id, kCounterLimit);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(counter_overflow_error());
  return **value;
}

DatabaseResult<void> set_user_seq(SqliteConnection& conn, std::string_view user_id, std::int64_t value) {
  if (value < 0) return std::unexpected(sqlite_store_error_value(DatabaseError::NegativeSequence{value}));
  auto done = conn.execute(
      "INSERT INTO user_seq(user_id, value) VALUES (?1, ?2) ON CONFLICT(user_id) DO UPDATE SET value = excluded.value",
      user_id, value);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<std::int64_t> SqliteUnitOfWork::run(const store_op::NextGlobalSeq&) { return next_global_seq(conn_); }

DatabaseResult<std::int64_t> SqliteUnitOfWork::run(const store_op::CurrentGlobalSeq&) {
  return current_global_seq(conn_);
}

DatabaseResult<std::int64_t> SqliteUnitOfWork::run(const store_op::CurrentUserSeq& op) {
  return current_user_seq(conn_, op.user_id);
}

DatabaseResult<std::int64_t> SqliteUnitOfWork::run(const store_op::NextUserSeq& op) {
  return next_user_seq(conn_, op.user_id);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::SetUserSeq& op) {
  return set_user_seq(conn_, op.user_id, op.value);
}

DatabaseResult<std::int64_t> SqliteUnitOfWork::run(const store_op::CurrentScopedSeq& op) {
  return current_user_seq(conn_, op.scope_id);
}

DatabaseResult<std::int64_t> SqliteUnitOfWork::run(const store_op::NextScopedSeq& op) {
  return next_user_seq(conn_, op.scope_id);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::SetScopedSeq& op) {
  return set_user_seq(conn_, op.scope_id, op.value);
}

}  // namespace marnivole
