// RecordedRuntimeError: the one error type of the recorded runtime.
//
// Every refusal of a transition by the reducer, of a worker result by the
// worker protocol, of a frontier by frontier validation, and every failure to
// write a record as JSON is one of 21 variants (fixed order below). A variant
// carries only its payload; its display text is a fixed English template with
// the payload filled in. There are no codes: stores wrap the error and show
// display() unchanged.
//
//   #  variant                     payload (placeholder order)     text
//   0  UnsupportedContractVersion  actual, expected (u32)          "unsupported recorded runtime contract version {}; expected {}"
//   1  EmptyTransitionId           -                               "recorded runtime transition id must not be empty"
//   2  EmptyField                  field name                      "recorded runtime {} must not be empty"
//   3  NegativeStepSequence        -                               "recorded runtime step sequence must not be negative"
//   4  MissingTransitionField      kind, field name                "recorded runtime transition {:?} requires {}"
//   5  StartWithPriorState         -                               "recorded runtime transition start requires no prior runtime state"
//   6  MissingPriorState           kind                            "recorded runtime transition {:?} requires prior runtime state"
//   7  IdentityMismatch            field, expected, received       "recorded runtime {} mismatch: expected {:?}, got {:?}"
//   8  IllegalTransition           kind, run status                "recorded runtime transition {:?} is illegal from status {:?}"
//   9  TerminalStateImmutable      run status                      "recorded runtime terminal state {:?} is immutable"
//  10  StepSequenceRegresses       current, requested (i64)        "recorded runtime step sequence regresses: current {}, requested {}"
//  11  StepSequenceMustAdvance     current, requested (i64)        "recorded runtime step sequence must advance: current {}, requested {}"
//  12  ConflictingStateUpdates     -                               "recorded runtime state_update and update cannot both be supplied"
//  13  UnsupportedStateUpdate      mode                            "recorded runtime state update {:?} is unsupported"
//  14  StateFieldNotArray          state key, operation word       "recorded runtime state field {:?} must be an array for {}"
//  15  StateValueNotExtendable     state key                       "recorded runtime state update value for {:?} cannot be extended"
//  16  InvalidFrontier             field name, reason              "recorded runtime frontier {} is invalid: {}"
//  17  TokenNotInFrontier          -                               "recorded runtime transition token/node identity is not present in required frontier"
//  18  SuccessorViolatesGraph      detail                          "recorded runtime worker successor selection violates authoritative graph: {}"
//  19  TerminalWithUnfinishedWork  -                               "recorded runtime terminal transition must not retain unfinished token or join work"
//  20  EncodeJson                  the JSON writer's/reader's text "cannot encode recorded runtime JSON: {}"
//
// {} is the value written plainly; {:?} a text in the quoted debug form of
// quote_debug.h, while a kind or a run status in that place is its display
// name without quotes (RecordedStepSuccess, Suspended, ...). A run status is
// carried as its display name, so this header does not depend on the run
// state records.
//
// Thread-safety: plain value type; owns all its texts.
#ifndef MARNIVOLE_RUNTIME_RECORDED_RUNTIME_ERROR_H_
#define MARNIVOLE_RUNTIME_RECORDED_RUNTIME_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/recorded_transition_kind.h"

namespace marnivole {

enum class RecordedRuntimeErrorKind : std::uint8_t {
  UnsupportedContractVersion = 0,
  EmptyTransitionId = 1,
  EmptyField = 2,
  NegativeStepSequence = 3,
  MissingTransitionField = 4,
  StartWithPriorState = 5,
  MissingPriorState = 6,
  IdentityMismatch = 7,
  IllegalTransition = 8,
  TerminalStateImmutable = 9,
  StepSequenceRegresses = 10,
  StepSequenceMustAdvance = 11,
  ConflictingStateUpdates = 12,
  UnsupportedStateUpdate = 13,
  StateFieldNotArray = 14,
  StateValueNotExtendable = 15,
  InvalidFrontier = 16,
  TokenNotInFrontier = 17,
  SuccessorViolatesGraph = 18,
  TerminalWithUnfinishedWork = 19,
  EncodeJson = 20,
};

inline constexpr int kRecordedRuntimeErrorKindCount = 21;

class RecordedRuntimeError {
 public:
  // One factory per variant, named after it. `status` is a run status's
  // display name ("Running", "Completed", ...).
  static RecordedRuntimeError UnsupportedContractVersion(std::uint32_t actual, std::uint32_t expected);
  static RecordedRuntimeError EmptyTransitionId();
  static RecordedRuntimeError EmptyField(std::string field);
  static RecordedRuntimeError NegativeStepSequence();
  static RecordedRuntimeError MissingTransitionField(RecordedTransitionKind kind, std::string field);
  static RecordedRuntimeError StartWithPriorState();
  static RecordedRuntimeError MissingPriorState(RecordedTransitionKind kind);
  static RecordedRuntimeError IdentityMismatch(std::string field, std::string expected, std::string received);
  static RecordedRuntimeError IllegalTransition(RecordedTransitionKind kind, std::string_view status);
  static RecordedRuntimeError TerminalStateImmutable(std::string_view status);
  static RecordedRuntimeError StepSequenceRegresses(std::int64_t current, std::int64_t requested);
  static RecordedRuntimeError StepSequenceMustAdvance(std::int64_t current, std::int64_t requested);
  static RecordedRuntimeError ConflictingStateUpdates();
  static RecordedRuntimeError UnsupportedStateUpdate(std::string mode);
  static RecordedRuntimeError StateFieldNotArray(std::string key, std::string operation);
  static RecordedRuntimeError StateValueNotExtendable(std::string key);
  static RecordedRuntimeError InvalidFrontier(std::string field, std::string reason);
  static RecordedRuntimeError TokenNotInFrontier();
  static RecordedRuntimeError SuccessorViolatesGraph(std::string detail);
  static RecordedRuntimeError TerminalWithUnfinishedWork();
  static RecordedRuntimeError EncodeJson(std::string message);

  RecordedRuntimeErrorKind kind() const noexcept { return kind_; }
  // Variant index, 0 to 20.
  int index() const noexcept { return static_cast<int>(kind_); }
  // The display text: the variant's template with its payload filled in.
  std::string display() const;

  // Payloads (empty / zero where the variant has none). The texts are
  // text1..text3 in placeholder order, not counting a kind: IllegalTransition
  // has its status in text1, IdentityMismatch field/expected/received in
  // text1/text2/text3. The numbers are first/second in placeholder order.
  const std::string& text1() const noexcept { return text1_; }
  const std::string& text2() const noexcept { return text2_; }
  const std::string& text3() const noexcept { return text3_; }
  std::int64_t first() const noexcept { return first_; }
  std::int64_t second() const noexcept { return second_; }
  // The kind of MissingTransitionField, MissingPriorState, IllegalTransition.
  RecordedTransitionKind transition_kind() const noexcept { return transition_kind_; }

  friend bool operator==(const RecordedRuntimeError&, const RecordedRuntimeError&) = default;

 private:
  explicit RecordedRuntimeError(RecordedRuntimeErrorKind kind) noexcept : kind_(kind) {}

  RecordedRuntimeErrorKind kind_;
  RecordedTransitionKind transition_kind_ = RecordedTransitionKind::kStart;
  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
  std::string text1_;
  std::string text2_;
  std::string text3_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_RECORDED_RUNTIME_ERROR_H_
