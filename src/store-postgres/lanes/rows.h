// Lane message rows: the one column order in which every lane query returns
// whole messages of projected_lane_messages, and the reader of such a row.
//
// Every query that returns whole messages starts its result with exactly one
// of the two lists below (25 columns; lease_until cast to TEXT); columns
// after position 24 may follow and are never read.
//
//   pos  column             read as            record field
//   0-8  message_id ...     text               texts
//        status
//   9    seq                bigint             i64
//   10   conversation_seq   bigint             i64
//   11   claimed_by         text or NULL       optional text
//   12   lease_until::TEXT  text or NULL       StoreTime::text, the server's
//                                              text as it came (absent for NULL)
//   13   retry_count        integer            widened to i64 with its sign
//   14   created_at         bigint             i64 (Unix seconds)
//   15   available_at       bigint             i64 (Unix seconds)
//   16-24 run_id ...        text or NULL       optional texts (an empty text
//        conversation_tail_message_id          is present, not absent)
//
// lane_from_row() reads by position (store/lane_message_row.h) with typed
// reads that refuse any other SQL type; the first column that cannot be read
// fails the whole read with Backend (its text names the column and the
// reason).
//
// Thread-safety: pure functions over a borrowed row.
#ifndef MARNIVOLE_STORE_POSTGRES_LANES_ROWS_H_
#define MARNIVOLE_STORE_POSTGRES_LANES_ROWS_H_

#include <string_view>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store/run_records.h"

namespace marnivole {

// The 25 columns (315 characters).
inline constexpr std::string_view kLaneMessageColumns =
    "message_id,namespace,purpose,inbox_id,conversation_id,recipient_id,sender_id,msg_type,status,seq,"
    "conversation_seq,claimed_by,lease_until::TEXT,retry_count,created_at,available_at,run_id,step_id,"
    "correlation_id,payload_json,error_json,prev_message_id,next_message_id,inbox_tail_message_id,"
    "conversation_tail_message_id";

// The same 25 columns of the table aliased x (365 characters).
inline constexpr std::string_view kAliasedLaneMessageColumns =
    "x.message_id,x.namespace,x.purpose,x.inbox_id,x.conversation_id,x.recipient_id,x.sender_id,x.msg_type,"
    "x.status,x.seq,x.conversation_seq,x.claimed_by,x.lease_until::TEXT,x.retry_count,x.created_at,"
    "x.available_at,x.run_id,x.step_id,x.correlation_id,x.payload_json,x.error_json,x.prev_message_id,"
    "x.next_message_id,x.inbox_tail_message_id,x.conversation_tail_message_id";

// One row whose first 25 columns are one of the lists above.
DatabaseResult<ProjectedLaneMessage> lane_from_row(const PgRow& row);

// Every row of rows, in order; the first row that fails ends the read.
DatabaseResult<std::vector<ProjectedLaneMessage>> lanes_from_rows(const PgRows& rows);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_LANES_ROWS_H_
