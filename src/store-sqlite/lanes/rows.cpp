#include "store-sqlite/lanes/rows.h"

namespace marnivole {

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

}  // namespace marnivole
