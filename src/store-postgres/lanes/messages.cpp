/*
 * Builds and runs the SQL behind lane messages: the projecting insert, the namespace delete, and
 * the reads that fetch, list, page and count them. Table names, column lists and optional
 * conditions are written into the {} slots as text, while values travel as $n parameters, so the
 * order of the binds must follow the numbering in the statement. Reads run on the connection
 * given, turn its rows into structs and pass a failure on as the error result. The run() overrides
 * at the end hand each operation to these functions with the unit of work's own connection and
 * tables.
 */
#include "store-postgres/lanes/messages.h"

#include <algorithm>
#include <limits>

#include <string>
#include <utility>

#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/query.h"
#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/schema.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/lanes/claims.h"
#include "store-postgres/lanes/rows.h"
#include "store/lane_listing_sql.h"
#include "store/narrow_record_rows.h"

namespace marnivole {
namespace {

// Stored in place of an empty purpose, so a listing filtered on this text also finds the messages
// that named none.
constexpr std::string_view kDefaultPurpose = "user_visible";

// $10 and $11 are created_at and available_at, $12-$16 the optional run, step, correlation,
// payload and error. MAX over no rows is NULL, which COALESCE turns into 1; an inbox whose highest
// seq is 7 gives the new row 8. Two inserts running at once could both read 7, so the numbering
// holds only under the locks project_lane_message takes first.
constexpr std::string_view kProjectSql =
    "INSERT INTO {}(message_id,namespace,purpose,inbox_id,conversation_id,recipient_id,sender_id,msg_type,status,"
    "seq,conversation_seq,claimed_by,lease_until,retry_count,created_at,available_at,run_id,step_id,correlation_id,"
    "payload_json,error_json,prev_message_id,next_message_id,inbox_tail_message_id,conversation_tail_message_id) "
    "SELECT $1,$2,$3,$4,$5,$6,$7,$8,$9,"
    "COALESCE((SELECT MAX(seq)+1 FROM {} WHERE namespace=$2 AND inbox_id=$4),1),"
    "COALESCE((SELECT MAX(conversation_seq)+1 FROM {} WHERE namespace=$2 AND conversation_id=$5),1),"
    "NULL,NULL,0,$10,$11,$12,$13,$14,$15,$16,"
    "(SELECT message_id FROM {} WHERE namespace=$2 AND inbox_id=$4 ORDER BY seq DESC,created_at DESC LIMIT 1),"
    "NULL,$1,$1 ON CONFLICT(message_id) DO NOTHING";

// The listing's conditions ($1-$13, the limit is $14); the run condition
// ($15), the order and the limit follow.
constexpr std::string_view kListLaneMessagesSql =
    "SELECT {} FROM {} WHERE ($1::TEXT IS NULL OR namespace=$1) AND ($2::TEXT IS NULL OR purpose=$2) AND "
    "($3::TEXT IS NULL OR inbox_id=$3) AND ($4::TEXT IS NULL OR conversation_id=$4) AND "
    "($5::TEXT IS NULL OR status=$5) AND ($6::TEXT IS NULL OR msg_type=$6) AND "
    "($7::TEXT IS NULL OR sender_id=$7) AND ($8::TEXT IS NULL OR recipient_id=$8) AND "
    "($9::TEXT IS NULL OR correlation_id=$9) AND ($10::BIGINT IS NULL OR created_at>=$10) AND "
    "($11::BIGINT IS NULL OR created_at<=$11) AND ($12::BIGINT IS NULL OR available_at>=$12) AND "
    "($13::BIGINT IS NULL OR available_at<=$13)";

// A page of a run's open messages ($4 the limit); after a place, $5-$8 are
// its seq twice, its created_at and its message_id.
constexpr std::string_view kOpenPageSql =
    "SELECT {} FROM {} WHERE namespace=$1 AND inbox_id=$2 AND {} AND status IN ('pending','claimed') AND "
    "correlation_id=$3{} ORDER BY seq,created_at,message_id COLLATE \"C\" LIMIT $4";
// The run id in $3 must match both run_id and correlation_id: a message of the run with another
// correlation id, or with NULL there, is not counted. The page statement has the same conditions,
// so both cover the same messages.
constexpr std::string_view kOpenRunCountSql =
    "SELECT COUNT(*) FROM {} WHERE namespace=$1 AND inbox_id=$2 AND {} AND status IN ('pending','claimed') AND "
    "correlation_id=$3";
// The row comparison goes left to right and is strict, so the row at the place itself is not
// repeated. After (5,100,"b"), the rows (5,100,"c") and (6,50,"a") follow, while (5,90,"z") does
// not. The seq>=$5 test follows from that comparison and removes no further row.
constexpr std::string_view kAfterPlaceSql =
    " AND seq>=$5 AND (seq,created_at,message_id COLLATE \"C\")>($6,$7,$8)";

}  // namespace

// Takes the locks, then sends the one insert that numbers and links the message. The inbox lock
// comes before the conversation lock in every call; if two projections took the same pair in
// opposite orders, each could wait for the other. With kWithNext the insert has not gone out when
// this returns, so success does not yet mean that the row is stored.
DatabaseResult<void> project_lane_message(PgConnection& tx, const Tables& tables,
                                          const NewProjectedLaneMessage& message, PgSend send) {
  if (message.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  // The inbox, then the conversation, sent with the insert: one round trip.
  if (auto locked = advisory_locks_in_order_with_next(
          tx, lock_key({"lane-inbox", message.namespace_name, message.inbox_id}), lock_class::kLaneInbox,
          lock_key({"lane-conversation", message.namespace_name, message.conversation_id}),
          lock_class::kLaneConversation);
      !locked) {
    return locked;
  }
  // The view points into message or at the static constant, so it stays valid for the whole call
  // without a copy.
  const std::string_view purpose = message.purpose.empty() ? kDefaultPurpose : std::string_view(message.purpose);
  const std::string& t = tables.projected_lane_messages;
  // One table fills all four slots: the insert's target, the two MAX subqueries and the lookup of
  // the inbox's newest message.
  const std::string sql = compose_sql(kProjectSql, {t, t, t, t});
  // The position in this list is the parameter number: the first entry is $1, the last $16. Naming
  // the list keeps its backing array alive to the end of the function, so both ways of sending can
  // read it.
  const std::initializer_list<PgParam> params = {
      PgParam::text(message.message_id),      PgParam::text(message.namespace_name),
      PgParam::text(purpose),                 PgParam::text(message.inbox_id),
      PgParam::text(message.conversation_id), PgParam::text(message.recipient_id),
      PgParam::text(message.sender_id),       PgParam::text(message.msg_type),
      PgParam::text(message.status),          PgParam::int8(message.created_at),
      PgParam::int8(message.available_at),    PgParam::optional_text(message.run_id),
      PgParam::optional_text(message.step_id), PgParam::optional_text(message.correlation_id),
      PgParam::optional_text(message.payload_json), PgParam::optional_text(message.error_json)};
  if (send == PgSend::kWithNext) return tx.deferred(sql, params);
  // The count would be 1 for a new row and 0 for an id already stored. Both are success, and the
  // caller is not told which one happened.
  return ignore_count(tx.execute(sql, params));
}

// Once a namespace's rows are gone, the next projection into it finds no highest seq and numbers
// its inboxes and conversations from 1 again.
DatabaseResult<std::uint64_t> clear_projected_lane_messages(PgConnection& tx, const Tables& tables,
                                                            std::string_view namespace_name) {
  return tx.execute(compose_sql("DELETE FROM {} WHERE namespace=$1", {tables.projected_lane_messages}),
                    {PgParam::text(namespace_name)});
}

// Keeps three outcomes apart: an error when the query or the reading of the row fails, an empty
// optional when no row has the id, and otherwise the message. The id alone is the key, with no
// namespace test; the insert's conflict target needs message_id to be unique, so row 0 is the only
// row.
DatabaseResult<std::optional<ProjectedLaneMessage>> get_projected_lane_message(PgConnection& client,
                                                                                const Tables& tables,
                                                                                std::string_view message_id) {
  auto rows = client.query_opt(
      compose_sql("SELECT {} FROM {} WHERE message_id=$1", {kLaneMessageColumns, tables.projected_lane_messages}),
      {PgParam::text(message_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<ProjectedLaneMessage>();
  auto message = lane_from_row(rows->row(0));
  if (!message) return std::unexpected(std::move(message.error()));
  return std::optional<ProjectedLaneMessage>(std::move(*message));
}

// With placeholder 3 and K standing for kLaneRunKeyChars this gives "left(run_id,K)=left($3,K) AND
// run_id=$3". The prefix test alone would also let in other runs that begin with the same K
// characters; the full comparison drops them. The run id appears twice in the text but is bound
// once.
std::string lane_run_condition(std::size_t placeholder) {
  const std::string run = "$" + std::to_string(placeholder);
  return compose_sql("left(run_id,{})=left({},{}) AND run_id={}", {kLaneRunKeyChars, run, kLaneRunKeyChars, run});
}

// The text and the binds must agree on whether there is a place: PostgreSQL refuses a statement
// given more or fewer parameters than it names. A first page has four, a later page eight.
PgQuery open_run_lane_page_query(const Tables& tables, const store_op::ListOpenLaneMessagesPage& page) {
  PgQuery query(compose_sql(kOpenPageSql, {kLaneMessageColumns, tables.projected_lane_messages, lane_run_condition(3),
                                           page.after ? kAfterPlaceSql : std::string_view()}));
  query.bind(page.namespace_name);
  query.bind(page.inbox_id);
  query.bind(page.run_id);
  query.bind(bigint_limit(page.limit));
  // The place's seq is bound twice because the statement names it as $5 for the range start and
  // again as $6 in the row comparison.
  if (page.after) {
    query.bind(page.after->seq);
    query.bind(page.after->seq);
    query.bind(page.after->created_at);
    query.bind(page.after->message_id);
  }
  return query;
}

// Three binds are enough, since the run condition and the correlation test both read $3.
PgQuery open_run_lane_count_query(const Tables& tables, const store_op::CountOpenRunLaneMessages& op) {
  PgQuery query(compose_sql(kOpenRunCountSql, {tables.projected_lane_messages, lane_run_condition(3)}));
  query.bind(op.namespace_name);
  query.bind(op.inbox_id);
  query.bind(op.run_id);
  return query;
}

// To go on, a caller passes the seq, created_at and message_id of the last message it received as
// the next page's place. The unique message_id breaks ties, so the order is total and no row falls
// between two pages for having an equal seq.
DatabaseResult<std::vector<ProjectedLaneMessage>> list_open_lane_messages_page(
    PgConnection& client, const Tables& tables, const store_op::ListOpenLaneMessagesPage& page) {
  // A page of no rows is answered without a statement.
  if (page.limit == 0) return std::vector<ProjectedLaneMessage>();
  const PgQuery query = open_run_lane_page_query(tables, page);
  auto rows = client.query(query.sql(), query.params());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return lanes_from_rows(*rows);
}

// COUNT gives a row holding 0 when nothing matches, so reading row 0 needs no test for an empty
// result.
DatabaseResult<std::uint64_t> count_open_run_lane_messages(PgConnection& client, const Tables& tables,
                                                           const store_op::CountOpenRunLaneMessages& op) {
  const PgQuery query = open_run_lane_count_query(tables, op);
  auto rows = client.query(query.sql(), query.params());  // COUNT(*): one row
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto count = rows->row(0).int8(0);
  if (!count) return std::unexpected(std::move(count.error()));
  // A count is never negative, so the cast to unsigned keeps its value.
  return static_cast<std::uint64_t>(*count);
}

namespace {

// The listing of `filter` (conditions, order, limit) selecting `columns`.
PgQuery lane_listing(std::string_view columns, const Tables& tables, const LaneMessageFilter& filter,
                     const std::optional<std::string>& run_id = std::nullopt) {
  // The binds below fill fixed numbers: nine texts $1-$9, four time bounds $10-$13, the limit $14.
  // An absent filter is bound as NULL, which makes its "IS NULL OR" test true, so the text stays
  // the same whichever filters are set.
  PgQuery query(compose_sql(kListLaneMessagesSql, {columns, tables.projected_lane_messages}));
  // This order must match the column tests in kListLaneMessagesSql. Swapping two entries would
  // still run, but would compare a value with the wrong column.
  for (const std::optional<std::string>* text :
       {&filter.namespace_name, &filter.purpose, &filter.inbox_id, &filter.conversation_id, &filter.status,
        &filter.msg_type, &filter.sender_id, &filter.recipient_id, &filter.correlation_id}) {
    query.bind(*text);
  }
  for (const std::optional<std::int64_t>* bound :
       {&filter.created_at_gte, &filter.created_at_lte, &filter.available_at_gte, &filter.available_at_lte}) {
    query.bind(*bound);
  }
  // Bound before the run id although LIMIT stands last in the text, so the limit is $14 with or
  // without a run condition.
  query.bind(bigint_limit(filter.limit));
  // Added while the text still ends inside the WHERE clause; after ORDER BY it would be a syntax
  // error.
  if (run_id) {
    query.append(" AND run_id=");
    query.param(*run_id);
  }
  query.append(" ORDER BY ");
  query.append(lane_listing_order(filter));
  query.append(" LIMIT $14");
  return query;
}

// Two limits apply: op.listing.limit is bound within the listing, and op.limit is handed to
// narrow_to_lane_rows. The query is changed in place, so the narrowing has to come before its text
// and parameters are read.
DatabaseResult<std::vector<LaneMessageRow>> list_lane_message_rows(PgConnection& client, const Tables& tables,
                                                                   const store_op::ListLaneMessageRows& op) {
  PgQuery query = lane_listing(kLaneMessageRowColumns, tables, op.listing);
  narrow_to_lane_rows(query, op, bigint_limit(op.limit));
  auto rows = client.query(query.sql(), query.params());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, [](const PgRow& row) { return read_lane_message_row(row); });
}

// Builds the listing with the count columns, then lets narrow_to_status_counts finish the
// statement. No run id is passed, so the listing has no run condition.
DatabaseResult<std::vector<LaneStatusCount>> count_lane_messages_by_status(PgConnection& client,
                                                                           const Tables& tables,
                                                                           const LaneMessageFilter& listing) {
  PgQuery query = lane_listing(kLaneStatusCountColumns, tables, listing);
  narrow_to_status_counts(query, listing);
  auto rows = client.query(query.sql(), query.params());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, [](const PgRow& row) { return read_lane_status_count(row); });
}

}  // namespace

// With a limit of 10 and a run id, the answer is up to 10 messages of that run, not those of the
// run found among the first 10 of the namespace.
DatabaseResult<std::vector<ProjectedLaneMessage>> list_projected_lane_messages(
    PgConnection& client, const Tables& tables, const LaneMessageFilter& filter,
    const std::optional<std::string>& run_id) {
  const PgQuery query = lane_listing(kLaneMessageColumns, tables, filter, run_id);
  auto rows = client.query(query.sql(), query.params());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return lanes_from_rows(*rows);
}

// The inner LIMIT ends the search once enough rows are found: with 500 matches and a limit of 100
// the answer is 100. An answer equal to the limit therefore means "at least that many".
DatabaseResult<std::uint64_t> count_projected_lane_messages(PgConnection& client, const Tables& tables,
                                                           std::string_view namespace_name,
                                                           std::string_view inbox_id,
                                                           const std::vector<std::string>& statuses,
                                                           std::uint64_t limit) {
  // Either case can only count to zero, so nothing is sent.
  if (limit == 0 || statuses.empty()) return 0;
  // A count of open statuses only also states the open messages' condition
  // as idx_lane_messages_open does (it changes nothing in the answer): the
  // prepared statement's generic plan, which cannot look into $3, can then
  // walk that small index. Without it that plan scans the whole table, the
  // settled history included.
  const bool only_open = std::ranges::all_of(
      statuses, [](const std::string& status) { return status == "pending" || status == "claimed"; });
  // All statuses travel as one array parameter, so their number does not change the statement's
  // text; only only_open does.
  const std::string status_array = text_array_literal(statuses);
  auto rows = client.query_one(
      compose_sql("SELECT COUNT(*) FROM (SELECT 1 FROM {} WHERE namespace=$1 AND inbox_id=$2 AND "
                  "status=ANY($3::TEXT[]){} LIMIT $4) AS counted",
                  {tables.projected_lane_messages, only_open ? " AND status IN ('pending','claimed')" : ""}),
      {PgParam::text(namespace_name), PgParam::text(inbox_id), PgParam::text(status_array),
       PgParam::int8(bigint_limit(limit))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto count = rows->row(0).int8(0);
  if (!count) return std::unexpected(std::move(count.error()));
  return static_cast<std::uint64_t>(*count);
}

DatabaseResult<std::vector<ProjectedLaneMessage>> PostgresUnitOfWork::run(
    const store_op::ListOpenLaneMessagesPage& op) {
  return list_open_lane_messages_page(tx_, *tables_, op);
}

DatabaseResult<std::uint64_t> PostgresUnitOfWork::run(const store_op::CountOpenRunLaneMessages& op) {
  return count_open_run_lane_messages(tx_, *tables_, op);
}

// Answers those of the given ids that are stored, in any namespace. Absent ids are left out, an id
// given twice comes back once, and without an ORDER BY the order of the request is not kept.
DatabaseResult<std::vector<std::string>> PostgresUnitOfWork::run(const store_op::ListPresentLaneMessageIds& op) {
  if (op.message_ids.empty()) return std::vector<std::string>();
  auto rows = tx_.query(
      compose_sql("SELECT message_id FROM {} WHERE message_id=ANY($1::TEXT[])", {tables_->projected_lane_messages}),
      {PgParam::text(text_array_literal(op.message_ids))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return read_rows(*rows, [](const PgRow& row) -> DatabaseResult<std::string> {
    auto id = row.text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::string(*id);
  });
}

DatabaseResult<std::vector<LaneMessageRow>> PostgresUnitOfWork::run(const store_op::ListLaneMessageRows& op) {
  return list_lane_message_rows(tx_, *tables_, op);
}

DatabaseResult<std::vector<LaneStatusCount>> PostgresUnitOfWork::run(const store_op::CountLaneMessagesByStatus& op) {
  return count_lane_messages_by_status(tx_, *tables_, op.listing);
}

DatabaseResult<std::uint64_t> PostgresUnitOfWork::run(const store_op::CountProjectedLaneMessages& op) {
  return count_projected_lane_messages(tx_, *tables_, op.namespace_name, op.inbox_id, op.statuses, op.limit);
}

// ---- the shared operations ----

DatabaseResult<void> PostgresUnitOfWork::run(const store_op::ProjectLaneMessage& op) {
  return project_lane_message(tx_, *tables_, op.message, op.with_next ? PgSend::kWithNext : PgSend::kNow);
}

// Runs in this unit of work's transaction, so a rollback brings the deleted messages back.
DatabaseResult<std::uint64_t> PostgresUnitOfWork::run(const store_op::ClearProjectedLaneMessages& op) {
  return clear_projected_lane_messages(tx_, *tables_, op.namespace_name);
}

DatabaseResult<std::optional<ProjectedLaneMessage>> PostgresUnitOfWork::run(
    const store_op::GetProjectedLaneMessage& op) {
  return get_projected_lane_message(tx_, *tables_, op.message_id);
}

DatabaseResult<std::vector<ProjectedLaneMessage>> PostgresUnitOfWork::run(
    const store_op::ListProjectedLaneMessages& op) {
  return list_projected_lane_messages(tx_, *tables_, op.filter, op.run_id);
}

}  // namespace marnivole
