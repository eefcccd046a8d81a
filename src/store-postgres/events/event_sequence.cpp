/*
 * Draws event numbers with a single upsert that creates a namespace's counter row on first use and
 * advances it afterwards.
 */
#include "store-postgres/events/event_sequence.h"

#include "store-postgres/core/unit_of_work.h"

namespace marnivole {

std::string allocation_sql(const Tables& tables) {
  // next_seq holds the number to hand out next, hence the minus one: a new namespace stores 2 and
  // returns 1, the following draw stores 3 and returns 2.
  return compose_sql(
      "INSERT INTO {} AS target(namespace, next_seq) VALUES ($1, 2) ON CONFLICT(namespace) DO UPDATE SET next_seq = "
      "target.next_seq + 1 RETURNING next_seq - 1",
      {tables.namespace_seq});
}

DatabaseResult<std::int64_t> allocate_event_seq(PgConnection& tx, const Tables& tables,
                                                std::string_view namespace_name) {
  auto rows = tx.query_one(allocation_sql(tables), {PgParam::text(namespace_name)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->row(0).int8(0);
}

DatabaseResult<std::int64_t> PostgresUnitOfWork::run(const store_op::AllocEventSeq& op) {
  if (op.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  return allocate_event_seq(tx_, *tables_, op.namespace_name);
}

}  // namespace marnivole
