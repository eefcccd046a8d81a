#include "store-sqlite/lanes/messages.h"

#include <limits>

#include "json/error_text.h"
#include "json/json_writer.h"
#include "store/recorded_runtime_rules.h"
#include "store-sqlite/runs/server_runs.h"
#include "store-sqlite/core/unit_of_work.h"

namespace marnivole {
namespace {

#define MARNIVOLE_LANE_COLUMNS                                                                                    \
  "message_id,namespace,purpose,inbox_id,conversation_id,recipient_id,sender_id,msg_type,status,seq,"            \
  "conversation_seq,claimed_by,lease_until,retry_count,created_at,available_at,run_id,step_id,correlation_id,"   \
  "payload_json,error_json,prev_message_id,next_message_id,inbox_tail_message_id,conversation_tail_message_id"

// The condition of idx_lane_messages_open, word for word (SQLite uses a
// partial index only for a query that states its condition as a term).
#define MARNIVOLE_OPEN_LANE_CONDITION "status IN ('pending','claimed')"
// A message a claim may take, with ?3 the current time: pending and due, or
// claimed with a lease that has run out.
#define MARNIVOLE_CLAIMABLE_LANE_CONDITION \
  "((status='pending' AND available_at<=?3) OR (status='claimed' AND lease_until IS NOT NULL AND lease_until<?3))"

constexpr const char* kClaimUpdate =
    "UPDATE projected_lane_messages SET status='claimed',claimed_by=?1,lease_until=?2 WHERE message_id=?3";

DatabaseResult<ProjectedLaneMessage> lane_from_row(const SqliteStatement& row) {
  ProjectedLaneMessage m;
  std::optional<std::int64_t> lease_until;
  RowReader read(row);
  read.text(m.message_id);
  read.text(m.namespace_name);
  read.text(m.purpose);
  read.text(m.inbox_id);
  read.text(m.conversation_id);
  read.text(m.recipient_id);
  read.text(m.sender_id);
  read.text(m.msg_type);
  read.text(m.status);
  read.int64(m.seq);
  read.int64(m.conversation_seq);
  read.optional_text(m.claimed_by);
  read.optional_int64(lease_until);
  read.int64(m.retry_count);
  read.int64(m.created_at);
  read.int64(m.available_at);
  read.optional_text(m.run_id);
  read.optional_text(m.step_id);
  read.optional_text(m.correlation_id);
  read.optional_text(m.payload_json);
  read.optional_text(m.error_json);
  read.optional_text(m.prev_message_id);
  read.optional_text(m.next_message_id);
  read.optional_text(m.inbox_tail_message_id);
  read.optional_text(m.conversation_tail_message_id);
  if (read.failed()) return std::unexpected(read.take_error());
  if (lease_until) m.lease_until = StoreTime::seconds(*lease_until);
  return m;
}

DatabaseResult<std::vector<ProjectedLaneMessage>> lanes_of(SqliteConnection& conn, const SqliteQuery& query) {
  auto stmt = query.prepare(conn);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_rows(*stmt, lane_from_row);
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

DatabaseResult<void> project_lane_message(SqliteConnection& conn, const NewProjectedLaneMessage& m) {
  if (m.namespace_name.empty()) return std::unexpected(sqlite_store_error_value(DatabaseError::EmptyNamespace{}));
  auto seq = conn.query_required_int64(
      "SELECT COALESCE(MAX(seq),0)+1 FROM projected_lane_messages WHERE namespace=?1 AND inbox_id=?2",
      m.namespace_name, m.inbox_id);
  if (!seq) return std::unexpected(std::move(seq.error()));
  auto conversation_seq = conn.query_required_int64(
      "SELECT COALESCE(MAX(conversation_seq),0)+1 FROM projected_lane_messages WHERE namespace=?1 AND "
      "conversation_id=?2",
      m.namespace_name, m.conversation_id);
  if (!conversation_seq) return std::unexpected(std::move(conversation_seq.error()));
  std::optional<std::string> prev;
  {
    auto stmt = conn.prepare(
        "SELECT message_id FROM projected_lane_messages WHERE namespace=?1 AND inbox_id=?2 ORDER BY seq "
        "DESC,created_at DESC LIMIT 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(m.namespace_name, m.inbox_id); !bound) return bound;
    auto newest = first_row(*stmt, first_column_text);
    if (!newest) return std::unexpected(std::move(newest.error()));
    prev = std::move(*newest);
  }
  const std::string_view purpose = m.purpose.empty() ? std::string_view("user_visible") : m.purpose;
  auto done = conn.execute(
      "INSERT OR IGNORE INTO projected_lane_messages(" MARNIVOLE_LANE_COLUMNS
      ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,0,?12,?13,?14,?15,?16,?17,?18,?19,NULL,?1,?1)",
      m.message_id, m.namespace_name, purpose, m.inbox_id, m.conversation_id, m.recipient_id, m.sender_id,
      m.msg_type, m.status, *seq, *conversation_seq, m.created_at, m.available_at, m.run_id, m.step_id,
      m.correlation_id, m.payload_json, m.error_json, prev);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<std::optional<ProjectedLaneMessage>> projected_lane_message(SqliteConnection& conn,
                                                                           std::string_view message_id) {
  auto stmt = conn.prepare("SELECT " MARNIVOLE_LANE_COLUMNS " FROM projected_lane_messages WHERE message_id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(message_id); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*stmt, lane_from_row);
}

DatabaseResult<std::vector<ProjectedLaneMessage>> list_projected_lane_messages(
    SqliteConnection& conn, const LaneMessageFilter& filter, const std::optional<std::string>& run_id) {
  if (filter.limit == 0) return std::vector<ProjectedLaneMessage>();
  SqliteQuery query("SELECT " MARNIVOLE_LANE_COLUMNS " FROM projected_lane_messages");
  const std::pair<const std::optional<std::string>*, const char*> texts[] = {
      {&filter.namespace_name, "namespace="},   {&filter.purpose, "purpose="},
      {&filter.inbox_id, "inbox_id="},          {&filter.conversation_id, "conversation_id="},
      {&filter.status, "status="},              {&filter.msg_type, "msg_type="},
      {&filter.sender_id, "sender_id="},        {&filter.recipient_id, "recipient_id="},
      {&filter.correlation_id, "correlation_id="}, {&run_id, "run_id="}};
  for (const auto& [value, condition] : texts) {
    if (*value) query.where(condition, **value);
  }
  const std::pair<const std::optional<std::int64_t>*, const char*> bounds[] = {
      {&filter.created_at_gte, "created_at>="},
      {&filter.created_at_lte, "created_at<="},
      {&filter.available_at_gte, "available_at>="},
      {&filter.available_at_lte, "available_at<="}};
  for (const auto& [value, condition] : bounds) {
    if (*value) query.where(condition, **value);
  }
  query.append(filter.newest_first ? " ORDER BY created_at DESC,seq DESC,message_id DESC LIMIT "
                                   : " ORDER BY created_at ASC,seq ASC,message_id ASC LIMIT ");
  query.param(sqlite_limit(filter.limit));
  return lanes_of(conn, query);
}

DatabaseResult<std::uint64_t> count_projected_lane_messages(SqliteConnection& conn, std::string_view namespace_name,
                                                           std::string_view inbox_id, std::string_view status,
                                                           std::uint64_t limit) {
  if (limit == 0) return 0;
  auto count = conn.query_required_int64(
      "SELECT COUNT(*) FROM (SELECT 1 FROM projected_lane_messages WHERE namespace=?1 AND inbox_id=?2 AND status=?3 "
      "LIMIT ?4)",
      namespace_name, inbox_id, status, sqlite_limit(limit));
  if (!count) return std::unexpected(std::move(count.error()));
  return static_cast<std::uint64_t>(*count);
}

DatabaseResult<void> update_projected_lane_message_status(SqliteConnection& conn, std::string_view message_id,
                                                          std::string_view status,
                                                          const std::optional<std::string>& error_json) {
  auto done = conn.execute(
      "UPDATE projected_lane_messages SET status=?1,error_json=COALESCE(?2,error_json),claimed_by=CASE WHEN ?1 IN "
      "('completed','failed','cancelled') THEN NULL ELSE claimed_by END,lease_until=CASE WHEN ?1 IN "
      "('completed','failed','cancelled') THEN NULL ELSE lease_until END WHERE message_id=?3",
      status, error_json, message_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> update_projected_lane_message_payload(SqliteConnection& conn, std::string_view message_id,
                                                           std::string_view payload_json) {
  auto changed =
      conn.execute("UPDATE projected_lane_messages SET payload_json=?1 WHERE message_id=?2", payload_json, message_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) {
    return std::unexpected(recorded_runtime_conflict(DatabaseBackend::kSqlite, 
        error_text("lane message {} payload update matched {} rows", {Quoted{message_id}, *changed})));
  }
  return {};
}

SqliteQuery lane_claim_query(const LaneMessageClaimFilter& filter, std::int64_t now) {
  // The inbox's open messages in claim order (idx_lane_messages_open; its
  // condition is spelled as a term so the partial index applies): the walk
  // stops after `limit` claimable ones, so neither the settled history nor
  // the open messages behind them are read. Parameters: ?1 namespace, ?2
  // inbox, ?3 now, ?4 limit, then the optional filters in order.
  SqliteQuery query("SELECT " MARNIVOLE_LANE_COLUMNS
                    " FROM projected_lane_messages INDEXED BY idx_lane_messages_open WHERE namespace=?1 AND "
                    "inbox_id=?2 AND " MARNIVOLE_OPEN_LANE_CONDITION " AND " MARNIVOLE_CLAIMABLE_LANE_CONDITION);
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
  auto claimed = lanes_of(conn, lane_claim_query(filter, *now));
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

DatabaseResult<std::vector<std::string>> repair_orphaned_claimed_lane_messages(
    SqliteConnection& conn, const StoreClock& clock, std::string_view namespace_name,
    const std::optional<std::string>& inbox_id, std::uint64_t limit) {
  if (limit == 0) return std::vector<std::string>();
  auto now = clock.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  std::vector<std::string> ids;
  {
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
    auto done = conn.execute(
        "UPDATE projected_lane_messages SET status='pending', claimed_by=NULL, lease_until=NULL WHERE message_id=?1 "
        "AND status='claimed' AND (lease_until IS NULL OR lease_until<=?2)",
        id, *now);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return ids;
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ProjectLaneMessage& op) {
  return project_lane_message(conn_, op.message);
}

DatabaseResult<std::optional<ProjectedLaneMessage>> SqliteUnitOfWork::run(
    const store_op::GetProjectedLaneMessage& op) {
  return projected_lane_message(conn_, op.message_id);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::UpdateProjectedLaneMessageStatus& op) {
  return update_projected_lane_message_status(conn_, op.message_id, op.status, op.error_json);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::UpdateProjectedLaneMessageLinks& op) {
  auto done = conn_.execute(
      "UPDATE projected_lane_messages SET prev_message_id=?1,next_message_id=?2,inbox_tail_message_id=?3,"
      "conversation_tail_message_id=?4 WHERE message_id=?5",
      op.prev_message_id, op.next_message_id, op.inbox_tail_message_id, op.conversation_tail_message_id,
      op.message_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<std::vector<ProjectedLaneMessage>> SqliteUnitOfWork::run(
    const store_op::ListProjectedLaneMessages& op) {
  return list_projected_lane_messages(conn_, op.filter, op.run_id);
}

DatabaseResult<std::uint64_t> SqliteUnitOfWork::run(const store_op::ClearProjectedLaneMessages& op) {
  auto deleted = conn_.execute("DELETE FROM projected_lane_messages WHERE namespace=?1", op.namespace_name);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return static_cast<std::uint64_t>(*deleted);
}

DatabaseResult<std::vector<ProjectedLaneMessage>> SqliteUnitOfWork::run(
    const store_op::ClaimProjectedLaneMessages& op) {
  return claim_projected_lane_messages_filtered(conn_, clock_, op.filter);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::AckProjectedLaneMessage& op) {
  auto done = conn_.execute(
      "UPDATE projected_lane_messages SET status='completed',claimed_by=NULL,lease_until=NULL WHERE message_id=?1 AND "
      "status NOT IN ('completed','failed','cancelled','dead-letter') AND (claimed_by IS NULL OR claimed_by=?2)",
      op.message_id, op.claimed_by);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::RequeueProjectedLaneMessage& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::int64_t available_at = saturating_add(*now, op.delay_seconds < 0 ? 0 : op.delay_seconds);
  auto done = conn_.execute(
      "UPDATE projected_lane_messages SET status='pending',claimed_by=NULL,lease_until=NULL,retry_count=retry_count+1,"
      "available_at=?1,error_json=COALESCE(?2,error_json) WHERE message_id=?3 AND status NOT IN "
      "('completed','failed','cancelled','dead-letter') AND (claimed_by IS NULL OR claimed_by=?4)",
      available_at, op.error_json, op.message_id, op.claimed_by);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::DeadLetterProjectedLaneMessage& op) {
  auto done = conn_.execute(
      "UPDATE projected_lane_messages SET status='dead-letter',claimed_by=NULL,lease_until=NULL,error_json=COALESCE("
      "?1,error_json) WHERE message_id=?2 AND status NOT IN ('completed','failed','cancelled','dead-letter') AND "
      "(claimed_by IS NULL OR claimed_by=?3)",
      op.error_json, op.message_id, op.claimed_by);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::UpdateProjectedLaneMessagePayload& op) {
  return update_projected_lane_message_payload(conn_, op.message_id, op.payload_json);
}

DatabaseResult<std::uint64_t> SqliteUnitOfWork::run(const store_op::CountProjectedLaneMessages& op) {
  return count_projected_lane_messages(conn_, op.namespace_name, op.inbox_id, op.status, op.limit);
}

DatabaseResult<std::vector<std::string>> SqliteUnitOfWork::repair_orphaned_claimed_lane_messages(
    std::string_view namespace_name, const std::optional<std::string>& inbox_id, std::uint64_t limit) {
  return marnivole::repair_orphaned_claimed_lane_messages(conn_, clock_, namespace_name, inbox_id, limit);
}

}  // namespace marnivole
