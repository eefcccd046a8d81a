// The row of a raw entity event, read once for both database stores: the
// first 8 columns, in this order, of every statement that answers whole
// events (later columns are not read):
//
//   namespace seq event_id entity_kind entity_id op payload_json created_at
//
// seq is a 64-bit integer; created_at a store time (store/row_reader.h says
// how each backend keeps it); the payload is kept as its text. The first
// column that cannot be read fails the row with the backend's error for it.
//
// Thread-safety: a pure function over a borrowed row.
#ifndef MARNIVOLE_STORE_RAW_EVENT_ROW_H_
#define MARNIVOLE_STORE_RAW_EVENT_ROW_H_

#include "store/database_error.h"
#include "store/event_records.h"
#include "store/row_reader.h"

namespace marnivole {

template <class Row>
DatabaseResult<RawEntityEvent> read_raw_event(const Row& row) {
  RawEntityEvent event;
  RowReader read(row);
  read.text(event.namespace_name);
  read.int64(event.seq);
  read.text(event.event_id);
  read.text(event.entity_kind);
  read.text(event.entity_id);
  read.text(event.op);
  read.text(event.payload_json);
  read.store_time(event.created_at);
  if (read.failed()) return std::unexpected(read.take_error());
  return event;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_RAW_EVENT_ROW_H_
