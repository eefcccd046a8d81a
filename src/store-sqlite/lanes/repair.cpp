/*
 * Returns expired or lease-less claims to pending in two steps: a select gathers the ids, then one
 * update per id releases the row. Both steps use a single clock reading, so they agree on what has
 * expired.
 */
#include "store-sqlite/lanes/repair.h"

#include "store-sqlite/core/query.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/runs/server_runs.h"

namespace marnivole {

DatabaseResult<std::vector<std::string>> repair_orphaned_claimed_lane_messages(
    SqliteConnection& conn, const StoreClock& clock, std::string_view namespace_name,
    const std::optional<std::string>& inbox_id, std::uint64_t limit) {
  if (limit == 0) return std::vector<std::string>();
  auto now = clock.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  std::vector<std::string> ids;
  {
    // A NULL ?2 accepts every inbox. With now at 100, leases of 100 and NULL are taken and 101 is
    // left.
    auto stmt = conn.prepare(
        "SELECT message_id FROM projected_lane_messages WHERE namespace=?1 AND (?2 IS NULL OR inbox_id=?2) AND "
        "status='claimed' AND (lease_until IS NULL OR lease_until<=?3) ORDER BY seq ASC, created_at ASC LIMIT ?4");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(namespace_name, inbox_id, *now, sqlite_limit(limit)); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    auto selected = collect_rows(*stmt, first_column_text);
    if (!selected) return std::unexpected(std::move(selected.error()));
    ids = std::move(*selected);
  }
  for (const std::string& id : ids) {
    // Repeats the select's conditions, so only a claim that is still expired is released. Unlike a
    // requeue, it leaves retry_count and available_at alone.
    auto done = conn.execute(
        "UPDATE projected_lane_messages SET status='pending', claimed_by=NULL, lease_until=NULL WHERE message_id=?1 "
        "AND status='claimed' AND (lease_until IS NULL OR lease_until<=?2)",
        id, *now);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return ids;
}

DatabaseResult<std::vector<std::string>> SqliteUnitOfWork::repair_orphaned_claimed_lane_messages(
    std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) {
  // The qualified name is needed because this member hides the free function of the same name.
  return marnivole::repair_orphaned_claimed_lane_messages(conn_, clock_, namespace_name, inbox_id, limit);
}

}  // namespace marnivole
