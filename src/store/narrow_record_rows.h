// The rows of the narrow records (narrow_records.h), read once for both
// database stores, each from the first columns of its statement in this
// order (later columns are not read):
//
//   ServerRunStatus  run_id status
//   LaneMessageRow   kLaneMessageRowColumns (the names are the same in both
//                    stores, so the list is written once)
//   LaneStatusCount  status, the count, the smallest available_at
//   RunEventFields   seq run_id event_type created_at_ms, then one column
//                    per payload field (the member's JSON text, or NULL),
//                    then the whole payload or NULL (payload_fields.h);
//                    a row of another type than the one whose fields were
//                    asked for (when one is named) keeps no values
//
// Integers are 64-bit; retry_count is a count (store/row_reader.h). The
// first column that cannot be read fails the row with the backend's error
// for it.
//
// Thread-safety: pure functions over a borrowed row.
#ifndef MARNIVOLE_STORE_NARROW_RECORD_ROWS_H_
#define MARNIVOLE_STORE_NARROW_RECORD_ROWS_H_

#include <optional>
#include <string_view>
#include <vector>

#include "store/database_error.h"
#include "store/narrow_records.h"
#include "store/payload_fields.h"
#include "store/row_reader.h"

namespace marnivole {

inline constexpr std::string_view kLaneMessageRowColumns =
    "message_id,conversation_id,inbox_id,recipient_id,sender_id,status,msg_type,seq,conversation_seq,claimed_by,"
    "retry_count,run_id,step_id,correlation_id,created_at,available_at";

template <class Row>
DatabaseResult<ServerRunStatus> read_server_run_status(const Row& row) {
  ServerRunStatus run;
  RowReader read(row);
  read.text(run.run_id);
  read.text(run.status);
  if (read.failed()) return std::unexpected(read.take_error());
  return run;
}

template <class Row>
DatabaseResult<LaneMessageRow> read_lane_message_row(const Row& row) {
  LaneMessageRow m;
  RowReader read(row);
  read.text(m.message_id);
  read.text(m.conversation_id);
  read.text(m.inbox_id);
  read.text(m.recipient_id);
  read.text(m.sender_id);
  read.text(m.status);
  read.text(m.msg_type);
  read.int64(m.seq);
  read.int64(m.conversation_seq);
  read.optional_text(m.claimed_by);
  read.count(m.retry_count);
  read.optional_text(m.run_id);
  read.optional_text(m.step_id);
  read.optional_text(m.correlation_id);
  read.int64(m.created_at);
  read.int64(m.available_at);
  if (read.failed()) return std::unexpected(read.take_error());
  return m;
}

template <class Row>
DatabaseResult<LaneStatusCount> read_lane_status_count(const Row& row) {
  LaneStatusCount count;
  RowReader read(row);
  read.text(count.status);
  read.int64(count.count);
  read.int64(count.oldest_available_at);
  if (read.failed()) return std::unexpected(read.take_error());
  return count;
}

template <class Row>
DatabaseResult<RunEventFields> read_run_event_fields(const Row& row, const std::vector<PayloadField>& fields,
                                                     std::string_view fields_of_type = {}) {
  RunEventFields event;
  RowReader read(row);
  read.int64(event.seq);
  read.text(event.run_id);
  read.text(event.event_type);
  read.int64(event.created_at_ms);
  std::vector<std::optional<std::string_view>> texts(fields.size());
  for (std::optional<std::string_view>& text : texts) read.optional_text(text);
  std::optional<std::string_view> whole_payload;
  read.optional_text(whole_payload);
  if (read.failed()) return std::unexpected(read.take_error());
  if (fields_of_type.empty() || event.event_type == fields_of_type) {
    event.values = payload_field_values(whole_payload, texts, fields);
  }
  return event;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_NARROW_RECORD_ROWS_H_
