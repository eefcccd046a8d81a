/*
 * Turns result rows into lane messages by column position, so the select list and the indexes 0 to
 * 24 must stay in the same order. One reader goes over a row and its error is looked at once,
 * after the last column; the list form applies the same conversion to each row.
 */
#include "store-postgres/lane_rows.h"

#include <optional>
#include <string>

#include "store-postgres/row_reader.h"

namespace marnivole {

// Editing a column list breaks the build here, a reminder to renumber the reads below. The aliased
// text is 50 characters longer: two for each of the 25 columns, as a prefix like "x." takes.
static_assert(kLaneMessageColumns.size() == 315);
static_assert(kAliasedLaneMessageColumns.size() == 365);

DatabaseResult<ProjectedLaneMessage> lane_from_row(const PgRow& row) {
  ProjectedLaneMessage m;
  RowReader read(row);
  read.text(0, m.message_id);
  read.text(1, m.namespace_name);
  read.text(2, m.purpose);
  read.text(3, m.inbox_id);
  read.text(4, m.conversation_id);
  read.text(5, m.recipient_id);
  read.text(6, m.sender_id);
  read.text(7, m.msg_type);
  read.text(8, m.status);
  read.int8(9, m.seq);
  read.int8(10, m.conversation_seq);
  read.optional_text(11, m.claimed_by);
  // Read as text first, since the field holds a StoreTime; a NULL lease leaves it unset.
  std::optional<std::string> lease_until;
  read.optional_text(12, lease_until);
  if (lease_until) m.lease_until = StoreTime::text(std::move(*lease_until));
  read.int4(13, m.retry_count);
  read.int8(14, m.created_at);
  read.int8(15, m.available_at);
  read.optional_text(16, m.run_id);
  read.optional_text(17, m.step_id);
  read.optional_text(18, m.correlation_id);
  read.optional_text(19, m.payload_json);
  read.optional_text(20, m.error_json);
  read.optional_text(21, m.prev_message_id);
  read.optional_text(22, m.next_message_id);
  read.optional_text(23, m.inbox_tail_message_id);
  read.optional_text(24, m.conversation_tail_message_id);
  if (read.failed()) return std::unexpected(read.take_error());
  return m;
}

DatabaseResult<std::vector<ProjectedLaneMessage>> lanes_from_rows(const PgRows& rows) {
  return read_rows(rows, lane_from_row);
}

}  // namespace marnivole
