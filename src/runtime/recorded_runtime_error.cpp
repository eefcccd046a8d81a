/*
 * Turns a recorded runtime error into its English text. display() passes the stored variant to a
 * visitor, which picks the overload for the active alternative. Fixed messages are returned
 * directly; the others go through error_text, which fills the placeholders from the argument list.
 * Nothing is cached, so each call builds a new string.
 */
#include "runtime/recorded_runtime_error.h"

namespace marnivole {
namespace {

using E = RecordedRuntimeError;

// std::visit needs a callable overload for every alternative, and there is no catch-all here, so a
// new variant without its own text does not compile.
struct DisplayVisitor {
  std::string operator()(const E::UnsupportedContractVersion& v) const {
    // With actual 2 and expected 1 this gives "unsupported recorded runtime contract version 2;
    // expected 1".
    return error_text("unsupported recorded runtime contract version {}; expected {}", {v.actual, v.expected});
  }
  std::string operator()(const E::EmptyTransitionId&) const {
    return "recorded runtime transition id must not be empty";
  }
  std::string operator()(const E::EmptyField& v) const {
    return error_text("recorded runtime {} must not be empty", {v.field});
  }
  std::string operator()(const E::NegativeStepSequence&) const {
    return "recorded runtime step sequence must not be negative";
  }
  std::string operator()(const E::MissingTransitionField& v) const {
    // The kind is turned into its display name first and so appears without quotes, as does the
    // field name.
    return error_text("recorded runtime transition {} requires {}", {transition_kind_display_name(v.kind), v.field});
  }
  std::string operator()(const E::StartWithPriorState&) const {
    return "recorded runtime transition start requires no prior runtime state";
  }
  std::string operator()(const E::MissingPriorState& v) const {
    return error_text("recorded runtime transition {} requires prior runtime state",
                      {transition_kind_display_name(v.kind)});
  }
  std::string operator()(const E::IdentityMismatch& v) const {
    // The field is plain, while the two compared values are quoted, so the limits of each stay
    // visible. For field run_id with r1 and r2: recorded runtime run_id mismatch: expected "r1",
    // got "r2".
    return error_text("recorded runtime {} mismatch: expected {}, got {}",
                      {v.field, Quoted{v.expected}, Quoted{v.received}});
  }
  std::string operator()(const E::IllegalTransition& v) const {
    // The status is already a display name stored as text, so unlike the kind it needs no
    // conversion.
    return error_text("recorded runtime transition {} is illegal from status {}",
                      {transition_kind_display_name(v.kind), v.status});
  }
  std::string operator()(const E::TerminalStateImmutable& v) const {
    return error_text("recorded runtime terminal state {} is immutable", {v.status});
  }
  std::string operator()(const E::StepSequenceRegresses& v) const {
    // Both numbers have the same type, so swapping them would compile and give a wrong message.
    // Current 5 and requested 3 read "current 5, requested 3".
    return error_text("recorded runtime step sequence regresses: current {}, requested {}", {v.current, v.requested});
  }
  std::string operator()(const E::StepSequenceMustAdvance& v) const {
    return error_text("recorded runtime step sequence must advance: current {}, requested {}",
                      {v.current, v.requested});
  }
  std::string operator()(const E::ConflictingStateUpdates&) const {
    return "recorded runtime state_update and update cannot both be supplied";
  }
  std::string operator()(const E::UnsupportedStateUpdate& v) const {
    return error_text("recorded runtime state update {} is unsupported", {Quoted{v.mode}});
  }
  std::string operator()(const E::StateFieldNotArray& v) const {
    // Only the state key is quoted; the operation is a word of the sentence.
    return error_text("recorded runtime state field {} must be an array for {}", {Quoted{v.key}, v.operation});
  }
  std::string operator()(const E::StateValueNotExtendable& v) const {
    return error_text("recorded runtime state update value for {} cannot be extended", {Quoted{v.key}});
  }
  std::string operator()(const E::InvalidFrontier& v) const {
    // Field and reason are both strings, so only their order in the list ties them to the right
    // placeholder.
    return error_text("recorded runtime frontier {} is invalid: {}", {v.field, v.reason});
  }
  std::string operator()(const E::TokenNotInFrontier&) const {
    return "recorded runtime transition token/node identity is not present in required frontier";
  }
  std::string operator()(const E::SuccessorViolatesGraph& v) const {
    return error_text("recorded runtime worker successor selection violates authoritative graph: {}", {v.detail});
  }
  std::string operator()(const E::TerminalWithUnfinishedWork&) const {
    return "recorded runtime terminal transition must not retain unfinished token or join work";
  }
  std::string operator()(const E::EncodeJson& v) const {
    return error_text("cannot encode recorded runtime JSON: {}", {v.message});
  }
};

}  // namespace

// The visitor has no state, so a temporary is enough, and the returned string is independent of
// the error object.
std::string RecordedRuntimeError::display() const { return std::visit(DisplayVisitor{}, payload()); }

}  // namespace marnivole
