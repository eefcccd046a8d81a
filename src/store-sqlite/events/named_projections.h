// Named projections (table named_projections) and stage-1 node projections
// (table stage1_node_projections: same columns, only get, list, replace and
// clear) of the SQLite store, over one connection.
//
// Writes store the payload as projection_payload_json (store/
// projection_payload.h) with updated_at_ms = now in Unix milliseconds; the
// other written values are stored unchanged, nothing is validated.
// Rows are read by projection_from_row (projection_rows.h). Lists are
// ordered by key bytes.
//
// Compare-and-swap (named_projection_cas.cpp; one item): the payload text and the clock are taken
// first; both expectations -> conditional UPDATE; neither -> INSERT ... DO
// NOTHING; exactly one -> false without a statement; true when one row
// changed. Several items: sorted stably by (namespace, key) bytes; each
// checked in turn (a repeated pair -> TransactionAborted "duplicate named
// projection key"; an unmet or one-sided expectation -> false at once,
// later items unread); then each written, one clock reading per item, a
// write changing other than one row -> TransactionAborted "named projection
// CAS changed during batch" (the caller rolls back).
//
// Thread-safety: runs on the caller's connection.
#ifndef MARNIVOLE_STORE_SQLITE_EVENTS_NAMED_PROJECTIONS_H_
#define MARNIVOLE_STORE_SQLITE_EVENTS_NAMED_PROJECTIONS_H_

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "store-sqlite/core/connection.h"
#include "store-sqlite/core/store_clock.h"
#include "store/event_records.h"

namespace marnivole {

// The statements of one projection table.
struct ProjectionTable {
  const char* get;
  const char* list;
  const char* replace;
  const char* clear;
};

extern const ProjectionTable kNamedProjections;
extern const ProjectionTable kStage1NodeProjections;

DatabaseResult<std::optional<NamedProjection>> get_projection(SqliteConnection& conn, const ProjectionTable& table,
                                                              std::string_view namespace_name, std::string_view key);
DatabaseResult<std::vector<NamedProjection>> list_projections(SqliteConnection& conn, const ProjectionTable& table,
                                                              std::string_view namespace_name);
DatabaseResult<void> replace_projection(SqliteConnection& conn, const StoreClock& clock, const ProjectionTable& table,
                                        std::string_view namespace_name, std::string_view key,
                                        const NamedProjectionWrite& write);

// Writes every item into named_projections as replace_named_projection does,
// in one statement, all with one clock reading; the (namespace, key) pairs
// must be distinct. Nothing for an empty list.
DatabaseResult<void> replace_named_projections(SqliteConnection& conn, const StoreClock& clock,
                                               std::span<const KeyedProjectionWrite> writes);

inline DatabaseResult<std::optional<NamedProjection>> named_projection(SqliteConnection& conn,
                                                                       std::string_view namespace_name,
                                                                       std::string_view key) {
  return get_projection(conn, kNamedProjections, namespace_name, key);
}
inline DatabaseResult<void> replace_named_projection(SqliteConnection& conn, const StoreClock& clock,
                                                     std::string_view namespace_name, std::string_view key,
                                                     const NamedProjectionWrite& write) {
  return replace_projection(conn, clock, kNamedProjections, namespace_name, key, write);
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_EVENTS_NAMED_PROJECTIONS_H_
