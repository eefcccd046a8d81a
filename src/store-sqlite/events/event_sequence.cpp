// The event sequence of each namespace on the SQLite store
// (namespace_seq.next_seq = the next number to hand out): one statement per
// allocation; a counter at the largest signed 64-bit value fails its next
// allocation with `Sqlite` "integer overflow" and writes nothing.
#include "store-sqlite/events/event_sequence.h"

#include "store-sqlite/core/counters.h"
#include "store-sqlite/core/unit_of_work.h"

namespace marnivole {

DatabaseResult<std::int64_t> alloc_event_seq(SqliteConnection& conn, std::string_view namespace_name) {
  // next_seq is the number to hand out; at the maximum, moving it on would
  // overflow, so that allocation fails.
  auto value = conn.query_int64(
      "INSERT INTO namespace_seq(namespace, next_seq) VALUES (?1, 2) ON CONFLICT(namespace) DO UPDATE SET next_seq = "
      "namespace_seq.next_seq + 1 WHERE namespace_seq.next_seq < ?2 RETURNING next_seq - 1",
      namespace_name, kCounterLimit);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(counter_overflow_error());
  return **value;
}

DatabaseResult<std::int64_t> SqliteUnitOfWork::run(const store_op::AllocEventSeq& op) {
  return alloc_event_seq(conn_, op.namespace_name);
}

}  // namespace marnivole
