// Named projections on PostgreSQL: a JSON object under (namespace, key) in
// named_projections, with the sequences it reflects, a schema version, a
// status and the time of its last write.
//
// Free functions over a connection and the store's Tables (no namespace
// check; the store forms refuse an empty namespace first, core/early_checks.h):
//   named_projection          the row of (namespace, key), or none
//   named_projection_for_update  the same row read with FOR UPDATE: it stays
//                             locked until the transaction ends (no row: no
//                             lock)
//   list_named_projections    the rows of a namespace by key (the column's
//                             own order; no collation is named); the first
//                             unreadable row fails the whole list
//   replace_named_projection  the upsert of every column but namespace and
//                             key; no lock, no comparison of sequences (a
//                             replace may lower them)
//
// A write stores projection_payload_json() of the payload (store/
// projection_payload.h, the same bytes as the SQLite store), stamps
// updated_at_ms from unix_epoch_millis(), and narrows the schema version to
// INTEGER: a value outside the 32-bit range is Backend "projection schema
// version exceeds PostgreSQL INTEGER" before any statement.
//
// The single-key delete reports a failed statement with the detailed
// rendering (debug_rendering, core/error.h); every other statement
// through backend().
//
// Thread-safety: the functions use the connection they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_EVENTS_NAMED_PROJECTIONS_H_
#define MARNIVOLE_STORE_POSTGRES_EVENTS_NAMED_PROJECTIONS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store-postgres/core/connection.h"
#include "store-postgres/core/tables.h"
#include "store/event_records.h"

namespace marnivole {

// A written row: the parts of a write that go into the statement.
struct ProjectionRowValues {
  std::string payload_json;
  std::int32_t schema_version = 0;
  std::int64_t updated_at_ms = 0;
};

// The payload text, the narrowed schema version and the clock reading of a
// write, in that order; the first failure ends it.
DatabaseResult<ProjectionRowValues> projection_row_values(const NamedProjectionWrite& write);

DatabaseResult<std::optional<NamedProjection>> named_projection(PgConnection& conn, const Tables& tables,
                                                                std::string_view namespace_name, std::string_view key);

DatabaseResult<std::optional<NamedProjection>> named_projection_for_update(PgConnection& tx, const Tables& tables,
                                                                           std::string_view namespace_name,
                                                                           std::string_view key);

DatabaseResult<std::vector<NamedProjection>> list_named_projections(PgConnection& conn, const Tables& tables,
                                                                    std::string_view namespace_name);

DatabaseResult<void> replace_named_projection(PgConnection& tx, const Tables& tables, std::string_view namespace_name,
                                              std::string_view key, const NamedProjectionWrite& write);

// Writes every item as replace_named_projection does, in one statement (each
// item's values taken in list order first, the first failure before any
// statement); the (namespace, key) pairs must be distinct. Nothing for an
// empty list.
DatabaseResult<void> replace_named_projections(PgConnection& tx, const Tables& tables,
                                               std::span<const KeyedProjectionWrite> writes);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_EVENTS_NAMED_PROJECTIONS_H_
