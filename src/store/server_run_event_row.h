// The row of a server run event, read the same way on every database store:
// the columns seq, run_id, event_type, payload_json, created_at_ms in this
// order, each with the backend's strict read (store/row_reader.h); the first
// column that cannot be read is the error. Each backend writes the select
// list in its own statements.
//
// Thread-safety: pure over a borrowed row.
#ifndef MARNIVOLE_STORE_SERVER_RUN_EVENT_ROW_H_
#define MARNIVOLE_STORE_SERVER_RUN_EVENT_ROW_H_

#include "store/database_error.h"
#include "store/row_reader.h"
#include "store/run_records.h"

namespace marnivole {

template <class Row>
DatabaseResult<ServerRunEvent> server_run_event_from_row(const Row& row) {
  ServerRunEvent event;
  RowReader read(row);
  read.int64(event.seq);
  read.text(event.run_id);
  read.text(event.event_type);
  read.text(event.payload_json);
  read.int64(event.created_at_ms);
  if (read.failed()) return std::unexpected(read.take_error());
  return event;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SERVER_RUN_EVENT_ROW_H_
