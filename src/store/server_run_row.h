// The row of a server run, read once for both database stores: 14 columns
// in this order:
//
//   run_id conversation_id workflow_id user_id user_turn_node_id
//   assistant_turn_node_id status cancel_requested result_json error_json
//   created_at_ms updated_at_ms started_at_ms finished_at_ms
//
// cancel_requested is a count read as a flag (true for any value but 0);
// the times are 64-bit Unix milliseconds, the last two optional. The first
// column that cannot be read fails the row with the backend's error for it.
//
// Thread-safety: a pure function over a borrowed row.
#ifndef MARNIVOLE_STORE_SERVER_RUN_ROW_H_
#define MARNIVOLE_STORE_SERVER_RUN_ROW_H_

#include "store/database_error.h"
#include "store/row_reader.h"
#include "store/run_records.h"

namespace marnivole {

template <class Row>
DatabaseResult<ServerRun> read_server_run(const Row& row) {
  ServerRun run;
  RowReader read(row);
  read.text(run.run_id);
  read.text(run.conversation_id);
  read.text(run.workflow_id);
  read.optional_text(run.user_id);
  read.optional_text(run.user_turn_node_id);
  read.optional_text(run.assistant_turn_node_id);
  read.text(run.status);
  read.flag(run.cancel_requested);
  read.optional_text(run.result_json);
  read.optional_text(run.error_json);
  read.int64(run.created_at_ms);
  read.int64(run.updated_at_ms);
  read.optional_int64(run.started_at_ms);
  read.optional_int64(run.finished_at_ms);
  if (read.failed()) return std::unexpected(read.take_error());
  return run;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SERVER_RUN_ROW_H_
