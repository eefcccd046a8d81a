/*
 * Checks that the id builders and the predicate that recognises built ids agree with each other.
 * One test feeds the builders awkward run ids and tokens and passes each result to the predicate;
 * the other holds a fixed table of accepted and rejected strings.
 */
#include "runtime/built_transition_ids.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace marnivole {
namespace built_transition_ids_test {

TEST(BuiltTransitionIds, EveryIdTheStoreBuildsHasItsForm) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Run ids and tokens are anyone's texts: hyphens, digits, blanks, none.
  for (const std::string run : {"r1", "a-b", "a-1", "-", "", " x ", "start-x", "7"}) {
    for (const std::string token : {"r1", "b-c", "9", "0123456789abcdef0123456789abcdef"}) {
      // Zero and the largest 64-bit value bracket the decimal suffix, from one digit to nineteen.
      for (const std::int64_t seq : {std::int64_t{0}, std::int64_t{1}, std::int64_t{42}, kMax}) {
        EXPECT_TRUE(is_built_transition_id(resume_transition_id(run, token, seq))) << run << " " << token << " " << seq;
        EXPECT_TRUE(is_built_transition_id(cancel_transition_id(run, seq))) << run << " " << seq;
      }
    }
    EXPECT_TRUE(is_built_transition_id(start_transition_id(run))) << run;
    EXPECT_TRUE(is_built_transition_id(completion_transition_id(run))) << run;
  }
  // Exact texts are pinned too, since the predicate alone would accept a builder that swapped or
  // dropped a part.
  EXPECT_EQ(start_transition_id("r1"), "start-r1");
  EXPECT_EQ(cancel_transition_id("a-b", 12), "cancel-a-b-12");
  EXPECT_EQ(resume_transition_id("r1", "t-1", 7), "resume-r1-t-1-7");
  EXPECT_EQ(completion_transition_id("e2"), "complete-e2");
}

TEST(BuiltTransitionIds, EveryOtherIdIsAWorkersToName) {
  struct Case {
    const char* id;
    bool built;
  };
  // The shortest accepted forms have empty parts: "resume---0" is an empty run, an empty token and
  // seq 0. "resume-r1-3" is refused because only one hyphen follows the prefix, where a resume
  // needs two.
  const Case cases[] = {
      {"start-", true},
      {"complete-", true},
      {"cancel-r1-3", true},
      {"cancel--3", true},
      {"resume-r1-t-3", true},
      {"resume---0", true},
      {"e1", false},
      {"", false},
      {"start", false},
      {"Start-r1", false},
      {"started-r1", false},
      {"xstart-r1", false},
      {"completed-e1", false},
      {"cancel-step", false},
      {"cancel-r1-", false},
      {"cancel-r1-3a", false},
      {"cancel-r1-\xd9\xa3", false},  // an Arabic-Indic digit is no seq
      {"cancel-7", false},
      {"resume-2", false},
      {"resume-r1-3", false},
      {"resume-r1-t-x", false},
      {"r1-start-r1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_built_transition_id(c.id), c.built) << c.id;
}

}  // namespace built_transition_ids_test
}  // namespace marnivole
