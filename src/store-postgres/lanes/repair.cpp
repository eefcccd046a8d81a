/*
 * Returns claimed messages whose lease is missing or has run out to the pending state. The free
 * function first selects and locks the rows, then updates them one by one, so it needs an open
 * transaction to hold the locks between the statements; the store's method supplies one and hands
 * out the ids only once it has committed.
 */
#include "store-postgres/lanes/repair.h"

#include "store-postgres/core/store.h"
#include "store-postgres/lanes/messages.h"

namespace marnivole {
namespace {

constexpr std::string_view kSelectSql =
    "SELECT message_id FROM {} WHERE namespace=$1 AND ($2::TEXT IS NULL OR inbox_id=$2) AND status='claimed' AND "
    "(lease_until IS NULL OR lease_until<=NOW()) ORDER BY seq ASC, created_at ASC LIMIT $3 FOR UPDATE SKIP LOCKED";

// Repeats the select's conditions. NOW() is the transaction's start time in PostgreSQL, so both
// statements judge a lease against the same instant.
constexpr std::string_view kRepairSql =
    "UPDATE {} SET status='pending', claimed_by=NULL, lease_until=NULL WHERE message_id=$1 AND status='claimed' AND "
    "(lease_until IS NULL OR lease_until<=NOW())";

}  // namespace

DatabaseResult<std::vector<std::string>> repair_orphaned_claimed_lane_messages(
    PgConnection& tx, const Tables& tables, std::string_view namespace_name,
    const std::optional<std::string>& inbox_id, std::uint64_t limit) {
  std::vector<std::string> ids;
  if (limit == 0) return ids;
  auto rows = tx.query(compose_sql(kSelectSql, {tables.projected_lane_messages}),
                       {PgParam::text(namespace_name), PgParam::optional_text(inbox_id),
                        PgParam::int8(bigint_limit(limit))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  ids.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    auto id = rows->row(i).text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.emplace_back(*id);
  }
  const std::string repair = compose_sql(kRepairSql, {tables.projected_lane_messages});
  for (const std::string& id : ids) {
    if (auto repaired = tx.execute(repair, {PgParam::text(id)}); !repaired) {
      return std::unexpected(std::move(repaired.error()));
    }
  }
  return ids;
}

// The transaction's callback returns no value, so the ids leave it through the captured vector. If
// the commit fails they are dropped and only the error is answered.
DatabaseResult<std::vector<std::string>> PostgresStore::repair_orphaned_claimed_lane_messages(
    std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) const {
  std::vector<std::string> ids;
  auto done = run_transaction([&](PostgresUnitOfWork& uow) -> DatabaseResult<void> {
    // The qualified name is needed: inside the class the member of the same name hides the free
    // function.
    auto repaired = marnivole::repair_orphaned_claimed_lane_messages(uow.tx(), uow.tables(), namespace_name, inbox_id,
                                                                     limit);
    if (!repaired) return std::unexpected(std::move(repaired.error()));
    ids = std::move(*repaired);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return ids;
}

}  // namespace marnivole
