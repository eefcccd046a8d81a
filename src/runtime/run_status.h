// RecordedRunStatus: the status of a recorded workflow run.
//
//   #  enumerator   JSON string   display name  terminal
//   0  kRunning     "running"     Running       no
//   1  kSuspended   "suspended"   Suspended     no
//   2  kCompleted   "completed"   Completed     yes
//   3  kFailed      "failed"      Failed        yes
//   4  kCancelled   "cancelled"   Cancelled     yes
//
// The order is part of the type: a status is terminal exactly when it stands
// at or after kCompleted. JSON: a unit enum of json_record.h, written as its
// string and read from it or from the one-member object form
// ({"failed": null}); only the five lower-case strings name a status. The
// display names appear only inside diagnostic texts; they are never read.
//
// Thread-safety: constants and pure functions.
#ifndef MARNIVOLE_RUNTIME_RUN_STATUS_H_
#define MARNIVOLE_RUNTIME_RUN_STATUS_H_

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "json/json_record.h"

namespace marnivole {

enum class RecordedRunStatus : std::uint8_t {
  kRunning = 0,
  kSuspended = 1,
  kCompleted = 2,
  kFailed = 3,
  kCancelled = 4,
};

inline constexpr int kRecordedRunStatusCount = 5;

const JsonEnumDescription& json_description(std::type_identity<RecordedRunStatus>);

// True for completed, failed and cancelled.
constexpr bool is_terminal_status(RecordedRunStatus status) noexcept {
  return status >= RecordedRunStatus::kCompleted;
}

// "running", "suspended", ...
std::string_view run_status_json(RecordedRunStatus status) noexcept;
// "Running", "Suspended", ...
std::string_view run_status_display_name(RecordedRunStatus status) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_RUN_STATUS_H_
