#include "store-sqlite/lanes/claims.h"

#include "json/json_writer.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/lanes/messages.h"
#include "store-sqlite/lanes/rows.h"
#include "store-sqlite/runs/server_runs.h"

namespace marnivole {

namespace {

// A message a claim may take, with ?3 the current time: pending and due, or
// claimed with a lease that has run out.
#define MARNIVOLE_CLAIMABLE_LANE_CONDITION \
  "((status='pending' AND available_at<=?3) OR (status='claimed' AND lease_until IS NOT NULL AND lease_until<?3))"

constexpr const char* kClaimUpdate =
    "UPDATE projected_lane_messages SET status='claimed',claimed_by=?1,lease_until=?2 WHERE message_id=?3";

// The claim's rows in order up to the one that reaches the budget: the rows
// after it are never read.
DatabaseResult<std::vector<ProjectedLaneMessage>> lanes_within_budget(SqliteConnection& conn,
                                                                      const SqliteQuery& query,
                                                                      const LaneClaimByteBudget& budget) {
  auto stmt = query.prepare(conn);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<ProjectedLaneMessage> rows;
  for (std::uint64_t total = 0; total < budget.bytes;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto row = lane_from_row(*stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    total += lane_claim_bytes(*row) + budget.per_message;
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

SqliteQuery lane_claim_query(const LaneMessageClaimFilter& filter, std::int64_t now) {
  // The inbox's open messages in claim order (idx_lane_messages_open; its
  // condition is spelled as a term so the partial index applies), or those
  // of one run when the claim names one (idx_lane_messages_open_run, the
  // same order within the run): the walk stops after `limit` claimable
  // ones, so neither the settled history, nor the open messages behind
  // them, nor another run's are read. Parameters: ?1 namespace, ?2 inbox,
  // ?3 now, ?4 limit, then the optional filters in order.
  SqliteQuery query(filter.run_id ? "SELECT " MARNIVOLE_LANE_COLUMNS
                                    " FROM projected_lane_messages INDEXED BY idx_lane_messages_open_run"
                                  : "SELECT " MARNIVOLE_LANE_COLUMNS
                                    " FROM projected_lane_messages INDEXED BY idx_lane_messages_open");
  query.append(" WHERE namespace=?1 AND inbox_id=?2 AND " MARNIVOLE_OPEN_LANE_CONDITION
               " AND " MARNIVOLE_CLAIMABLE_LANE_CONDITION);
  query.bind(filter.namespace_name);
  query.bind(filter.inbox_id);
  query.bind(now);
  query.bind(sqlite_limit(filter.limit));
  const std::pair<const std::optional<std::string>*, const char*> texts[] = {
      {&filter.msg_type, " AND msg_type="}, {&filter.recipient_id, " AND recipient_id="}, {&filter.run_id, " AND run_id="}};
  for (const auto& [value, condition] : texts) {
    if (!*value) continue;
    query.append(condition);
    query.param(**value);
  }
  if (filter.message_ids) {
    JsonArray ids;
    for (const std::string& id : *filter.message_ids) ids.emplace_back(id);
    query.append(" AND message_id IN (SELECT value FROM json_each(");
    query.param(compact_json(JsonValue(std::move(ids))));
    query.append("))");
  }
  query.append(" ORDER BY seq ASC,created_at ASC,message_id ASC LIMIT ?4");
  return query;
}

DatabaseResult<std::vector<ProjectedLaneMessage>> claim_projected_lane_messages_filtered(
    SqliteConnection& conn, const StoreClock& clock, const LaneMessageClaimFilter& filter) {
  if (filter.limit == 0) return std::vector<ProjectedLaneMessage>();
  auto now = clock.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  if (filter.message_ids && filter.message_ids->empty()) return std::vector<ProjectedLaneMessage>();
  auto claimed = filter.byte_budget ? lanes_within_budget(conn, lane_claim_query(filter, *now), *filter.byte_budget)
                                    : lanes_of(conn, lane_claim_query(filter, *now));
  if (!claimed) return claimed;
  const std::int64_t lease_until = saturating_add(*now, filter.lease_seconds);
  for (ProjectedLaneMessage& message : *claimed) {
    auto done = conn.execute(kClaimUpdate, filter.claimed_by, lease_until, message.message_id);
    if (!done) return std::unexpected(std::move(done.error()));
    message.status = "claimed";
    message.claimed_by = filter.claimed_by;
    message.lease_until = StoreTime::seconds(lease_until);
  }
  return claimed;
}

DatabaseResult<std::vector<ProjectedLaneMessage>> SqliteUnitOfWork::run(
    const store_op::ClaimProjectedLaneMessages& op) {
  return claim_projected_lane_messages_filtered(conn_, clock_, op.filter);
}

}  // namespace marnivole
