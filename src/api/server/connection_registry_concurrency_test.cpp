// The registry while connections end on other threads: a connection's last
// reference may go while the accepting side looks at it to make room, and
// its end (remove) must then not meet the registry's mutex held.
#include "api/server/connection_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace marnivole {
namespace connection_registry_concurrency_test {

using namespace std::chrono_literals;

class Ending final : public RegisteredConnection {
 public:
  explicit Ending(std::shared_ptr<ConnectionRegistry> registry) : registry_(std::move(registry)) {}
  ~Ending() override { registry_->remove(*this); }
  void close_to_make_room(ConnectionStage) override {}
  void begin_drain() override {}
  bool request_came() override { return false; }

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
};

// At the limit, the one open connection is idle, and making room chooses it
// (holding a reference to it), or writes its answer, taken, and is kept;
// meanwhile another thread drops it and opens the next. Whichever thread
// lets a connection's last reference go ends it. A reference dropped under
// the mutex would end the connection there and hang this test for ever.
TEST(ConnectionRegistryConcurrency, AConnectionEndingWhileRoomIsMadeEndsOutsideTheMutex) {
  // No grace but the last resort's, which is long.
  ConnectionRegistry::GivingWayOrder order = ConnectionRegistry::kGivingWayOrder;
  for (ConnectionRegistry::GivingWay& way : order) {
    way.grace = way.after_graces ? ConnectionRegistry::Clock::duration(1h) : ConnectionRegistry::Clock::duration(0s);
    way.whole_part_grace = std::nullopt;
  }
  auto registry = std::make_shared<ConnectionRegistry>(1, order);
  std::atomic<bool> done{false};
  std::thread accepting([&] {
    while (!done.load()) {
      const ConnectionRegistry::Room room = registry->make_room([]() noexcept {});
      EXPECT_FALSE(room.free && room.ask_again_at);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto connection = std::make_shared<Ending>(registry);
    registry->add(connection, "c");
    if (i % 2 == 0 && registry->end_waiting(*connection)) {
      const ConnectionRegistry::Clock::time_point now = ConnectionRegistry::Clock::now();
      registry->begin_writing(*connection, {.until = now + 1h, .last_took = now});
    }
    connection.reset();  // ends here, or in make_room's hands
  }
  done.store(true);
  accepting.join();
  EXPECT_TRUE(registry->has_room());
  EXPECT_TRUE(registry->open_connections().empty());
}

}  // namespace connection_registry_concurrency_test
}  // namespace marnivole
