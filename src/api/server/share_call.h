// A call that a request's share of the memory budget makes to the
// connection that owns it (memory_budget.h: its mover when a wait needs its
// room, its give-way when its room is taken back), bound to that share.
//
// The budget makes its choice under its lock and calls the share after it,
// from whichever thread; the call is posted to the connection's strand. By
// the time it runs there, the request may have been served and the next
// one's share made, perhaps at the freed share's address (an allocator
// hands a freed block of that size back for the next). So the call holds
// its share weakly and compares shares, not addresses: it runs `act` on the
// owner only while its share is still the owner's request's share
// (`Owner::current_share()`); a share that has gone is not acted on, and
// one that lives on but is no longer the request's gets `stale` (a mover
// tells it nothing moved). An owner that has gone gets nothing.
//
// `Owner` offers `strand()` (an executor) and `current_share()`.
//
// Thread-safety: the call may be made from any thread; `act` and `stale`
// run on the owner's strand.
#ifndef MARNIVOLE_API_SERVER_SHARE_CALL_H_
#define MARNIVOLE_API_SERVER_SHARE_CALL_H_

#include <functional>
#include <memory>

#include <boost/asio/post.hpp>

#include "api/budget/memory_budget.h"

namespace marnivole {

template <typename Owner>
std::function<void()> share_call(std::weak_ptr<Owner> owner, std::weak_ptr<MemoryShare> share,
                                 void (*act)(Owner&), void (*stale)(MemoryShare&)) {
  return [owner = std::move(owner), share = std::move(share), act, stale] {
    std::shared_ptr<Owner> self = owner.lock();
    if (!self) return;
    boost::asio::post(self->strand(), [self, share, act, stale] {
      const std::shared_ptr<MemoryShare> asked = share.lock();
      if (!asked) return;
      if (self->current_share() == asked) return act(*self);
      stale(*asked);
    });
  };
}

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_SHARE_CALL_H_
