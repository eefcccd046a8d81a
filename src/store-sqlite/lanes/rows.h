// Lane message rows of the SQLite store: the one column order in which every
// lane query names whole messages of projected_lane_messages (25 columns,
// lease_until as whole Unix seconds or NULL), the condition of the open
// messages' partial index, the reader of such a row
// (store/lane_message_row.h) and the runner of a query that answers whole
// messages.
//
// Thread-safety: the functions use the connection or row they are given.
#ifndef MARNIVOLE_STORE_SQLITE_LANES_ROWS_H_
#define MARNIVOLE_STORE_SQLITE_LANES_ROWS_H_

#include <vector>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/query.h"
#include "store/run_records.h"

#define MARNIVOLE_LANE_COLUMNS                                                                                    \
  "message_id,namespace,purpose,inbox_id,conversation_id,recipient_id,sender_id,msg_type,status,seq,"            \
  "conversation_seq,claimed_by,lease_until,retry_count,created_at,available_at,run_id,step_id,correlation_id,"   \
  "payload_json,error_json,prev_message_id,next_message_id,inbox_tail_message_id,conversation_tail_message_id"

// The condition of idx_lane_messages_open and idx_lane_messages_open_run,
// word for word (SQLite uses a partial index only for a query that states
// its condition as a term).
#define MARNIVOLE_OPEN_LANE_CONDITION "status IN ('pending','claimed')"

namespace marnivole {

// One row in MARNIVOLE_LANE_COLUMNS order as a message.
DatabaseResult<ProjectedLaneMessage> lane_from_row(const SqliteStatement& row);
// Every row the query answers, as messages.
DatabaseResult<std::vector<ProjectedLaneMessage>> lanes_of(SqliteConnection& conn, const SqliteQuery& query);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_LANES_ROWS_H_
