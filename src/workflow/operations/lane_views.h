// The lane and resource renderings of the operator views:
//
//   resource_value      the resource snapshot over the run statuses (newest
//                       first), the lane messages counted by status (in
//                       first-seen order, with the smallest available_at of
//                       each), the kept usage rows (only their `amount` is
//                       read) and the number of parity-mismatch events:
//                       counts by exact status text (first-seen key order),
//                       the fixed members always present; `now_seconds` is
//                       the one clock reading of the request
//   lane_progress_value one lane message as an operator row (17 keys,
//                       event_type "worker." + status)
//   lane_status_object  the lane status counts as an object, status -> count
//
// What they are given is read by the store's narrow reads
// (store/narrow_records.h); the selections (which runs, messages and events)
// are made there.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_OPERATIONS_LANE_VIEWS_H_
#define MARNIVOLE_WORKFLOW_OPERATIONS_LANE_VIEWS_H_

#include <cstdint>
#include <vector>

#include "json/json_value.h"
#include "store/narrow_records.h"

namespace marnivole {

JsonValue resource_value(const std::vector<ServerRunStatus>& runs, const std::vector<LaneStatusCount>& lanes,
                         const JsonArray& usage_rows, std::int64_t parity_mismatches, std::int64_t now_seconds);

JsonValue lane_progress_value(const LaneMessageRow& message);

JsonObject lane_status_object(const std::vector<LaneStatusCount>& lanes);

// Whole seconds since the Unix epoch from the wall clock; 0 before it.
std::int64_t wall_clock_seconds() noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_OPERATIONS_LANE_VIEWS_H_
