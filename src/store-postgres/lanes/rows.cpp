#include "store-postgres/lanes/rows.h"

#include <optional>
#include <string>

#include "store-postgres/core/row_reader.h"

namespace marnivole {

static_assert(kLaneMessageColumns.size() == 315);
static_assert(kAliasedLaneMessageColumns.size() == 365);

DatabaseResult<ProjectedLaneMessage> lane_from_row(const PgRow& row) {
  ProjectedLaneMessage m;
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
  std::optional<std::string> lease_until;
  read.optional_text(lease_until);
  if (lease_until) m.lease_until = StoreTime::text(std::move(*lease_until));
  read.int4(m.retry_count);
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
  return m;
}

DatabaseResult<std::vector<ProjectedLaneMessage>> lanes_from_rows(const PgRows& rows) {
  return read_rows(rows, lane_from_row);
}

}  // namespace marnivole
