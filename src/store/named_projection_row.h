// The row of a named projection, read once for both database stores: these
// 8 columns in this order:
//
//   namespace key payload_json last_authoritative_seq last_materialized_seq
//   projection_schema_version materialization_status updated_at_ms
//
// The payload is read first, so that a payload that does not decode is the
// error of the row even when another column is bad too: it must be a JSON
// object, and each backend refuses any other text with its own error
// (store/row_reader.h). Then the other columns in order: the two sequence
// numbers and updated_at_ms (Unix milliseconds) are 64-bit integers, the
// schema version a count. The payload's members keep the order of the
// stored text.
//
// Thread-safety: a pure function over a borrowed row.
#ifndef MARNIVOLE_STORE_NAMED_PROJECTION_ROW_H_
#define MARNIVOLE_STORE_NAMED_PROJECTION_ROW_H_

#include "store/database_error.h"
#include "store/event_records.h"
#include "store/row_reader.h"

namespace marnivole {

template <class Row>
DatabaseResult<NamedProjection> read_named_projection(const Row& row) {
  NamedProjection projection;
  {
    RowReader payload(row, 2);
    payload.projection_payload(projection.payload);
    if (payload.failed()) return std::unexpected(payload.take_error());
  }
  RowReader read(row);
  read.text(projection.namespace_name);
  read.text(projection.key);
  read.skip();  // the payload, read above
  read.int64(projection.last_authoritative_seq);
  read.int64(projection.last_materialized_seq);
  read.count(projection.projection_schema_version);
  read.text(projection.materialization_status);
  read.int64(projection.updated_at_ms);
  if (read.failed()) return std::unexpected(read.take_error());
  return projection;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_NAMED_PROJECTION_ROW_H_
