/*
 * Turns the successors chosen after a finished step into the tokens that run next. The plan starts
 * with a copy of the request's join counters, and a single pass over the successors adjusts that
 * copy and appends one token each. Position 0 reuses the finished token's identity, while later
 * positions get theirs by hashing a name joined from the step's values.
 */
#include "runtime/successor_planning.h"

#include <utility>

#include "json/json_writer.h"
#include "contracts/stable_id.h"
#include "runtime/join_arrival.h"

namespace marnivole {

std::string runtime_spawned_token_id(std::string_view token_id, std::int64_t step_seq, std::size_t position,
                                     std::string_view node_id) {
  std::string name;
  // The 44 covers the rest of the name: at most 20 characters for each 64-bit number plus three
  // separators, 43 in all.
  name.reserve(token_id.size() + node_id.size() + 44);
  name += token_id;
  name += '/';
  push_i64(name, step_seq);
  name += ':';
  push_u64(name, position);
  name += ':';
  name += node_id;
  const std::string_view parts[] = {name};
  return uuid_simple(stable_id("token_id", parts));
}

RuntimeSuccessorPlan plan_runtime_successors(const RuntimeSuccessorPlanRequest& request) {
  RuntimeSuccessorPlan plan;
  plan.join_outstanding = request.join_outstanding;
  plan.tokens.reserve(request.successors.size());
  std::vector<std::int64_t>& counters = plan.join_outstanding;
  for (std::size_t position = 0; position < request.successors.size(); ++position) {
    const RuntimeSuccessor& successor = request.successors[position];
    const std::int64_t mask = successor.join_mask;
    if (position == 0) {
      // The finished token continues: release the joins it no longer goes
      // to, then acquire the ones it newly goes to.
      adjust_runtime_join_counters(counters, request.current_join_mask & ~mask, -1);
      // Bits set in both masks appear in neither call. With current 0b011 and mask 0b110, bit 0 is
      // lowered, bit 2 raised and bit 1 left alone.
      adjust_runtime_join_counters(counters, mask & ~request.current_join_mask, +1);
      plan.tokens.push_back(
          RuntimePlannedToken{successor.node_id, mask, request.token_id, request.parent_token_id, false});
      continue;
    }
    adjust_runtime_join_counters(counters, mask, +1);
    plan.tokens.push_back(RuntimePlannedToken{
        successor.node_id, mask,
        runtime_spawned_token_id(request.token_id, request.step_seq, position, successor.node_id),
        request.token_id, true});
  }
  return plan;
}

}  // namespace marnivole
