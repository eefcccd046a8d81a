// The row of a projected lane message, read once for both database stores:
// 25 columns in this order, the first columns of every statement that
// answers whole messages (later columns are not read):
//
//   message_id namespace purpose inbox_id conversation_id recipient_id
//   sender_id msg_type status seq conversation_seq claimed_by lease_until
//   retry_count created_at available_at run_id step_id correlation_id
//   payload_json error_json prev_message_id next_message_id
//   inbox_tail_message_id conversation_tail_message_id
//
// seq, conversation_seq, created_at and available_at are 64-bit integers
// (the times Unix seconds); retry_count is a count and lease_until an
// optional store time (store/row_reader.h says how each backend keeps
// them). The optional texts are absent only for NULL. The first column that
// cannot be read fails the row with the backend's error for it.
//
// Thread-safety: a pure function over a borrowed row.
#ifndef MARNIVOLE_STORE_LANE_MESSAGE_ROW_H_
#define MARNIVOLE_STORE_LANE_MESSAGE_ROW_H_

#include "store/database_error.h"
#include "store/row_reader.h"
#include "store/run_records.h"

namespace marnivole {

template <class Row>
DatabaseResult<ProjectedLaneMessage> read_lane_message(const Row& row) {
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
  read.optional_store_time(m.lease_until);
  read.count(m.retry_count);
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

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_LANE_MESSAGE_ROW_H_
