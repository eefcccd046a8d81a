// The rows of a workflow design's stored versions, read once for both
// database stores. Each read takes the first columns of a row in this
// order (later columns are not read):
//
//   snapshot  workflow_id version seq payload_json schema_version
//             created_at_ms
//   delta     workflow_id version prev_version target_seq forward_json
//             inverse_json schema_version created_at_ms
//
// version, seq, prev_version, target_seq and created_at_ms (Unix
// milliseconds) are 64-bit integers; schema_version is a count
// (store/row_reader.h says how each backend keeps it); the JSON texts are
// kept as they are. The first column that cannot be read fails the row with
// the backend's error for it.
//
// Thread-safety: pure functions over a borrowed row.
#ifndef MARNIVOLE_STORE_DESIGN_VERSION_ROWS_H_
#define MARNIVOLE_STORE_DESIGN_VERSION_ROWS_H_

#include "store/database_error.h"
#include "store/design_records.h"
#include "store/row_reader.h"

namespace marnivole {

template <class Row>
DatabaseResult<WorkflowDesignSnapshot> read_design_snapshot(const Row& row) {
  WorkflowDesignSnapshot snapshot;
  RowReader read(row);
  read.text(snapshot.workflow_id);
  read.int64(snapshot.version);
  read.int64(snapshot.seq);
  read.text(snapshot.payload_json);
  read.count(snapshot.schema_version);
  read.int64(snapshot.created_at_ms);
  if (read.failed()) return std::unexpected(read.take_error());
  return snapshot;
}

template <class Row>
DatabaseResult<WorkflowDesignDelta> read_design_delta(const Row& row) {
  WorkflowDesignDelta delta;
  RowReader read(row);
  read.text(delta.workflow_id);
  read.int64(delta.version);
  read.int64(delta.prev_version);
  read.int64(delta.target_seq);
  read.text(delta.forward_json);
  read.text(delta.inverse_json);
  read.count(delta.schema_version);
  read.int64(delta.created_at_ms);
  if (read.failed()) return std::unexpected(read.take_error());
  return delta;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_DESIGN_VERSION_ROWS_H_
