// The row of a server run event, read once for both database stores: the
// first 5 columns, in this order, of every statement that answers whole
// events (later columns are not read):
//
//   seq run_id event_type payload_json created_at_ms
//
// seq and created_at_ms (Unix milliseconds) are 64-bit integers; the payload
// is kept as its text. The first column that cannot be read fails the row
// with the backend's error for it.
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

namespace server_run_event_row {

// The row read; with `left_out`, a NULL payload is taken as left out.
template <class Row>
DatabaseResult<ServerRunEvent> read(const Row& row, bool* left_out) {
  ServerRunEvent event;
  RowReader read(row);
  read.int64(event.seq);
  read.text(event.run_id);
  read.text(event.event_type);
  if (left_out == nullptr) {
    read.text(event.payload_json);
  } else {
    std::optional<std::string> payload;
    read.optional_text(payload);
    *left_out = !read.failed() && !payload;
    if (payload) event.payload_json = std::move(*payload);
  }
  read.int64(event.created_at_ms);
  if (read.failed()) return std::unexpected(read.take_error());
  return event;
}

}  // namespace server_run_event_row

template <class Row>
DatabaseResult<ServerRunEvent> read_server_run_event(const Row& row) {
  return server_run_event_row::read(row, nullptr);
}

template <class Row>
DatabaseResult<ServerRunEvent> read_server_run_event_head(const Row& row, bool& left_out) {
  return server_run_event_row::read(row, &left_out);
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SERVER_RUN_EVENT_ROW_H_
