/*
 * Carries out the lane message updates as single parameterised UPDATE statements on the caller's
 * transaction. Each PostgresUnitOfWork::run() overload unpacks its operation and passes tx_ and
 * the table names to a free function, which picks an SQL pattern and binds its parameters. The
 * settlements, links and status go through update(), which discards the affected-row count; the
 * payload update runs its statement itself because it must judge that count. The order of the
 * bound parameters has to follow the $n numbers of the pattern, and these differ from one pattern
 * to the next.
 */
#include "store-postgres/lanes/settlement.h"

#include "json/error_text.h"
#include "store-postgres/core/unit_of_work.h"

namespace marnivole {
namespace {

// The settlements' guard closes each of their statements: an open status,
// unclaimed or claimed by the caller.
constexpr std::string_view kAckSql =
    "UPDATE {} SET status='completed',claimed_by=NULL,lease_until=NULL WHERE message_id=$1 "
    "AND status NOT IN ('completed','failed','cancelled','dead-letter') AND (claimed_by IS NULL OR claimed_by=$2)";

// NOW() is the start of the transaction, not of the statement, so requeues in one transaction
// share the same base. The cast to BIGINT rounds: a start at second 1000.6 with a delay of 30
// gives 1030.6, stored as 1031. COALESCE keeps the old error_json when $2 is NULL, and retry_count
// on the right side is the value before the update.
constexpr std::string_view kRequeueSql =
    "UPDATE {} SET status='pending',claimed_by=NULL,lease_until=NULL,retry_count=retry_count+1,"
    "available_at=EXTRACT(EPOCH FROM(NOW()+($1::TEXT||' seconds')::interval))::BIGINT,"
    "error_json=COALESCE($2,error_json) WHERE message_id=$3 "
    "AND status NOT IN ('completed','failed','cancelled','dead-letter') AND (claimed_by IS NULL OR claimed_by=$4)";

// The same guard as the other settlements, but the numbers shift: the error is $1, the id $2 and
// the claimer $3. Since 'dead-letter' is itself in the guard's list, a second call on the same
// message changes nothing and keeps the first error.
constexpr std::string_view kDeadLetterSql =
    "UPDATE {} SET status='dead-letter',claimed_by=NULL,lease_until=NULL,error_json=COALESCE($1,error_json) "
    "WHERE message_id=$2 "
    "AND status NOT IN ('completed','failed','cancelled','dead-letter') AND (claimed_by IS NULL OR claimed_by=$3)";

// There is no COALESCE here, unlike error_json elsewhere: a NULL parameter clears its link. A
// caller that wants to change one link must pass the current values of the other three.
constexpr std::string_view kLinksSql =
    "UPDATE {} SET prev_message_id=$1,next_message_id=$2,inbox_tail_message_id=$3,conversation_tail_message_id=$4 "
    "WHERE message_id=$5";

// The new status $1 also decides the claim. 'completed' clears claimed_by and lease_until;
// 'pending' or 'dead-letter' leaves both as they were, so a message set to 'dead-letter' this way
// can still carry a claimer, which the dead-letter settlement would have cleared.
constexpr std::string_view kStatusSql =
    "UPDATE {} SET status=$1,error_json=COALESCE($2,error_json),"
    "claimed_by=CASE WHEN $1 IN ('completed','failed','cancelled') THEN NULL ELSE claimed_by END,"
    "lease_until=CASE WHEN $1 IN ('completed','failed','cancelled') THEN NULL ELSE lease_until END "
    "WHERE message_id=$3";

// No status or claim is tested, so the payload of a completed message, or of one claimed by
// somebody else, is replaced as well.
constexpr std::string_view kPayloadSql = "UPDATE {} SET payload_json=$1 WHERE message_id=$2";

// Runs one UPDATE of the lane table and drops its count.
DatabaseResult<void> update(PgConnection& tx, const Tables& tables, std::string_view pattern,
                            std::initializer_list<PgParam> params) {
  // compose_sql() puts the table name in place of {}; the values travel separately as $n
  // parameters. A count of 0 is not an error here, which is why a settlement stopped by its guard
  // still returns success.
  auto changed = tx.execute(compose_sql(pattern, {tables.projected_lane_messages}), params);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

DatabaseResult<void> ack_projected_lane_message(PgConnection& tx, const Tables& tables, std::string_view message_id,
                                                std::string_view claimed_by) {
  return update(tx, tables, kAckSql, {PgParam::text(message_id), PgParam::text(claimed_by)});
}

DatabaseResult<void> requeue_projected_lane_message(PgConnection& tx, const Tables& tables,
                                                    std::string_view message_id, std::string_view claimed_by,
                                                    const std::optional<std::string>& error_json,
                                                    std::int64_t delay_seconds) {
  // The delay travels as text because the SQL appends ' seconds' to it before the cast to
  // interval: 30 becomes "30" and then '30 seconds'. A negative delay such as -100 becomes "0", so
  // a requeue cannot date available_at before the transaction's start, apart from rounding.
  const std::string delay = std::to_string(delay_seconds > 0 ? delay_seconds : 0);
  return update(tx, tables, kRequeueSql,
                {PgParam::text(delay), PgParam::optional_text(error_json), PgParam::text(message_id),
                 PgParam::text(claimed_by)});
}

DatabaseResult<void> dead_letter_projected_lane_message(PgConnection& tx, const Tables& tables,
                                                        std::string_view message_id, std::string_view claimed_by,
                                                        const std::optional<std::string>& error_json) {
  return update(tx, tables, kDeadLetterSql,
                {PgParam::optional_text(error_json), PgParam::text(message_id), PgParam::text(claimed_by)});
}

DatabaseResult<void> update_projected_lane_message_links(
    PgConnection& tx, const Tables& tables, std::string_view message_id,
    const std::optional<std::string>& prev_message_id, const std::optional<std::string>& next_message_id,
    const std::optional<std::string>& inbox_tail_message_id,
    const std::optional<std::string>& conversation_tail_message_id) {
  return update(tx, tables, kLinksSql,
                {PgParam::optional_text(prev_message_id), PgParam::optional_text(next_message_id),
                 PgParam::optional_text(inbox_tail_message_id), PgParam::optional_text(conversation_tail_message_id),
                 PgParam::text(message_id)});
}

DatabaseResult<void> update_projected_lane_message_status(PgConnection& tx, const Tables& tables,
                                                          std::string_view message_id, std::string_view status,
                                                          const std::optional<std::string>& error_json) {
  return update(tx, tables, kStatusSql,
                {PgParam::text(status), PgParam::optional_text(error_json), PgParam::text(message_id)});
}

DatabaseResult<void> update_projected_lane_message_payload(PgConnection& tx, const Tables& tables,
                                                           std::string_view message_id, std::string_view payload_json) {
  auto changed = tx.execute(compose_sql(kPayloadSql, {tables.projected_lane_messages}),
                            {PgParam::text(payload_json), PgParam::text(message_id)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // A message_id that matches no row gives a count of 0 and ends here, so a caller learns of a
  // missing message, which the other updates in this file do not tell.
  if (*changed != 1) {
    return std::unexpected(postgres_error(DatabaseError::RecordedRuntimeConflict{
        error_text("lane message {} payload update matched {} rows", {Quoted{message_id}, *changed})}));
  }
  return {};
}

// ---- PostgresUnitOfWork ----

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::AckProjectedLaneMessage& op) {
  // Nothing is committed by this or the overloads below; they act on tx_, and the change lasts
  // only if the surrounding transaction commits.
  return ack_projected_lane_message(tx_, *tables_, op.message_id, op.claimed_by);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::RequeueProjectedLaneMessage& op) {
  return requeue_projected_lane_message(tx_, *tables_, op.message_id, op.claimed_by, op.error_json,
                                        op.delay_seconds);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::DeadLetterProjectedLaneMessage& op) {
  return dead_letter_projected_lane_message(tx_, *tables_, op.message_id, op.claimed_by, op.error_json);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::UpdateProjectedLaneMessageLinks& op) {
  return update_projected_lane_message_links(tx_, *tables_, op.message_id, op.prev_message_id, op.next_message_id,
                                             op.inbox_tail_message_id, op.conversation_tail_message_id);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::UpdateProjectedLaneMessageStatus& op) {
  return update_projected_lane_message_status(tx_, *tables_, op.message_id, op.status, op.error_json);
}

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::UpdateProjectedLaneMessagePayload& op) {
  return update_projected_lane_message_payload(tx_, *tables_, op.message_id, op.payload_json);
}

}  // namespace marnivole
