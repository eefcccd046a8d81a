// RecordedRuntimeError: the one error type of the recorded runtime.
//
// Every refusal of a transition by the reducer, of a worker result by the
// worker protocol, of a frontier by frontier validation, and every failure to
// write a record as JSON is one of 21 variants (fixed order below). A variant
// carries only its payload; its display text is a fixed English template with
// the payload filled in. There are no codes: stores wrap the error and show
// display() unchanged. Follows the error pattern of json/error_text.h.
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
#include <type_traits>
#include <utility>
#include <variant>

#include "json/error_text.h"
#include "runtime/recorded_transition_kind.h"

namespace marnivole {

struct RecordedRuntimeErrorVariants {
  // `status` is a run status's display name ("Running", "Completed", ...).
  struct UnsupportedContractVersion {
    std::uint32_t actual = 0;
    std::uint32_t expected = 0;
    bool operator==(const UnsupportedContractVersion&) const = default;
  };
  struct EmptyTransitionId {
    bool operator==(const EmptyTransitionId&) const = default;
  };
  struct EmptyField {
    std::string field;
    bool operator==(const EmptyField&) const = default;
  };
  struct NegativeStepSequence {
    bool operator==(const NegativeStepSequence&) const = default;
  };
  struct MissingTransitionField {
    RecordedTransitionKind kind = RecordedTransitionKind::kStart;
    std::string field;
    bool operator==(const MissingTransitionField&) const = default;
  };
  struct StartWithPriorState {
    bool operator==(const StartWithPriorState&) const = default;
  };
  struct MissingPriorState {
    RecordedTransitionKind kind = RecordedTransitionKind::kStart;
    bool operator==(const MissingPriorState&) const = default;
  };
  struct IdentityMismatch {
    std::string field;
    std::string expected;
    std::string received;
    bool operator==(const IdentityMismatch&) const = default;
  };
  struct IllegalTransition {
    RecordedTransitionKind kind = RecordedTransitionKind::kStart;
    std::string status;
    bool operator==(const IllegalTransition&) const = default;
  };
  struct TerminalStateImmutable {
    std::string status;
    bool operator==(const TerminalStateImmutable&) const = default;
  };
  struct StepSequenceRegresses {
    std::int64_t current = 0;
    std::int64_t requested = 0;
    bool operator==(const StepSequenceRegresses&) const = default;
  };
  struct StepSequenceMustAdvance {
    std::int64_t current = 0;
    std::int64_t requested = 0;
    bool operator==(const StepSequenceMustAdvance&) const = default;
  };
  struct ConflictingStateUpdates {
    bool operator==(const ConflictingStateUpdates&) const = default;
  };
  struct UnsupportedStateUpdate {
    std::string mode;
    bool operator==(const UnsupportedStateUpdate&) const = default;
  };
  struct StateFieldNotArray {
    std::string key;
    std::string operation;
    bool operator==(const StateFieldNotArray&) const = default;
  };
  struct StateValueNotExtendable {
    std::string key;
    bool operator==(const StateValueNotExtendable&) const = default;
  };
  struct InvalidFrontier {
    std::string field;
    std::string reason;
    bool operator==(const InvalidFrontier&) const = default;
  };
  struct TokenNotInFrontier {
    bool operator==(const TokenNotInFrontier&) const = default;
  };
  struct SuccessorViolatesGraph {
    std::string detail;
    bool operator==(const SuccessorViolatesGraph&) const = default;
  };
  struct TerminalWithUnfinishedWork {
    bool operator==(const TerminalWithUnfinishedWork&) const = default;
  };
  struct EncodeJson {
    std::string message;
    bool operator==(const EncodeJson&) const = default;
  };
  using Payload = std::variant<UnsupportedContractVersion, EmptyTransitionId, EmptyField, NegativeStepSequence,
                               MissingTransitionField, StartWithPriorState, MissingPriorState, IdentityMismatch,
                               IllegalTransition, TerminalStateImmutable, StepSequenceRegresses,
                               StepSequenceMustAdvance, ConflictingStateUpdates, UnsupportedStateUpdate,
                               StateFieldNotArray, StateValueNotExtendable, InvalidFrontier, TokenNotInFrontier,
                               SuccessorViolatesGraph, TerminalWithUnfinishedWork, EncodeJson>;
};

class RecordedRuntimeError : public ErrorValue<RecordedRuntimeErrorVariants> {
 public:
  using ErrorValue::ErrorValue;

  // The display text: the variant's template with its payload filled in.
  std::string display() const;
};

}  // namespace marnivole

#endif  // MARNIVOLE_RUNTIME_RECORDED_RUNTIME_ERROR_H_
