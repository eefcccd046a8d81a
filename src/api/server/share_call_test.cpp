// A share's call reaches its own request only: once the request was served
// and the next one's share made (at the freed share's address, as an
// allocator likes to), the call acts on nothing.
#include "api/server/share_call.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace marnivole {
namespace share_call_test {

struct Owner {
  explicit Owner(boost::asio::io_context& io) : io(io) {}
  boost::asio::any_io_executor strand() { return io.get_executor(); }
  const std::shared_ptr<MemoryShare>& current_share() const { return share; }
  boost::asio::io_context& io;
  std::shared_ptr<MemoryShare> share;
  std::string done;
};

std::function<void()> reset_call(const std::shared_ptr<Owner>& owner) {
  return share_call<Owner>(
      owner, owner->share, [](Owner& self) { self.done += "reset "; },
      [](MemoryShare& asked) { asked.set_client("stale"); });
}

TEST(ShareCall, ActsOnlyWhileItsShareIsTheRequests) {
  auto budget = std::make_shared<MemoryBudget>(1 << 20);
  boost::asio::io_context io;

  // Its own share: acted on.
  auto owner = std::make_shared<Owner>(io);
  owner->share = request_share(budget);
  reset_call(owner)();
  io.run();
  io.restart();
  EXPECT_EQ(owner->done, "reset ");

  // Called after the request was served and the next one's share made, as
  // the budget may (its choice under its lock, the call after it).
  owner->done.clear();
  std::function<void()> call = reset_call(owner);
  const MemoryShare* first = owner->share.get();
  owner->share.reset();
  owner->share = request_share(budget);
  call();
  io.run();
  io.restart();
  EXPECT_EQ(owner->done, "") << "the next request's share"
                             << (owner->share.get() == first ? ", at the same address," : "") << " is not reset";

  // A share that lives on but is no longer the request's hears `stale`.
  std::shared_ptr<MemoryShare> kept = owner->share;
  call = reset_call(owner);
  owner->share = request_share(budget);
  call();
  io.run();
  io.restart();
  EXPECT_EQ(owner->done, "");
  EXPECT_EQ(kept->client(), "stale");

  // An owner that has gone gets nothing.
  call = reset_call(owner);
  owner.reset();
  call();
  io.run();
}

}  // namespace share_call_test
}  // namespace marnivole
