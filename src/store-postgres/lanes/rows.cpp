/*
 * Turns PostgreSQL result rows into lane messages by handing them to shared readers, and pins the
 * length of both column lists at compile time, so an edit that changes a length stops the build.
 */
#include "store-postgres/lanes/rows.h"

#include <optional>
#include <string>

#include "store-postgres/core/row_reader.h"
#include "store/lane_message_row.h"

namespace marnivole {

static_assert(kLaneMessageColumns.size() == 315);
static_assert(kAliasedLaneMessageColumns.size() == 365);

DatabaseResult<ProjectedLaneMessage> lane_from_row(const PgRow& row) { return read_lane_message(row); }

DatabaseResult<std::vector<ProjectedLaneMessage>> lanes_from_rows(const PgRows& rows) {
  return read_rows(rows, lane_from_row);
}

}  // namespace marnivole
