// The global counter (the one row of global_seq) and the per-user counters
// (one row of user_seq per user id; none reads as 0). A draw is one
// statement that raises and returns the value, holding the row lock until
// the transaction ends: draws of one counter follow each other without gaps,
// and a rolled-back draw gives its number back. The global draw raises every
// row of its table and must return exactly one: a table with no row, or two,
// fails it. A negative set is refused without a statement.
#include "store-postgres/core/unit_of_work.h"

namespace marnivole {

DatabaseResult<std::int64_t> PostgresUnitOfWork::run(const store_op::CurrentGlobalSeq&) {
  auto rows = tx_.query_opt(compose_sql("SELECT value FROM {} LIMIT 1", {tables_->global_seq}));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return 0;
  return rows->row(0).int8(0);
}

DatabaseResult<std::int64_t> PostgresUnitOfWork::run(const store_op::NextGlobalSeq&) {
  auto rows = tx_.query_one(compose_sql("UPDATE {} SET value=value+1 RETURNING value", {tables_->global_seq}));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->row(0).int8(0);
}

DatabaseResult<std::int64_t> PostgresUnitOfWork::run(const store_op::CurrentUserSeq& op) {
  auto rows = tx_.query_opt(compose_sql("SELECT value FROM {} WHERE user_id=$1", {tables_->user_seq}),
                            {PgParam::text(op.user_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return 0;
  return rows->row(0).int8(0);
}

DatabaseResult<std::int64_t> PostgresUnitOfWork::run(const store_op::NextUserSeq& op) {
  auto rows = tx_.query_one(
      compose_sql("INSERT INTO {}(user_id,value) VALUES($1,1) ON CONFLICT(user_id) DO UPDATE SET value={}.value+1 "
                  "RETURNING value",
                  {tables_->user_seq, tables_->user_seq}),
      {PgParam::text(op.user_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->row(0).int8(0);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::SetUserSeq& op) {
  if (op.value < 0) return std::unexpected(backend_error("sequence value must be non-negative"));
  auto written = tx_.execute(
      compose_sql("INSERT INTO {}(user_id,value) VALUES($1,$2) ON CONFLICT(user_id) DO UPDATE SET value=EXCLUDED.value",
                  {tables_->user_seq}),
      {PgParam::text(op.user_id), PgParam::int8(op.value)});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace marnivole
