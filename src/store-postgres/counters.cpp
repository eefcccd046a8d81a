// The global counter: the one row of global_seq. A draw raises every row of
// the table and must return exactly one (a table with no row, or with two,
// fails the draw); a read of no row is 0.
#include "store-postgres/postgres_unit_of_work.h"

namespace marnivole {

DatabaseResult<std::int64_t> PostgresUnitOfWork::run(const store_op::NextGlobalSeq&) {
  auto rows = tx_.query_one(compose_sql("UPDATE {} SET value=value+1 RETURNING value", {tables_->global_seq}));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->row(0).int8(0);
}

DatabaseResult<std::int64_t> PostgresUnitOfWork::run(const store_op::CurrentGlobalSeq&) {
  auto rows = tx_.query_opt(compose_sql("SELECT value FROM {} LIMIT 1", {tables_->global_seq}));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return 0;
  return rows->row(0).int8(0);
}

}  // namespace marnivole
