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

RuntimeJoinArrival apply_runtime_join_arrival(const RuntimeJoinArrivalRequest& request) {
  RuntimeJoinArrival answer;
  answer.join_outstanding = request.join_outstanding;
  std::vector<std::int64_t>& counters = answer.join_outstanding;

  const std::int64_t join_bit = runtime_join_bit(request.join_index);
  RuntimeJoinWaiter arrival = request.arrival;
  if ((arrival.join_mask & join_bit) != 0) {
    adjust_runtime_join_counters(counters, join_bit, -1);
    arrival.join_mask &= ~join_bit;
  }

  const std::int64_t remaining =
      request.join_index < counters.size() ? counters[static_cast<std::size_t>(request.join_index)] : 0;

  if (!request.merge || remaining != 0) {
    answer.waiters.reserve(request.waiters.size() + 1);
    answer.waiters.assign(request.waiters.begin(), request.waiters.end());
    if (!request.merge) answer.released = arrival;
    answer.waiters.push_back(std::move(arrival));
    answer.outstanding = remaining;
    return answer;
  }

  // The join completes: every waiter, the arrival last, collapses into one.
  std::int64_t merged_mask = arrival.join_mask;
  for (const RuntimeJoinWaiter& waiter : request.waiters) {
    adjust_runtime_join_counters(counters, waiter.join_mask, -1);
    merged_mask &= waiter.join_mask;
  }
  adjust_runtime_join_counters(counters, arrival.join_mask, -1);
  adjust_runtime_join_counters(counters, merged_mask, +1);

  const RuntimeJoinWaiter& first = request.waiters.empty() ? arrival : request.waiters.front();
  answer.released = RuntimeJoinWaiter{merged_mask, first.token_id, first.parent_token_id};
  answer.collapsed_work_items = request.waiters.size();  // working list size minus one
  answer.outstanding = 0;
  return answer;
}

}  // namespace marnivole
