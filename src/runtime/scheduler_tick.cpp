/*
 * Cuts the pending token list in two at the capacity given by runtime_launch_rule; the front part
 * is dispatched and the rest waits. Both public overloads go through split, which copies or moves
 * the tokens depending on how it was called.
 */
#include "runtime/scheduler_tick.h"

#include <iterator>
#include <type_traits>
#include <utility>

#include "runtime/dispatch_decisions.h"

namespace marnivole {

namespace {

template <class Tokens>
RuntimeSchedulerTick split(Tokens&& tokens, std::uint64_t inflight, std::int64_t max_workers, bool cancelling) {
  const RuntimeLaunch launch = runtime_launch_rule(max_workers, inflight, tokens.size(), cancelling);
  RuntimeSchedulerTick tick;
  tick.should_drain = launch.should_drain;
  tick.cancellation_complete = launch.cancellation_complete;
  // capacity <= tokens.size(), so the cut lies inside the list.
  auto begin = tokens.begin();
  auto cut = begin + static_cast<std::ptrdiff_t>(launch.capacity);
  // Tokens deduces to an lvalue reference for the const overload, so this holds just for the
  // consuming one, where the tokens are moved out and the request's vector keeps moved-from
  // elements.
  if constexpr (std::is_rvalue_reference_v<Tokens&&>) {
    tick.dispatch.assign(std::make_move_iterator(begin), std::make_move_iterator(cut));
    tick.pending.assign(std::make_move_iterator(cut), std::make_move_iterator(tokens.end()));
  } else {
    tick.dispatch.assign(begin, cut);
    tick.pending.assign(cut, tokens.end());
  }
  return tick;
}

}  // namespace

RuntimeSchedulerTick tick_runtime_scheduler(const RuntimeSchedulerTickRequest& request) {
  return split(request.pending, request.inflight, request.max_workers, request.cancelling);
}

RuntimeSchedulerTick tick_runtime_scheduler(RuntimeSchedulerTickRequest&& request) {
  return split(std::move(request.pending), request.inflight, request.max_workers, request.cancelling);
}

}  // namespace marnivole
