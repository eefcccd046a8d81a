/*
 * Takes PostgreSQL advisory locks identified by a hash of their key text. The exclusive keyed
 * functions first consult the connection's record of locks its open transaction has asked for,
 * send or defer a statement if needed, and then note the lock. The shared and pair functions ask
 * the server on each call and leave that record alone.
 */
#include "store-postgres/core/advisory_lock.h"

namespace marnivole {

std::string lock_key(std::initializer_list<std::string_view> parts) {
  std::size_t size = parts.size();
  for (std::string_view part : parts) size += part.size();
  std::string key;
  key.reserve(size);
  bool first = true;
  for (std::string_view part : parts) {
    // A flag and not key.empty() decides, so an empty first part keeps its separator: ("", "b")
    // differs from ("b").
    if (!first) key.push_back(kLockKeySeparator);
    key.append(part);
    first = false;
  }
  return key;
}

std::string cursor_lock_key(std::string_view first, std::string_view second) { return lock_key({first, second}); }

DatabaseResult<void> advisory_lock(PgConnection& tx, std::string_view key, std::int64_t lock_class) {
  const bool in_transaction = tx.in_transaction();
  if (in_transaction && tx.holds_lock(key, lock_class)) return {};
  auto rows = tx.query_one("SELECT pg_advisory_xact_lock(hashtextextended($1, $2))",
                           {PgParam::text(key), PgParam::int8(lock_class)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Noted after the server's answer, so a failed request leaves no entry. Outside a transaction
  // the lock ends with its statement.
  if (in_transaction) tx.note_lock(key, lock_class);
  return {};
}

DatabaseResult<void> advisory_lock_with_next(PgConnection& tx, std::string_view key, std::int64_t lock_class) {
  const bool in_transaction = tx.in_transaction();
  if (in_transaction && tx.holds_lock(key, lock_class)) return {};
  auto held = tx.deferred("SELECT pg_advisory_xact_lock(hashtextextended($1, $2))",
                          {PgParam::text(key), PgParam::int8(lock_class)});
  if (!held) return held;
  if (in_transaction) tx.note_lock(key, lock_class);
  return {};
}

DatabaseResult<void> advisory_locks_in_order_with_next(PgConnection& tx, std::string_view first_key,
                                                       std::int64_t first_class, std::string_view second_key,
                                                       std::int64_t second_class) {
  const bool in_transaction = tx.in_transaction();
  // With just one of the two held, the whole pair is sent; the server grants the held one again at
  // once.
  if (in_transaction && tx.holds_lock(first_key, first_class) && tx.holds_lock(second_key, second_class)) return {};
  auto held = tx.deferred(
      "SELECT pg_advisory_xact_lock(hashtextextended($1, $2)),pg_advisory_xact_lock(hashtextextended($3, $4))",
      {PgParam::text(first_key), PgParam::int8(first_class), PgParam::text(second_key), PgParam::int8(second_class)});
  if (!held) return held;
  if (in_transaction) {
    tx.note_lock(first_key, first_class);
    tx.note_lock(second_key, second_class);
  }
  return {};
}

// Not noted: the record stands for exclusive locks, and an entry from here would let a later
// advisory_lock() return without excluding other shared holders.
DatabaseResult<void> advisory_lock_shared(PgConnection& tx, std::string_view key, std::int64_t lock_class) {
  auto rows = tx.query_one("SELECT pg_advisory_xact_lock_shared(hashtextextended($1, $2))",
                           {PgParam::text(key), PgParam::int8(lock_class)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

// The hash of second seeds the hash of first, so order counts and no separator is needed: ("a",
// "bc") and ("ab", "c") hash different inputs.
DatabaseResult<void> advisory_pair_lock(PgConnection& tx, std::string_view first, std::string_view second) {
  auto rows = tx.query_one("SELECT pg_advisory_xact_lock(hashtextextended($1::text, hashtextextended($2::text, 0)))",
                           {PgParam::text(first), PgParam::text(second)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

}  // namespace marnivole
