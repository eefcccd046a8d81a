/*
 * Changes stored lane messages with one UPDATE per operation. Ack, requeue and dead-letter carry
 * their checks in the WHERE clause, so no earlier read is needed and a message that fails them is
 * left as it is. The status, link and payload updates select by message_id alone and ignore who
 * holds the claim.
 */
#include "store-sqlite/lanes/settlement.h"

#include "json/error_text.h"
#include "store/recorded_runtime_rules.h"
#include "store-sqlite/core/status_terms.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/lanes/messages.h"

namespace marnivole {

DatabaseResult<void> update_projected_lane_message_status(SqliteConnection& conn, std::string_view message_id,
                                                          std::string_view status,
                                                          const std::optional<std::string>& error_json) {
  // Claim and lease are cleared under the same term, so they go together or stay together. An
  // absent error keeps the stored one through COALESCE.
  auto done = conn.execute(
      "UPDATE projected_lane_messages SET status=?1,error_json=COALESCE(?2,error_json),claimed_by=CASE WHEN "
      MARNIVOLE_LANE_ENDS_CLAIM_TERM " THEN NULL ELSE claimed_by END,lease_until=CASE WHEN "
      MARNIVOLE_LANE_ENDS_CLAIM_TERM " THEN NULL ELSE lease_until END WHERE message_id=?3",
      status, error_json, message_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> update_projected_lane_message_payload(SqliteConnection& conn, std::string_view message_id,
                                                           std::string_view payload_json) {
  auto changed =
      conn.execute("UPDATE projected_lane_messages SET payload_json=?1 WHERE message_id=?2", payload_json, message_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // SQLite counts matched rows even when the value is unchanged, so writing the same payload again
  // passes, while an unknown id gives 0 and a conflict.
  if (*changed != 1) {
    return std::unexpected(recorded_runtime_conflict(DatabaseBackend::kSqlite, 
        error_text("lane message {} payload update matched {} rows", {Quoted{message_id}, *changed})));
  }
  return {};
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::UpdateProjectedLaneMessageStatus& op) {
  return update_projected_lane_message_status(conn_, op.message_id, op.status, op.error_json);
}

// All four links are overwritten as given, with no COALESCE, so the caller must also pass those it
// wants to keep.
DatabaseResult<void> SqliteUnitOfWork::run(const store_op::UpdateProjectedLaneMessageLinks& op) {
  auto done = conn_.execute(
      "UPDATE projected_lane_messages SET prev_message_id=?1,next_message_id=?2,inbox_tail_message_id=?3,"
      "conversation_tail_message_id=?4 WHERE message_id=?5",
      op.prev_message_id, op.next_message_id, op.inbox_tail_message_id, op.conversation_tail_message_id,
      op.message_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::AckProjectedLaneMessage& op) {
  // A message claimed by one worker and acked by another matches no row, yet the call still
  // succeeds.
  auto done = conn_.execute(
      "UPDATE projected_lane_messages SET status='completed',claimed_by=NULL,lease_until=NULL WHERE message_id=?1 AND "
      MARNIVOLE_LANE_NOT_SETTLED_TERM " AND (claimed_by IS NULL OR claimed_by=?2)",
      op.message_id, op.claimed_by);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::RequeueProjectedLaneMessage& op) {
  auto now = clock_.unix_epoch_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  // Clamped before the addition, so a message never becomes available before now: at 1000, a delay
  // of -7 gives 1000 and 30 gives 1030.
  const std::int64_t available_at = saturating_add(*now, op.delay_seconds < 0 ? 0 : op.delay_seconds);
  // retry_count is raised from the stored value inside the statement. Clearing the claim lets any
  // caller settle the message next.
  auto done = conn_.execute(
      "UPDATE projected_lane_messages SET status='pending',claimed_by=NULL,lease_until=NULL,retry_count=retry_count+1,"
      "available_at=?1,error_json=COALESCE(?2,error_json) WHERE message_id=?3 AND " MARNIVOLE_LANE_NOT_SETTLED_TERM
      " AND (claimed_by IS NULL OR claimed_by=?4)",
      available_at, op.error_json, op.message_id, op.claimed_by);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Unlike a requeue, this keeps retry_count and available_at.
DatabaseResult<void> SqliteUnitOfWork::run(const store_op::DeadLetterProjectedLaneMessage& op) {
  auto done = conn_.execute(
      "UPDATE projected_lane_messages SET status='dead-letter',claimed_by=NULL,lease_until=NULL,error_json=COALESCE("
      "?1,error_json) WHERE message_id=?2 AND " MARNIVOLE_LANE_NOT_SETTLED_TERM " AND (claimed_by IS NULL OR "
      "claimed_by=?3)",
      op.error_json, op.message_id, op.claimed_by);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::UpdateProjectedLaneMessagePayload& op) {
  return update_projected_lane_message_payload(conn_, op.message_id, op.payload_json);
}

}  // namespace marnivole
