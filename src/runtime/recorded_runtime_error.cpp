#include "runtime/recorded_runtime_error.h"

#include <utility>

#include "json/json_writer.h"
#include "json/quote_debug.h"

namespace marnivole {

using Kind = RecordedRuntimeErrorKind;

RecordedRuntimeError RecordedRuntimeError::UnsupportedContractVersion(std::uint32_t actual,
                                                                      std::uint32_t expected) {
  RecordedRuntimeError e(Kind::UnsupportedContractVersion);
  e.first_ = actual;
  e.second_ = expected;
  return e;
}

RecordedRuntimeError RecordedRuntimeError::EmptyTransitionId() { return RecordedRuntimeError(Kind::EmptyTransitionId); }

RecordedRuntimeError RecordedRuntimeError::EmptyField(std::string field) {
  RecordedRuntimeError e(Kind::EmptyField);
  e.text1_ = std::move(field);
  return e;
}

RecordedRuntimeError RecordedRuntimeError::NegativeStepSequence() {
  return RecordedRuntimeError(Kind::NegativeStepSequence);
}

RecordedRuntimeError RecordedRuntimeError::MissingTransitionField(RecordedTransitionKind kind, std::string field) {
  RecordedRuntimeError e(Kind::MissingTransitionField);
  e.transition_kind_ = kind;
  e.text1_ = std::move(field);
  return e;
}

RecordedRuntimeError RecordedRuntimeError::StartWithPriorState() {
  return RecordedRuntimeError(Kind::StartWithPriorState);
}

RecordedRuntimeError RecordedRuntimeError::MissingPriorState(RecordedTransitionKind kind) {
  RecordedRuntimeError e(Kind::MissingPriorState);
  e.transition_kind_ = kind;
  return e;
}

RecordedRuntimeError RecordedRuntimeError::IdentityMismatch(std::string field, std::string expected,
                                                            std::string received) {
  RecordedRuntimeError e(Kind::IdentityMismatch);
  e.text1_ = std::move(field);
  e.text2_ = std::move(expected);
  e.text3_ = std::move(received);
  return e;
}

RecordedRuntimeError RecordedRuntimeError::IllegalTransition(RecordedTransitionKind kind, std::string_view status) {
  RecordedRuntimeError e(Kind::IllegalTransition);
  e.transition_kind_ = kind;
  e.text1_ = std::string(status);
  return e;
}

RecordedRuntimeError RecordedRuntimeError::TerminalStateImmutable(std::string_view status) {
  RecordedRuntimeError e(Kind::TerminalStateImmutable);
  e.text1_ = std::string(status);
  return e;
}

RecordedRuntimeError RecordedRuntimeError::StepSequenceRegresses(std::int64_t current, std::int64_t requested) {
  RecordedRuntimeError e(Kind::StepSequenceRegresses);
  e.first_ = current;
  e.second_ = requested;
  return e;
}

RecordedRuntimeError RecordedRuntimeError::StepSequenceMustAdvance(std::int64_t current, std::int64_t requested) {
  RecordedRuntimeError e(Kind::StepSequenceMustAdvance);
  e.first_ = current;
  e.second_ = requested;
  return e;
}

RecordedRuntimeError RecordedRuntimeError::ConflictingStateUpdates() {
  return RecordedRuntimeError(Kind::ConflictingStateUpdates);
}

RecordedRuntimeError RecordedRuntimeError::UnsupportedStateUpdate(std::string mode) {
  RecordedRuntimeError e(Kind::UnsupportedStateUpdate);
  e.text1_ = std::move(mode);
  return e;
}

RecordedRuntimeError RecordedRuntimeError::StateFieldNotArray(std::string key, std::string operation) {
  RecordedRuntimeError e(Kind::StateFieldNotArray);
  e.text1_ = std::move(key);
  e.text2_ = std::move(operation);
  return e;
}

RecordedRuntimeError RecordedRuntimeError::StateValueNotExtendable(std::string key) {
  RecordedRuntimeError e(Kind::StateValueNotExtendable);
  e.text1_ = std::move(key);
  return e;
}

RecordedRuntimeError RecordedRuntimeError::InvalidFrontier(std::string field, std::string reason) {
  RecordedRuntimeError e(Kind::InvalidFrontier);
  e.text1_ = std::move(field);
  e.text2_ = std::move(reason);
  return e;
}

RecordedRuntimeError RecordedRuntimeError::TokenNotInFrontier() {
  return RecordedRuntimeError(Kind::TokenNotInFrontier);
}

RecordedRuntimeError RecordedRuntimeError::SuccessorViolatesGraph(std::string detail) {
  RecordedRuntimeError e(Kind::SuccessorViolatesGraph);
  e.text1_ = std::move(detail);
  return e;
}

RecordedRuntimeError RecordedRuntimeError::TerminalWithUnfinishedWork() {
  return RecordedRuntimeError(Kind::TerminalWithUnfinishedWork);
}

RecordedRuntimeError RecordedRuntimeError::EncodeJson(std::string message) {
  RecordedRuntimeError e(Kind::EncodeJson);
  e.text1_ = std::move(message);
  return e;
}

std::string RecordedRuntimeError::display() const {
  std::string out;
  const std::string_view kind_name = transition_kind_display_name(transition_kind_);
  switch (kind_) {
    case Kind::UnsupportedContractVersion:
      out = "unsupported recorded runtime contract version ";
      push_i64(out, first_);
      out += "; expected ";
      push_i64(out, second_);
      break;
    case Kind::EmptyTransitionId:
      out = "recorded runtime transition id must not be empty";
      break;
    case Kind::EmptyField:
      out = "recorded runtime ";
      out += text1_;
      out += " must not be empty";
      break;
    case Kind::NegativeStepSequence:
      out = "recorded runtime step sequence must not be negative";
      break;
    case Kind::MissingTransitionField:
      out = "recorded runtime transition ";
      out += kind_name;
      out += " requires ";
      out += text1_;
      break;
    case Kind::StartWithPriorState:
      out = "recorded runtime transition start requires no prior runtime state";
      break;
    case Kind::MissingPriorState:
      out = "recorded runtime transition ";
      out += kind_name;
      out += " requires prior runtime state";
      break;
    case Kind::IdentityMismatch:
      out = "recorded runtime ";
      out += text1_;
      out += " mismatch: expected ";
      push_quote_debug(out, text2_);
      out += ", got ";
      push_quote_debug(out, text3_);
      break;
    case Kind::IllegalTransition:
      out = "recorded runtime transition ";
      out += kind_name;
      out += " is illegal from status ";
      out += text1_;
      break;
    case Kind::TerminalStateImmutable:
      out = "recorded runtime terminal state ";
      out += text1_;
      out += " is immutable";
      break;
    case Kind::StepSequenceRegresses:
      out = "recorded runtime step sequence regresses: current ";
      push_i64(out, first_);
      out += ", requested ";
      push_i64(out, second_);
      break;
    case Kind::StepSequenceMustAdvance:
      out = "recorded runtime step sequence must advance: current ";
      push_i64(out, first_);
      out += ", requested ";
      push_i64(out, second_);
      break;
    case Kind::ConflictingStateUpdates:
      out = "recorded runtime state_update and update cannot both be supplied";
      break;
    case Kind::UnsupportedStateUpdate:
      out = "recorded runtime state update ";
      push_quote_debug(out, text1_);
      out += " is unsupported";
      break;
    case Kind::StateFieldNotArray:
      out = "recorded runtime state field ";
      push_quote_debug(out, text1_);
      out += " must be an array for ";
      out += text2_;
      break;
    case Kind::StateValueNotExtendable:
      out = "recorded runtime state update value for ";
      push_quote_debug(out, text1_);
      out += " cannot be extended";
      break;
    case Kind::InvalidFrontier:
      out = "recorded runtime frontier ";
      out += text1_;
      out += " is invalid: ";
      out += text2_;
      break;
    case Kind::TokenNotInFrontier:
      out = "recorded runtime transition token/node identity is not present in required frontier";
      break;
    case Kind::SuccessorViolatesGraph:
      out = "recorded runtime worker successor selection violates authoritative graph: ";
      out += text1_;
      break;
    case Kind::TerminalWithUnfinishedWork:
      out = "recorded runtime terminal transition must not retain unfinished token or join work";
      break;
    case Kind::EncodeJson:
      out = "cannot encode recorded runtime JSON: ";
      out += text1_;
      break;
  }
  return out;
}

}  // namespace marnivole
