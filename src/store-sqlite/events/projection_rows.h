// Named-projection rows of the SQLite store: the column order every
// statement that returns whole projections uses (also the stage-1 node
// projections), and the reader of such a row (store/named_projection_row.h).
//
// Reading a row: the payload text is parsed first; a text that is not JSON
// or not an object is the `Sqlite` error "Query is not read-only" (this
// file answers RowColumns' projection_payload read); then the other columns
// by position with strict types.
//
// Thread-safety: pure function over a borrowed row.
#ifndef MARNIVOLE_STORE_SQLITE_EVENTS_PROJECTION_ROWS_H_
#define MARNIVOLE_STORE_SQLITE_EVENTS_PROJECTION_ROWS_H_

#include "store-sqlite/core/connection.h"
#include "store/event_records.h"

#define MARNIVOLE_PROJECTION_COLUMNS                                                                      \
  "namespace, key, payload_json, last_authoritative_seq, last_materialized_seq, projection_schema_version, " \
  "materialization_status, updated_at_ms"

namespace marnivole {

DatabaseResult<NamedProjection> projection_from_row(const SqliteStatement& row);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_EVENTS_PROJECTION_ROWS_H_
