#include "store-postgres/lanes/claims.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/lanes/messages.h"
#include "store-postgres/lanes/rows.h"

namespace marnivole {
namespace {

// $1 claimed_by, $2 lease seconds (decimal text), $3 namespace, $4 inbox,
// $5 run_id, $6 msg_type, $7 recipient_id, $8 message ids (array literal),
// $9 limit. message_id is ordered under the "C" collation: byte order.
constexpr std::string_view kClaimSql =
    "UPDATE {} AS x SET status='claimed',claimed_by=$1,lease_until=NOW()+($2::TEXT||' seconds')::interval "
    "FROM (SELECT message_id FROM {} WHERE namespace=$3 AND inbox_id=$4 AND ($5::TEXT IS NULL OR run_id=$5) AND "
    "($6::TEXT IS NULL OR msg_type=$6) AND ($7::TEXT IS NULL OR recipient_id=$7) AND "
    "($8::TEXT IS NULL OR message_id=ANY($8::TEXT[])) AND "
    "((status='pending' AND available_at<=EXTRACT(EPOCH FROM NOW())::BIGINT) OR "
    "(status='claimed' AND lease_until IS NOT NULL AND lease_until<NOW())) "
    "ORDER BY seq,created_at,message_id COLLATE \"C\" LIMIT $9 FOR UPDATE SKIP LOCKED) AS c "
    "WHERE x.message_id=c.message_id RETURNING {}";


}  // namespace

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
  const std::string lease = std::to_string(filter.lease_seconds);
  std::optional<std::string> message_ids;
  if (filter.message_ids) message_ids = text_array_literal(*filter.message_ids);
  const std::string& t = tables.projected_lane_messages;
  auto rows = tx.query(compose_sql(kClaimSql, {t, t, kAliasedLaneMessageColumns}),
                       {PgParam::text(filter.claimed_by), PgParam::text(lease), PgParam::text(filter.namespace_name),
                        PgParam::text(filter.inbox_id), PgParam::optional_text(filter.run_id),
                        PgParam::optional_text(filter.msg_type), PgParam::optional_text(filter.recipient_id),
                        PgParam::optional_text(message_ids), PgParam::int8(bigint_limit(filter.limit))});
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
