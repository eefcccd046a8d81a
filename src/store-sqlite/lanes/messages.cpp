/*
 * Builds and runs the SQL that inserts, reads, lists, counts and clears rows of
 * projected_lane_messages. The SqliteUnitOfWork::run overloads mostly pass their connection and
 * the op's fields to a free function above them. Listings share one builder, lane_listing, whose
 * query the narrow-row and status-count readers narrow further before preparing it. Queries for
 * whole messages end in lanes_of, and COUNT queries in counted. An insert depends on reads made
 * just before it, so nothing else may write to the table between them.
 */
#include "store-sqlite/lanes/messages.h"

#include <limits>

#include "json/json_writer.h"
#include "store-sqlite/core/unit_of_work.h"
#include "store-sqlite/lanes/rows.h"
#include "store-sqlite/runs/server_runs.h"
#include "store/lane_listing_sql.h"
#include "store/narrow_record_rows.h"

namespace marnivole {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum;
  // The builtin reports overflow instead of performing a signed addition whose overflow would be
  // undefined.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b alone picks the
  // bound: max + 1 gives max, min + (-1) gives min.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

DatabaseResult<void> project_lane_message(SqliteConnection& conn, const NewProjectedLaneMessage& m) {
  if (m.namespace_name.empty()) return std::unexpected(sqlite_store_error_value(DatabaseError::EmptyNamespace{}));
  // MAX over no rows is NULL, which COALESCE turns into 0, so the first message of an inbox gets 1
  // and one following seq 4 gets 5. Clearing the namespace starts the numbering at 1 again.
  auto seq = conn.query_required_int64(
      "SELECT COALESCE(MAX(seq),0)+1 FROM projected_lane_messages WHERE namespace=?1 AND inbox_id=?2",
      m.namespace_name, m.inbox_id);
  if (!seq) return std::unexpected(std::move(seq.error()));
  // Counted apart from seq, because the messages of one conversation can lie in several inboxes.
  auto conversation_seq = conn.query_required_int64(
      "SELECT COALESCE(MAX(conversation_seq),0)+1 FROM projected_lane_messages WHERE namespace=?1 AND "
      "conversation_id=?2",
      m.namespace_name, m.conversation_id);
  if (!conversation_seq) return std::unexpected(std::move(conversation_seq.error()));
  // Stays empty when the inbox has no message yet.
  std::optional<std::string> prev;
  {
    // This must run before the insert, or the new row could be found as its own predecessor. The
    // block also ends the SELECT statement before the write begins.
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
  // The values follow MARNIVOLE_LANE_COLUMNS by position, so a change to that list must be matched
  // here. The fixed NULL,NULL,0 are claimed_by, lease_until and retry_count: a new message starts
  // unclaimed and untried. At the end come prev as ?19, no next message, and the message's own id
  // as both inbox and conversation tail. An ignored duplicate returns success too, so the caller
  // is not told whether a row was added.
  auto done = conn.execute(
      "INSERT OR IGNORE INTO projected_lane_messages(" MARNIVOLE_LANE_COLUMNS
      ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,0,?12,?13,?14,?15,?16,?17,?18,?19,NULL,?1,?1)",
      m.message_id, m.namespace_name, purpose, m.inbox_id, m.conversation_id, m.recipient_id, m.sender_id,
      m.msg_type, m.status, *seq, *conversation_seq, m.created_at, m.available_at, m.run_id, m.step_id,
      m.correlation_id, m.payload_json, m.error_json, prev);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// An id with no row gives an empty optional; the error side is kept for failures to prepare, bind
// or read.
DatabaseResult<std::optional<ProjectedLaneMessage>> projected_lane_message(SqliteConnection& conn,
                                                                           std::string_view message_id) {
  auto stmt = conn.prepare("SELECT " MARNIVOLE_LANE_COLUMNS " FROM projected_lane_messages WHERE message_id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(message_id); !bound) return std::unexpected(std::move(bound.error()));
  return first_row(*stmt, lane_from_row);
}

namespace {

// The listing of `filter` (conditions, order, limit) selecting `columns`.
SqliteQuery lane_listing(std::string_view columns, const LaneMessageFilter& filter,
                         const std::optional<std::string>& run_id = std::nullopt) {
  SqliteQuery query("SELECT ");
  query.append(columns);
  query.append(" FROM projected_lane_messages");
  // Pairs each optional text filter with its condition, held by pointer so that no string is
  // copied. A new equality filter needs just one more entry.
  const std::pair<const std::optional<std::string>*, const char*> texts[] = {
      {&filter.namespace_name, "namespace="},   {&filter.purpose, "purpose="},
      {&filter.inbox_id, "inbox_id="},          {&filter.conversation_id, "conversation_id="},
      {&filter.status, "status="},              {&filter.msg_type, "msg_type="},
      {&filter.sender_id, "sender_id="},        {&filter.recipient_id, "recipient_id="},
      {&filter.correlation_id, "correlation_id="}, {&run_id, "run_id="}};
  // An unset filter adds no condition, while one set to an empty string does and matches only rows
  // holding an empty string.
  for (const auto& [value, condition] : texts) {
    if (*value) query.where(condition, **value);
  }
  // Both ends are inclusive: created_at_gte and created_at_lte both at 100 leave only rows created
  // at 100.
  const std::pair<const std::optional<std::int64_t>*, const char*> bounds[] = {
      {&filter.created_at_gte, "created_at>="},
      {&filter.created_at_lte, "created_at<="},
      {&filter.available_at_gte, "available_at>="},
      {&filter.available_at_lte, "available_at<="}};
  for (const auto& [value, condition] : bounds) {
    if (*value) query.where(condition, **value);
  }
  // The order comes before the limit, so the limit keeps the first rows of that order and not an
  // arbitrary set.
  query.append(" ORDER BY ");
  query.append(lane_listing_order(filter));
  query.append(" LIMIT ");
  query.param(sqlite_limit(filter.limit));
  return query;
}

DatabaseResult<std::vector<LaneMessageRow>> list_lane_message_rows(SqliteConnection& conn,
                                                                   const store_op::ListLaneMessageRows& op) {
  // Two limits apply, the listing's own and the one on the narrowed rows; if either is zero the
  // answer is empty and no statement is prepared.
  if (op.listing.limit == 0 || op.limit == 0) return std::vector<LaneMessageRow>();
  // The selected columns and read_lane_message_row belong together, so change them together.
  SqliteQuery query = lane_listing(kLaneMessageRowColumns, op.listing);
  // Narrowing edits the query text and its values, so it has to happen before prepare.
  narrow_to_lane_rows(query, op, sqlite_limit(op.limit));
  auto stmt = query.prepare(conn);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_rows(*stmt, [](const SqliteStatement& row) { return read_lane_message_row(row); });
}

DatabaseResult<std::vector<LaneStatusCount>> count_lane_messages_by_status(SqliteConnection& conn,
                                                                           const LaneMessageFilter& listing) {
  // A listing of zero messages has no statuses to count.
  if (listing.limit == 0) return std::vector<LaneStatusCount>();
  SqliteQuery query = lane_listing(kLaneStatusCountColumns, listing);
  narrow_to_status_counts(query, listing);
  auto stmt = query.prepare(conn);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_rows(*stmt, [](const SqliteStatement& row) { return read_lane_status_count(row); });
}

}  // namespace

// Selects whole messages through the shared builder. This caller alone passes a run_id; the narrow
// readers leave it unset and so get no run condition.
DatabaseResult<std::vector<ProjectedLaneMessage>> list_projected_lane_messages(
    SqliteConnection& conn, const LaneMessageFilter& filter, const std::optional<std::string>& run_id) {
  if (filter.limit == 0) return std::vector<ProjectedLaneMessage>();
  return lanes_of(conn, lane_listing(MARNIVOLE_LANE_COLUMNS, filter, run_id));
}

// INDEXED BY makes SQLite refuse the statement when the index is missing or cannot serve it, so a
// condition that drifts from the index shows up as a prepare error and not as a slow scan.
SqliteQuery open_run_lane_page_query(const store_op::ListOpenLaneMessagesPage& page) {
  // The run's open messages in lane order (idx_lane_messages_open_run), from
  // the place after the previous page.
  SqliteQuery query("SELECT " MARNIVOLE_LANE_COLUMNS
                    " FROM projected_lane_messages INDEXED BY idx_lane_messages_open_run WHERE namespace=?1 AND "
                    "inbox_id=?2 AND run_id=?3 AND " MARNIVOLE_OPEN_LANE_CONDITION " AND correlation_id=?3");
  // The binds follow the numbers ?1 to ?3 and come before any param value. The run id is bound
  // once but used twice: a message must carry it as both run_id and correlation_id.
  query.bind(page.namespace_name);
  query.bind(page.inbox_id);
  query.bind(page.run_id);
  // SQLite compares row values from left to right. After (5,100,'b'), the rows (5,100,'c') and
  // (6,1,'a') follow, while (5,99,'z') does not. The strict > keeps the previous page's last row
  // from coming back.
  if (page.after) {
    query.append(" AND (seq,created_at,message_id)>(");
    query.param(page.after->seq);
    query.append(",");
    query.param(page.after->created_at);
    query.append(",");
    query.param(page.after->message_id);
    query.append(")");
  }
  // These must be the same columns in the same order as the tuple above, or pages would skip or
  // repeat messages.
  query.append(" ORDER BY seq ASC,created_at ASC,message_id ASC LIMIT ");
  query.param(sqlite_limit(page.limit));
  return query;
}

// States the same conditions as open_run_lane_page_query without its starting place or limit, so
// it counts the messages of all pages together. Keep the two in step.
SqliteQuery open_run_lane_count_query(const store_op::CountOpenRunLaneMessages& op) {
  SqliteQuery query("SELECT COUNT(*) FROM projected_lane_messages INDEXED BY idx_lane_messages_open_run WHERE "
                    "namespace=?1 AND inbox_id=?2 AND run_id=?3 AND " MARNIVOLE_OPEN_LANE_CONDITION
                    " AND correlation_id=?3");
  query.bind(op.namespace_name);
  query.bind(op.inbox_id);
  query.bind(op.run_id);
  return query;
}

DatabaseResult<std::vector<ProjectedLaneMessage>> list_open_lane_messages_page(
    SqliteConnection& conn, const store_op::ListOpenLaneMessagesPage& page) {
  if (page.limit == 0) return std::vector<ProjectedLaneMessage>();
  return lanes_of(conn, open_run_lane_page_query(page));
}

namespace {

// The number a COUNT(*) query answers.
DatabaseResult<std::uint64_t> counted(SqliteConnection& conn, const SqliteQuery& query) {
  auto stmt = query.prepare(conn);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // COUNT(*) without GROUP BY gives one row even when nothing matches, so the fallback to 0 below
  // only covers the empty optional.
  auto count = first_row(*stmt, [](const SqliteStatement& row) { return row.int64(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  // A count is never negative, so the cast keeps its value.
  return static_cast<std::uint64_t>(count->value_or(0));
}

}  // namespace

DatabaseResult<std::uint64_t> count_open_run_lane_messages(SqliteConnection& conn,
                                                           const store_op::CountOpenRunLaneMessages& op) {
  return counted(conn, open_run_lane_count_query(op));
}

DatabaseResult<std::uint64_t> count_projected_lane_messages(SqliteConnection& conn, std::string_view namespace_name,
                                                           std::string_view inbox_id,
                                                           const std::vector<std::string>& statuses,
                                                           std::uint64_t limit) {
  // No status can match an empty list, so both cases are answered without a query.
  if (limit == 0 || statuses.empty()) return 0;
  // The limit sits inside the subquery, where it stops the scan early: 50 matching rows with a
  // limit of 10 count as 10. On the outer query it would only limit the single result row.
  SqliteQuery query("SELECT COUNT(*) FROM (SELECT 1 FROM projected_lane_messages WHERE namespace=");
  query.param(namespace_name);
  query.append(" AND inbox_id=");
  query.param(inbox_id);
  query.append(" AND status IN (");
  // Writes one parameter for each status, separated by commas. A status listed twice does not
  // count its rows twice, since IN only tests membership.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) query.append(",");
    query.param(statuses[i]);
  }
  query.append(") LIMIT ");
  // The limit is unsigned while SQLite's is signed and reads a negative value as no limit, hence
  // the conversion.
  query.param(sqlite_limit(limit));
  query.append(")");
  return counted(conn, query);
}

DatabaseResult<void> SqliteUnitOfWork::run(const store_op::ProjectLaneMessage& op) {
  return project_lane_message(conn_, op.message);
}

DatabaseResult<std::optional<ProjectedLaneMessage>> SqliteUnitOfWork::run(
    const store_op::GetProjectedLaneMessage& op) {
  return projected_lane_message(conn_, op.message_id);
}

DatabaseResult<std::vector<ProjectedLaneMessage>> SqliteUnitOfWork::run(
    const store_op::ListProjectedLaneMessages& op) {
  return list_projected_lane_messages(conn_, op.filter, op.run_id);
}

// Deletes the namespace's messages whatever their status or claim, and answers how many went.
DatabaseResult<std::uint64_t> SqliteUnitOfWork::run(const store_op::ClearProjectedLaneMessages& op) {
  auto deleted = conn_.execute("DELETE FROM projected_lane_messages WHERE namespace=?1", op.namespace_name);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return static_cast<std::uint64_t>(*deleted);
}

DatabaseResult<std::vector<ProjectedLaneMessage>> SqliteUnitOfWork::run(
    const store_op::ListOpenLaneMessagesPage& op) {
  return list_open_lane_messages_page(conn_, op);
}

DatabaseResult<std::uint64_t> SqliteUnitOfWork::run(const store_op::CountOpenRunLaneMessages& op) {
  return count_open_run_lane_messages(conn_, op);
}

DatabaseResult<std::vector<std::string>> SqliteUnitOfWork::run(const store_op::ListPresentLaneMessageIds& op) {
  if (op.message_ids.empty()) return std::vector<std::string>();
  // The ids travel as one JSON array in a single parameter, so the statement text stays the same
  // for any number of ids and does not meet SQLite's limit on parameters.
  JsonArray ids;
  ids.reserve(op.message_ids.size());
  for (const std::string& id : op.message_ids) ids.emplace_back(id);
  // Declared before stmt, so it outlives the statement that points into it.
  const std::string list = compact_json(JsonValue(std::move(ids)));  // bound without a copy
  // Ids come back once each and in no promised order: asking for a, b, a when only a is stored
  // gives just a.
  auto stmt = conn_.prepare(
      "SELECT message_id FROM projected_lane_messages WHERE message_id IN (SELECT value FROM json_each(?1))");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(list); !bound) return std::unexpected(std::move(bound.error()));
  return collect_rows(*stmt, first_column_text);
}

DatabaseResult<std::vector<LaneMessageRow>> SqliteUnitOfWork::run(const store_op::ListLaneMessageRows& op) {
  return list_lane_message_rows(conn_, op);
}

DatabaseResult<std::vector<LaneStatusCount>> SqliteUnitOfWork::run(const store_op::CountLaneMessagesByStatus& op) {
  return count_lane_messages_by_status(conn_, op.listing);
}

DatabaseResult<std::uint64_t> SqliteUnitOfWork::run(const store_op::CountProjectedLaneMessages& op) {
  return count_projected_lane_messages(conn_, op.namespace_name, op.inbox_id, op.statuses, op.limit);
}

}  // namespace marnivole
