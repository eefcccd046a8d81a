/*
 * Reads rows selected in MARNIVOLE_LANE_COLUMNS order into messages; lanes_of passes each row of a
 * prepared query through lane_from_row.
 */
#include "store-sqlite/lanes/rows.h"

#include "store/lane_message_row.h"

namespace marnivole {

DatabaseResult<ProjectedLaneMessage> lane_from_row(const SqliteStatement& row) { return read_lane_message(row); }

DatabaseResult<std::vector<ProjectedLaneMessage>> lanes_of(SqliteConnection& conn, const SqliteQuery& query) {
  auto stmt = query.prepare(conn);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_rows(*stmt, lane_from_row);
}

}  // namespace marnivole
