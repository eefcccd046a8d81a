// The lane and resource renderings of the operator views:
//
//   resource_value          the resource snapshot over the loaded runs, lane
//                           messages, kept usage rows and run events: counts
//                           by exact status text (first-seen key order), the
//                           fixed members always present; `now_seconds` is
//                           the one clock reading of the request
//   lane_progress_value     one lane message as an operator row (17 keys,
//                           event_type "worker." + status)
//   dead_letter_rows        the rows of the first `limit` messages whose
//                           status is "dead-letter", in list order
//   conversation_lane_rows  the rows of the messages of a conversation (and,
//                           when run_id is given, of that run), in list order
//   lane_status_counts      lane messages by status, first-seen order
//   lane_run_matches        the run test of the selections and of the
//                           dead-letter replay: run_id present, byte-equal
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_WORKFLOW_OPERATIONS_LANE_VIEWS_H_
#define MARNIVOLE_WORKFLOW_OPERATIONS_LANE_VIEWS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "store/run_records.h"

namespace marnivole {

JsonValue resource_value(const std::vector<ServerRun>& runs, const std::vector<ProjectedLaneMessage>& lanes,
                         const JsonArray& usage_rows, const std::vector<ServerRunEvent>& events,
                         std::int64_t now_seconds);

JsonValue lane_progress_value(const ProjectedLaneMessage& message);

JsonArray dead_letter_rows(const std::vector<ProjectedLaneMessage>& lanes, std::uint64_t limit);

JsonArray conversation_lane_rows(const std::vector<ProjectedLaneMessage>& lanes, std::optional<std::string_view> run_id,
                                 std::string_view conversation_id);

// The lane messages counted by exact status text, keys in first-seen order.
JsonObject lane_status_counts(const std::vector<ProjectedLaneMessage>& lanes);

bool lane_run_matches(const ProjectedLaneMessage& message, std::string_view run_id) noexcept;

// Whole seconds since the Unix epoch from the wall clock; 0 before it.
std::int64_t wall_clock_seconds() noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_OPERATIONS_LANE_VIEWS_H_
