/*
 * Pins the wording, the numeric index and the equality of recorded runtime errors. Errors are
 * built through the factory calls of E, and a table compares display() and index() with literal
 * expectations, so a changed word or a shifted index fails here. A second test walks the
 * transition kinds to see that each is printed under its display name and not its JSON string. The
 * last one shows that errors from the same factory still differ when their arguments differ.
 */
#include "runtime/recorded_runtime_error.h"

#include <gtest/gtest.h>

#include <string>

namespace marnivole {
namespace recorded_runtime_error_test {

using E = RecordedRuntimeError;
using K = RecordedTransitionKind;

TEST(RecordedRuntimeError, DisplayTexts) {
  struct Case {
    E error;
    // Belongs to the factory and not to its arguments: both UnsupportedContractVersion rows expect
    // 0 and all three UnsupportedStateUpdate rows expect 13.
    int index;
    std::string text;
  };
  // The rows cover the indices 0 to 20 without a gap. Several repeat a factory to reach an edge:
  // 4294967295 is the largest 32-bit unsigned value, and -9223372036854775807 - 1 is the smallest
  // 64-bit signed one, spelled as a subtraction because 9223372036854775808 does not fit a signed
  // literal. Quoted values are escaped, so a"b prints as "a\"b" and a newline as \n, while the
  // detail text of InvalidFrontier goes in unchanged and keeps its own plain quotes.
  const Case cases[] = {
      {E::UnsupportedContractVersion(2, 1), 0, "unsupported recorded runtime contract version 2; expected 1"},
      {E::UnsupportedContractVersion(4294967295u, 1), 0,
       "unsupported recorded runtime contract version 4294967295; expected 1"},
      {E::EmptyTransitionId(), 1, "recorded runtime transition id must not be empty"},
      {E::EmptyField("run_id"), 2, "recorded runtime run_id must not be empty"},
      {E::EmptyField("frontier.token.node_id"), 2, "recorded runtime frontier.token.node_id must not be empty"},
      {E::NegativeStepSequence(), 3, "recorded runtime step sequence must not be negative"},
      {E::MissingTransitionField(K::kSuspend, "token_id"), 4, "recorded runtime transition Suspend requires token_id"},
      {E::MissingTransitionField(K::kRecordedStepSuccess, "node_id"), 4,
       "recorded runtime transition RecordedStepSuccess requires node_id"},
      {E::StartWithPriorState(), 5, "recorded runtime transition start requires no prior runtime state"},
      {E::MissingPriorState(K::kResumeResult), 6, "recorded runtime transition ResumeResult requires prior runtime state"},
      {E::IdentityMismatch("run_id", "r1", "r2"), 7, "recorded runtime run_id mismatch: expected \"r1\", got \"r2\""},
      {E::IdentityMismatch("workflow_id", "a\"b", "c\\d\n"), 7,
       "recorded runtime workflow_id mismatch: expected \"a\\\"b\", got \"c\\\\d\\n\""},
      {E::IllegalTransition(K::kResumeResult, "Running"), 8,
       "recorded runtime transition ResumeResult is illegal from status Running"},
      {E::IllegalTransition(K::kComplete, "Suspended"), 8,
       "recorded runtime transition Complete is illegal from status Suspended"},
      {E::TerminalStateImmutable("Completed"), 9, "recorded runtime terminal state Completed is immutable"},
      {E::StepSequenceRegresses(5, 4), 10, "recorded runtime step sequence regresses: current 5, requested 4"},
      {E::StepSequenceRegresses(-1, -9223372036854775807 - 1), 10,
       "recorded runtime step sequence regresses: current -1, requested -9223372036854775808"},
      {E::StepSequenceMustAdvance(0, 0), 11, "recorded runtime step sequence must advance: current 0, requested 0"},
      {E::ConflictingStateUpdates(), 12, "recorded runtime state_update and update cannot both be supplied"},
      {E::UnsupportedStateUpdate("x"), 13, "recorded runtime state update \"x\" is unsupported"},
      {E::UnsupportedStateUpdate("a\n"), 13, "recorded runtime state update \"a\\n\" is unsupported"},
      {E::UnsupportedStateUpdate(""), 13, "recorded runtime state update \"\" is unsupported"},
      {E::StateFieldNotArray("n", "append"), 14, "recorded runtime state field \"n\" must be an array for append"},
      {E::StateFieldNotArray("n", "extend"), 14, "recorded runtime state field \"n\" must be an array for extend"},
      {E::StateValueNotExtendable("n"), 15, "recorded runtime state update value for \"n\" cannot be extended"},
      {E::InvalidFrontier("join_waiters", "unknown join node \"x\""), 16,
       "recorded runtime frontier join_waiters is invalid: unknown join node \"x\""},
      {E::TokenNotInFrontier(), 17,
       "recorded runtime transition token/node identity is not present in required frontier"},
      {E::SuccessorViolatesGraph("source \"x\" has no outgoing frozen routes"), 18,
       "recorded runtime worker successor selection violates authoritative graph: source \"x\" has no outgoing "
       "frozen routes"},
      {E::TerminalWithUnfinishedWork(), 19,
       "recorded runtime terminal transition must not retain unfinished token or join work"},
      {E::EncodeJson("invalid type: integer `5`, expected a sequence"), 20,
       "cannot encode recorded runtime JSON: invalid type: integer `5`, expected a sequence"},
  };
  // Only the index check streams the text: two bare integers would not tell which row failed,
  // whereas a failed text comparison prints both strings by itself.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.index(), c.index) << c.text;
  }
}

TEST(RecordedRuntimeError, KindDisplayNames) {
  // Position i must hold the name of the kind whose enumerator value is i, since the loop casts
  // the index to the kind.
  const char* names[] = {"Start", "RecordedStepSuccess", "Suspend", "ResumeResult", "Cancel", "Complete", "Fail"};
  // The bound is the shared kind count, not the length of names, so raising the count without
  // adding a name here would read past the array.
  for (int i = 0; i < kRecordedTransitionKindCount; ++i) {
    EXPECT_EQ(E(E::MissingPriorState(static_cast<K>(i))).display(),
              std::string("recorded runtime transition ") + names[i] + " requires prior runtime state");
  }
}

// Each unequal pair comes from one factory, so the index is the same on both sides and only the
// payload can tell them apart.
TEST(RecordedRuntimeError, EqualityComparesPayloads) {
  EXPECT_EQ(E::EmptyField("run_id"), E::EmptyField("run_id"));
  EXPECT_NE(E::EmptyField("run_id"), E::EmptyField("workflow_id"));
  EXPECT_NE(E::MissingPriorState(K::kFail), E::MissingPriorState(K::kCancel));
}

}  // namespace recorded_runtime_error_test
}  // namespace marnivole
