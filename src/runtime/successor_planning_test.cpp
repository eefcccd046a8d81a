/*
 * Checks spawned ids against fixed values, and planning through a table of counter cases and one
 * fully compared token list. A helper fills in the same token, parent and step for each request,
 * so the cases differ only in masks, counters and successors. The token test ties the two halves
 * together, since one of its expected ids is a literal from the id test.
 */
#include "runtime/successor_planning.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace marnivole {
namespace successor_planning_test {

using Counters = std::vector<std::int64_t>;
// The value with only bit 63 set. The table combines it with bit 0, which does have a counter, to
// show that a mask with bit 63 set leaves that counter alone as well.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

RuntimeSuccessorPlanRequest request_of(std::int64_t current_mask, Counters counters,
                                       std::vector<RuntimeSuccessor> successors) {
  RuntimeSuccessorPlanRequest request;
  request.token_id = "root";
  request.parent_token_id = "origin";
  request.step_seq = 7;
  request.current_join_mask = current_mask;
  request.join_outstanding = std::move(counters);
  request.successors = std::move(successors);
  return request;
}

TEST(SpawnedTokenId, MatchesIndependentlyComputedIds) {
  // uuid5(uuid5(URL, "vantelmoor"), '["token_id","<name>"]').hex
  EXPECT_EQ(runtime_spawned_token_id("root", 7, 2, "review"), "69538f9a3ef057eea9095c5993313fd3");
  // Differs from the check above in the position alone, which is enough to give another id. This
  // keeps two successors with the same node apart.
  EXPECT_EQ(runtime_spawned_token_id("root", 7, 1, "review"), "e2efe7093c2850c88f7273cc7b7a25a2");
  EXPECT_EQ(runtime_spawned_token_id("t", -3, 1, "n"), "92be9f5ad2165d8ba92860b023bc38e3");
}

TEST(SuccessorPlanning, CountersTable) {
  struct Case {
    const char* name;
    std::int64_t current;
    Counters before;
    std::vector<std::int64_t> masks;
    Counters after;
  };
  // In "lower before raise", bit 0 is released at 0 and stays 0, then the spawned token raises it
  // to 1. Raising first would end at 0. In "negative counter raised", -2 + 1 is still below zero
  // and is clamped to 0.
  const Case cases[] = {
      {"no successors", 1, {2, 3}, {}, {2, 3}},
      {"same mask", 3, {2, 3}, {3}, {2, 3}},
      {"drop bit 0, add bit 1", 1, {2, 0}, {2}, {1, 1}},
      {"spawn raises", 1, {1}, {1, 1}, {2}},
      {"bit 63 released changes nothing", kMin | 1, {1}, {0}, {1}},
      {"bit 63 acquired changes nothing", 0, {1}, {kMin | 1}, {1}},
      {"bit 63 spawned changes nothing", 0, {1}, {0, kMin | 1}, {1}},
      {"bits past the list ignored", 0b100, {1, 1}, {0b1000}, {1, 1}},
      {"empty list", 1, {}, {2, 4}, {}},
      {"lowered zero stays zero", 1, {0}, {0}, {0}},
      {"negative counter lowered", 1, {-2}, {0}, {0}},
      {"negative counter raised", 0, {-2}, {1}, {0}},
      {"lower before raise", 0b01, {0, 0}, {0b10, 0b01}, {1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<RuntimeSuccessor> successors;
    for (std::int64_t mask : c.masks) successors.push_back(RuntimeSuccessor{"n", mask});
    const RuntimeSuccessorPlan plan = plan_runtime_successors(request_of(c.current, c.before, successors));
    EXPECT_EQ(plan.join_outstanding, c.after) << c.name;
    EXPECT_EQ(plan.tokens.size(), c.masks.size()) << c.name;
  }
}

TEST(SuccessorPlanning, TokensContinueThenSpawn) {
  // The first token keeps mask 1 and changes nothing, "b" raises the counter from 1 to 2, and
  // "review" with mask 0 leaves it there.
  RuntimeSuccessorPlanRequest request =
      request_of(1, {1}, {RuntimeSuccessor{"a", 1}, RuntimeSuccessor{"b", 1}, RuntimeSuccessor{"review", 0}});
  const RuntimeSuccessorPlan plan = plan_runtime_successors(request);
  ASSERT_EQ(plan.tokens.size(), 3u);
  EXPECT_EQ(plan.tokens[0], (RuntimePlannedToken{"a", 1, "root", "origin", false}));
  EXPECT_EQ(plan.tokens[1], (RuntimePlannedToken{"b", 1, runtime_spawned_token_id("root", 7, 1, "b"), "root", true}));
  EXPECT_EQ(plan.tokens[2], (RuntimePlannedToken{"review", 0, "69538f9a3ef057eea9095c5993313fd3", "root", true}));
  EXPECT_EQ(plan.join_outstanding, Counters{2});
  EXPECT_EQ(plan_runtime_successors(request), plan);  // deterministic

  // A missing parent passes to the continuing token only; the spawned one still names the finished
  // token as its parent.
  request.parent_token_id.reset();
  EXPECT_EQ(plan_runtime_successors(request).tokens[0].parent_token_id, std::nullopt);
  EXPECT_EQ(plan_runtime_successors(request).tokens[1].parent_token_id, "root");
}

}  // namespace successor_planning_test
}  // namespace marnivole
