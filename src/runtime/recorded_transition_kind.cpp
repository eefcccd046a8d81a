/*
 * Maps the transition kinds and worker effect statuses to their strings through constant tables
 * indexed by enumerator value. The JSON tables also feed the enum descriptions used for reading
 * and writing records, so both uses share one spelling.
 */
#include "runtime/recorded_transition_kind.h"

#include <array>

namespace marnivole {
namespace {

// Entries must stay in enumerator order. If the count grew without a new string, the last entry
// would silently be an empty view.
constexpr std::array<std::string_view, kRecordedTransitionKindCount> kJson = {
    "start", "recorded_step_success", "suspend", "resume_result", "cancel", "complete", "fail",
};
constexpr std::array<std::string_view, kRecordedTransitionKindCount> kDisplay = {
    "Start", "RecordedStepSuccess", "Suspend", "ResumeResult", "Cancel", "Complete", "Fail",
};
constexpr std::array<std::string_view, 3> kStatusJson = {"success", "suspended", "failed"};

}  // namespace

const JsonEnumDescription& json_description(std::type_identity<RecordedTransitionKind>) {
  static const JsonEnumDescription description{{kJson.begin(), kJson.end()}};
  return description;
}

const JsonEnumDescription& json_description(std::type_identity<RuntimeWorkerEffectStatus>) {
  static const JsonEnumDescription description{{kStatusJson.begin(), kStatusJson.end()}};
  return description;
}

// The value indexes the table without a range check, so it must be a declared enumerator.
std::string_view transition_kind_json(RecordedTransitionKind kind) noexcept {
  return kJson[static_cast<std::size_t>(kind)];
}

std::string_view transition_kind_display_name(RecordedTransitionKind kind) noexcept {
  return kDisplay[static_cast<std::size_t>(kind)];
}

std::optional<RecordedTransitionKind> transition_kind_from_json(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kJson.size(); ++i) {
    // The position found is the enumerator value: "suspend" matches at 2, which is kSuspend.
    if (kJson[i] == text) return static_cast<RecordedTransitionKind>(i);
  }
  return std::nullopt;
}

std::string_view worker_effect_status_json(RuntimeWorkerEffectStatus status) noexcept {
  return kStatusJson[static_cast<std::size_t>(status)];
}

}  // namespace marnivole
