/*
 * Applies one token's arrival to a join's counters and waiter list. arrive_at_runtime_join works
 * in place: it lowers the join's own counter and, when a merge completes, withdraws every mask
 * before raising the merged one. apply_runtime_join_arrival runs the same steps on copies of the
 * request's lists.
 */
#include "runtime/join_arrival.h"

#include <bit>
#include <limits>
#include <utility>

namespace marnivole {

void adjust_runtime_join_counters(std::span<std::int64_t> counters, std::int64_t mask, int step) noexcept {
  if (mask <= 0) return;
  // Positive: only bits 0..62 can be set.
  std::uint64_t bits = static_cast<std::uint64_t>(mask);
  while (bits != 0) {
    const unsigned index = static_cast<unsigned>(std::countr_zero(bits));
    // Drops the lowest set bit, so the loop runs once per set bit: 0b101 becomes 0b100, then 0.
    bits &= bits - 1;
    if (index >= counters.size()) break;  // higher bits have no entry either
    std::int64_t& counter = counters[index];
    if (step < 0) {
      counter = counter > 0 ? counter - 1 : 0;
    } else if (counter < 0) {
      counter = 0;  // -1 + 1 is 0, anything lower stays below 0
    } else if (counter < std::numeric_limits<std::int64_t>::max()) {
      counter += 1;
    }
  }
}

RuntimeJoinRelease arrive_at_runtime_join(std::vector<std::int64_t>& counters, std::vector<RuntimeJoinWaiter>& waiters,
                                          std::uint64_t join_index, RuntimeJoinWaiter arrival, bool merge) {
  RuntimeJoinRelease release;
  const std::int64_t join_bit = runtime_join_bit(join_index);
  if ((arrival.join_mask & join_bit) != 0) {
    // For index 63 the bit is negative as a signed value, so no counter moves and only the mask
    // changes.
    adjust_runtime_join_counters(counters, join_bit, -1);
    arrival.join_mask &= ~join_bit;
  }

  // Read after the lowering above. An index past the list counts as 0, so a merge there completes
  // at once.
  const std::int64_t remaining = join_index < counters.size() ? counters[static_cast<std::size_t>(join_index)] : 0;

  if (!merge || remaining != 0) {
    // Copied before the move below, because the token both continues and stays listed.
    if (!merge) release.released = arrival;
    waiters.push_back(std::move(arrival));
    release.outstanding = remaining;
    return release;
  }

  // The join completes: every waiter, the arrival last, collapses into one.
  std::int64_t merged_mask = arrival.join_mask;
  for (const RuntimeJoinWaiter& waiter : waiters) {
    adjust_runtime_join_counters(counters, waiter.join_mask, -1);
    merged_mask &= waiter.join_mask;
  }
  adjust_runtime_join_counters(counters, arrival.join_mask, -1);
  // Raised last: a counter at 0 stays 0 when lowered and then ends at 1. Raising first would leave
  // it at 0.
  adjust_runtime_join_counters(counters, merged_mask, +1);

  RuntimeJoinWaiter& first = waiters.empty() ? arrival : waiters.front();
  // first may refer into waiters, so its strings are moved out before the list is cleared.
  release.released = RuntimeJoinWaiter{merged_mask, std::move(first.token_id), std::move(first.parent_token_id)};
  release.collapsed_work_items = waiters.size();  // working list size minus one
  release.outstanding = 0;
  waiters.clear();
  return release;
}

RuntimeJoinArrival apply_runtime_join_arrival(const RuntimeJoinArrivalRequest& request) {
  RuntimeJoinArrival answer;
  answer.join_outstanding = request.join_outstanding;
  // Leaves room for the arrival, so appending it does not reallocate.
  answer.waiters.reserve(request.waiters.size() + 1);
  answer.waiters.assign(request.waiters.begin(), request.waiters.end());
  RuntimeJoinRelease release = arrive_at_runtime_join(answer.join_outstanding, answer.waiters, request.join_index,
                                                      request.arrival, request.merge);
  answer.released = std::move(release.released);
  answer.collapsed_work_items = release.collapsed_work_items;
  answer.outstanding = release.outstanding;
  return answer;
}

}  // namespace marnivole
