#include "store-postgres/lanes/claims.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "store-postgres/core/query.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/lanes/messages.h"
#include "store-postgres/lanes/rows.h"

namespace marnivole {

// The claim is a prepared statement, planned once for every value, so it is
// written for the plan it must get whatever the values are:
//  - only the optional conditions in use are written (a condition the planner
//    cannot see through, like "$5 IS NULL OR run_id=$5", makes it guess a
//    handful of rows, and it then reads and sorts every open message of the
//    inbox instead of walking idx_lane_messages_open from the front);
//  - the ids picked come out as an array the UPDATE looks up by primary key,
//    so no guess of their number turns that into a scan of the table.
// message_id is ordered under the "C" collation: byte order.
// With a byte budget the rows picked (and locked) go through a running sum
// of their bytes in claim order, and those whose predecessors already reach
// the budget are left out (still locked until the transaction ends, so a
// concurrent claim passes over them meanwhile).
PgQuery lane_claim_statement(const Tables& tables, const LaneMessageClaimFilter& filter) {
  const std::string& t = tables.projected_lane_messages;
  PgQuery q(compose_sql("UPDATE {} AS x SET status='claimed',claimed_by=", {t}));
  q.param(filter.claimed_by);
  q.append(",lease_until=NOW()+(");
  q.param(std::to_string(filter.lease_seconds));
  q.append("::TEXT||' seconds')::interval WHERE x.message_id=ANY(ARRAY(SELECT message_id FROM ");
  if (filter.byte_budget) {
    q.append(
        "(SELECT message_id,SUM(octet_length(message_id)+COALESCE(octet_length(payload_json),0)+"
        "COALESCE(octet_length(run_id),0)+COALESCE(octet_length(step_id),0)+"
        "COALESCE(octet_length(correlation_id),0)+");
    q.param(bigint_limit(filter.byte_budget->per_message));
    q.append(
        ") OVER (ORDER BY seq,created_at,message_id COLLATE \"C\" ROWS BETWEEN UNBOUNDED PRECEDING AND 1 "
        "PRECEDING) AS before FROM (SELECT message_id,seq,created_at,payload_json,run_id,step_id,correlation_id "
        "FROM ");
  }
  q.append(t);
  q.append(" WHERE namespace=");
  q.param(filter.namespace_name);
  q.append(" AND inbox_id=");
  q.param(filter.inbox_id);
  if (filter.run_id) {
    q.append(" AND ");
    q.append(lane_run_condition(q.bind(*filter.run_id)));
  }
  if (filter.msg_type) {
    q.append(" AND msg_type=");
    q.param(*filter.msg_type);
  }
  if (filter.recipient_id) {
    q.append(" AND recipient_id=");
    q.param(*filter.recipient_id);
  }
  if (filter.message_ids) {
    q.append(" AND message_id=ANY(");
    q.param(text_array_literal(*filter.message_ids));
    q.append("::TEXT[])");
  }
  q.append(
      " AND ((status='pending' AND available_at<=EXTRACT(EPOCH FROM NOW())::BIGINT) OR "
      "(status='claimed' AND lease_until IS NOT NULL AND lease_until<NOW())) "
      "ORDER BY seq,created_at,message_id COLLATE \"C\" LIMIT ");
  q.param(bigint_limit(filter.limit));
  q.append(" FOR UPDATE SKIP LOCKED");
  if (filter.byte_budget) {
    q.append(") picked) summed WHERE COALESCE(before,0)<");
    q.param(bigint_limit(filter.byte_budget->bytes));
  }
  q.append(")) RETURNING ");
  q.append(kAliasedLaneMessageColumns);
  return q;
}

bool lane_order_less(const ProjectedLaneMessage& a, const ProjectedLaneMessage& b) noexcept {
  // std::string compares as unsigned bytes, a prefix first.
  return std::tie(a.seq, a.created_at, a.message_id) < std::tie(b.seq, b.created_at, b.message_id);
}

std::string text_array_literal(const std::vector<std::string>& texts) {
  std::string literal = "{";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) literal.push_back(',');
    literal.push_back('"');
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') literal.push_back('\\');
      literal.push_back(c);
    }
    literal.push_back('"');
  }
  literal.push_back('}');
  return literal;
}

DatabaseResult<std::vector<ProjectedLaneMessage>> claim_projected_lane_messages_filtered(
    PgConnection& tx, const Tables& tables, const LaneMessageClaimFilter& filter) {
  if (filter.limit == 0) return std::vector<ProjectedLaneMessage>();
  const PgQuery claim = lane_claim_statement(tables, filter);
  auto rows = tx.query(claim.sql(), claim.params());
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto claimed = lanes_from_rows(*rows);
  if (!claimed) return claimed;
  std::sort(claimed->begin(), claimed->end(), lane_order_less);
  return claimed;
}

// ---- PostgresUnitOfWork ----

DatabaseResult<std::vector<ProjectedLaneMessage>> PostgresUnitOfWork::run(
    const store_op::ClaimProjectedLaneMessages& op) {
  return claim_projected_lane_messages_filtered(tx_, *tables_, op.filter);
}

}  // namespace marnivole
