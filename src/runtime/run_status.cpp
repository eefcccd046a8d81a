/*
 * Maps a run status to its two fixed texts by using the enumerator's number as an index into
 * parallel tables, and hands the JSON table to the record code through json_description.
 */
#include "runtime/run_status.h"

#include <array>

namespace marnivole {

namespace {

// Slot i belongs to enumerator value i, so kFailed, 3, finds "failed"; a reordered enum needs both
// tables reordered.
constexpr std::array<std::string_view, kRecordedRunStatusCount> kJsonNames = {"running", "suspended", "completed",
                                                                             "failed", "cancelled"};
constexpr std::array<std::string_view, kRecordedRunStatusCount> kDisplayNames = {"Running", "Suspended", "Completed",
                                                                                "Failed", "Cancelled"};

}  // namespace

const JsonEnumDescription& json_description(std::type_identity<RecordedRunStatus>) {
  static const JsonEnumDescription description{{kJsonNames.begin(), kJsonNames.end()}};
  return description;
}

std::string_view run_status_json(RecordedRunStatus status) noexcept {
  return kJsonNames[static_cast<std::size_t>(status)];
}

std::string_view run_status_display_name(RecordedRunStatus status) noexcept {
  return kDisplayNames[static_cast<std::size_t>(status)];
}

}  // namespace marnivole
