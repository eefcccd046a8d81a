// The row of a server run event: the first 5 columns, in this order, of
// every statement that answers whole events (later columns are not read):
//
//   seq run_id event_type payload_json created_at_ms
//
// seq and created_at_ms (Unix milliseconds) are 64-bit integers; the payload
// is kept as its text. A statement may leave a payload out (NULL in its
// column) for the store to read apart: `payload_left_out` says whether it
// did, and the payload is then empty. The first column that cannot be read
// fails the row with the backend's error for it.
//
// Thread-safety: a pure function over a borrowed row.
#ifndef MARNIVOLE_STORE_SERVER_RUN_EVENT_ROW_H_
#define MARNIVOLE_STORE_SERVER_RUN_EVENT_ROW_H_

#include <optional>
#include <string>
#include <utility>

#include "store/database_error.h"
#include "store/row_reader.h"
#include "store/run_records.h"

namespace marnivole {

template <class Row>
DatabaseResult<ServerRunEvent> read_server_run_event(const Row& row, bool& payload_left_out) {
  ServerRunEvent event;
  std::optional<std::string> payload;
  RowReader read(row);
  read.int64(event.seq);
  read.text(event.run_id);
  read.text(event.event_type);
  read.optional_text(payload);
  read.int64(event.created_at_ms);
  if (read.failed()) return std::unexpected(read.take_error());
  payload_left_out = !payload;
  if (payload) event.payload_json = std::move(*payload);
  return event;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SERVER_RUN_EVENT_ROW_H_
