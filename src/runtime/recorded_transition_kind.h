// RecordedTransitionKind: what one recorded transition of a workflow run
// records, and RuntimeWorkerEffectStatus: the outcome a worker reports for
// one step.
//
// Kinds, in their fixed order, with JSON string and display name:
//   0 start                  Start                first transition; creates the state
//   1 recorded_step_success  RecordedStepSuccess  a pending step finished
//   2 suspend                Suspend              a pending step waits
//   3 resume_result          ResumeResult         a suspended step resumed
//   4 cancel                 Cancel               terminal kinds ...
//   5 complete               Complete
//   6 fail                   Fail
// Kinds 1 to 3 are the step kinds (they name one token of the frontier);
// 4 to 6 the terminal kinds. The JSON string is the record form; the display
// name appears only inside error texts.
//
// Worker effect statuses: 0 "success" (the default), 1 "suspended",
// 2 "failed".
//
// Both are unit enums of json_record.h: read from exactly their strings
// (byte for byte) or the one-member object form, written as the string.
//
// Thread-safety: constants and pure functions only.
#ifndef MARNIVOLE_RUNTIME_RECORDED_TRANSITION_KIND_H_
#define MARNIVOLE_RUNTIME_RECORDED_TRANSITION_KIND_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "json/json_record.h"

namespace marnivole {

enum class RecordedTransitionKind : std::uint8_t {
  kStart = 0,
  kRecordedStepSuccess = 1,
  kSuspend = 2,
  kResumeResult = 3,
  kCancel = 4,
  kComplete = 5,
  kFail = 6,
};

inline constexpr int kRecordedTransitionKindCount = 7;

const JsonEnumDescription& json_description(std::type_identity<RecordedTransitionKind>);

// "start", "recorded_step_success", ...
std::string_view transition_kind_json(RecordedTransitionKind kind) noexcept;
// "Start", "RecordedStepSuccess", ...
std::string_view transition_kind_display_name(RecordedTransitionKind kind) noexcept;
// The kind whose JSON string is exactly `text` (byte for byte).
std::optional<RecordedTransitionKind> transition_kind_from_json(std::string_view text) noexcept;

// recorded_step_success, suspend, resume_result.
constexpr bool is_step_kind(RecordedTransitionKind kind) noexcept {
  return kind == RecordedTransitionKind::kRecordedStepSuccess || kind == RecordedTransitionKind::kSuspend ||
         kind == RecordedTransitionKind::kResumeResult;
}
// cancel, complete, fail.
constexpr bool is_terminal_kind(RecordedTransitionKind kind) noexcept {
  return kind == RecordedTransitionKind::kCancel || kind == RecordedTransitionKind::kComplete ||
         kind == RecordedTransitionKind::kFail;
}

enum class RuntimeWorkerEffectStatus : std::uint8_t {
  kSuccess = 0,
  kSuspended = 1,
  kFailed = 2,
};

const JsonEnumDescription& json_description(std::type_identity<RuntimeWorkerEffectStatus>);

// "success", "suspended", "failed".
std::string_view worker_effect_status_json(RuntimeWorkerEffectStatus status) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_RECORDED_TRANSITION_KIND_H_
