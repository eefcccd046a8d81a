// Which connection gives way at the limit, and when accepting resumes: the
// registry alone, over connections that record what they are told.
#include "api/server/connection_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace marnivole {
namespace connection_registry_test {

using namespace std::chrono_literals;

class Recorded final : public RegisteredConnection {
 public:
  explicit Recorded(std::shared_ptr<ConnectionRegistry> registry) : registry_(std::move(registry)) {}
  ~Recorded() override { registry_->remove(*this); }
  void close_to_make_room() override { closed = true; }
  void begin_drain() override { drained = true; }
  bool closed = false;
  bool drained = false;

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
};

struct Fixture {
  explicit Fixture(std::size_t limit, std::chrono::steady_clock::duration grace = 0s,
                   std::chrono::steady_clock::duration stall = 0s)
      : registry(std::make_shared<ConnectionRegistry>(limit, grace, stall)) {}
  // A new connection, waiting from its start.
  std::shared_ptr<Recorded> open() {
    auto connection = std::make_shared<Recorded>(registry);
    registry->add(connection);
    registry->begin_waiting(connection);
    return connection;
  }
  ConnectionRegistry::Room make_room() {
    return registry->make_room([this] { ++resumed; });
  }
  std::shared_ptr<ConnectionRegistry> registry;
  int resumed = 0;
};

TEST(ConnectionRegistry, TheConnectionWaitingLongestGivesWayOneAtATime) {
  Fixture f(3);
  auto idle = f.open();
  auto busy = f.open();
  auto slow = f.open();
  ASSERT_TRUE(f.registry->end_waiting(*idle));
  ASSERT_TRUE(f.registry->end_waiting(*busy));
  f.registry->begin_waiting(idle);  // answered: idle again, behind `slow`
  f.registry->begin_waiting(slow);  // more bytes: keeps its place
  EXPECT_FALSE(f.registry->has_room());

  EXPECT_FALSE(f.make_room().free);
  EXPECT_TRUE(slow->closed);
  EXPECT_FALSE(idle->closed);
  // Until it has ended, no other gives way, whatever changes.
  EXPECT_FALSE(f.make_room().free);
  EXPECT_FALSE(idle->closed);
  EXPECT_FALSE(f.registry->end_waiting(*slow));  // its request came too late
  EXPECT_EQ(f.resumed, 0);
  slow.reset();
  EXPECT_EQ(f.resumed, 1);
  EXPECT_TRUE(f.make_room().free);

  // A connection whose request is complete never gives way: the client
  // waits until one begins to wait (or ends).
  auto next = f.open();
  ASSERT_TRUE(f.registry->end_waiting(*idle));
  ASSERT_TRUE(f.registry->end_waiting(*next));
  EXPECT_FALSE(f.make_room().free);
  EXPECT_FALSE(busy->closed || idle->closed || next->closed);
  f.registry->begin_waiting(busy);
  EXPECT_EQ(f.resumed, 2);
  EXPECT_FALSE(f.make_room().free);
  EXPECT_TRUE(busy->closed);
}

TEST(ConnectionRegistry, NoConnectionGivesWayWithinTheGrace) {
  Fixture f(1, 1h);
  auto connection = f.open();
  const auto before = std::chrono::steady_clock::now();
  const ConnectionRegistry::Room room = f.make_room();
  EXPECT_FALSE(room.free);
  ASSERT_TRUE(room.ask_again_at.has_value());
  EXPECT_GE(*room.ask_again_at, before + 59min);
  EXPECT_FALSE(connection->closed);
  // Asked again then, not resumed by the way.
  f.registry->begin_waiting(f.open());
  EXPECT_EQ(f.resumed, 0);
}

// A connection whose answer is being written gives way only once its write
// has stalled, after every waiting connection past its grace, the longest
// stalled first;
// progress starts its stall over, and a write that ends leaves the list.
TEST(ConnectionRegistry, StalledWritesGiveWayAfterWaitingConnectionsLongestStalledFirst) {
  struct Case {
    const char* name;
    // Run on three writing connections (a, b, c began to write in that
    // order) and one (w) that waits when `w_waits`.
    void (*meanwhile)(ConnectionRegistry&, Recorded& a, Recorded& b, Recorded& c);
    bool w_waits;
    std::chrono::steady_clock::duration grace;
    const char* closed_in_order;  // of a, b, c, w; one per make_room
  };
  const Case cases[] = {
      {"the longest stalled first", [](ConnectionRegistry&, Recorded&, Recorded&, Recorded&) {}, false, 0s, "abc"},
      {"waiting connections before stalled ones", [](ConnectionRegistry&, Recorded&, Recorded&, Recorded&) {}, true, 0s,
       "wabc"},
      {"a waiting connection within its grace does not hold stalled ones back",
       [](ConnectionRegistry&, Recorded&, Recorded&, Recorded&) {}, true, 1h, "abc"},
      {"progress starts the stall over",
       [](ConnectionRegistry& registry, Recorded& a, Recorded&, Recorded&) { registry.wrote(a); }, false, 0s, "bca"},
      {"a write that ended is not stalled",
       [](ConnectionRegistry& registry, Recorded&, Recorded& b, Recorded&) { registry.end_writing(b); }, false,
       0s, "ac"},
  };
  for (const Case& c : cases) {
    Fixture f(4, c.grace);
    std::vector<std::shared_ptr<Recorded>> all = {f.open(), f.open(), f.open(), f.open()};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(f.registry->end_waiting(*all[i]));
      f.registry->begin_writing(all[i]);
    }
    if (!c.w_waits) {
      ASSERT_TRUE(f.registry->end_waiting(*all[3]));
    }
    c.meanwhile(*f.registry, *all[0], *all[1], *all[2]);
    std::string closed;
    std::vector<std::shared_ptr<Recorded>> fillers;
    for (;;) {
      EXPECT_FALSE(f.make_room().free) << c.name;
      std::size_t gone = all.size();
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] && all[i]->closed) gone = i;
      }
      if (gone == all.size()) break;
      closed += "abcw"[gone];
      // Ended, its place taken by a connection being served: the next
      // make_room may close another.
      all[gone].reset();
      fillers.push_back(f.open());
      ASSERT_TRUE(f.registry->end_waiting(*fillers.back()));
    }
    EXPECT_EQ(closed, c.closed_in_order) << c.name;
  }
}

TEST(ConnectionRegistry, AWriteMakingProgressNeverGivesWay) {
  Fixture f(1, 50ms, 1h);
  auto writing = f.open();
  ASSERT_TRUE(f.registry->end_waiting(*writing));
  const auto before = std::chrono::steady_clock::now();
  f.registry->begin_writing(writing);
  f.registry->wrote(*writing);
  // Asked again soon (a place may free up meanwhile), never closed.
  const ConnectionRegistry::Room room = f.make_room();
  EXPECT_FALSE(room.free);
  ASSERT_TRUE(room.ask_again_at.has_value());
  EXPECT_LE(*room.ask_again_at, std::chrono::steady_clock::now() + 50ms);
  EXPECT_GE(*room.ask_again_at, before + 50ms);
  EXPECT_FALSE(writing->closed);
  // A connection that begins to write wakes the accepting side, which
  // learns when it may stall.
  f.registry->end_writing(*writing);
  EXPECT_FALSE(f.make_room().free);
  EXPECT_EQ(f.resumed, 0);
  f.registry->begin_writing(writing);
  EXPECT_EQ(f.resumed, 1);
}

// A connection whose complete request waits for its share (parked) gives
// way after waiting and stalled ones, once parked for the grace, the
// longest parked first; one that no longer waits leaves the list, and one
// being parked wakes the accepting side.
TEST(ConnectionRegistry, ParkedRequestsGiveWayLastOnceParkedForTheGrace) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration grace;
    bool unpark_first;
    const char* closed_in_order;  // of p (parked first), q (parked next), s (stalled)
    bool ask_again;  // at the end: when one will have stalled, or resumed once one may give way
  };
  const Case cases[] = {
      {"stalled before parked, the longest parked first", 0s, false, "spq", false},
      {"a request no longer waiting is not parked", 0s, true, "sq", false},
      {"none within the grace (the stalled one goes)", 1h, false, "s", true},
  };
  for (const Case& c : cases) {
    Fixture f(3, c.grace, 0s);
    std::vector<std::shared_ptr<Recorded>> all = {f.open(), f.open(), f.open()};
    for (auto& connection : all) ASSERT_TRUE(f.registry->end_waiting(*connection));
    f.registry->begin_parking(all[0]);
    f.registry->begin_parking(all[1]);
    f.registry->begin_writing(all[2]);
    if (c.unpark_first) f.registry->end_parking(*all[0]);
    std::string closed;
    for (;;) {
      const ConnectionRegistry::Room room = f.make_room();
      EXPECT_FALSE(room.free) << c.name;
      std::size_t gone = all.size();
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] && all[i]->closed) gone = i;
      }
      if (gone == all.size()) {
        EXPECT_EQ(room.ask_again_at.has_value(), c.ask_again) << c.name;
        break;
      }
      closed += "pqs"[gone];
      all[gone].reset();
      auto filler = f.open();
      ASSERT_TRUE(f.registry->end_waiting(*filler));
      all.push_back(filler);  // served: never closed
    }
    EXPECT_EQ(closed, c.closed_in_order) << c.name;
  }
  // Parking wakes the accepting side kept waiting.
  Fixture f(1);
  auto served = f.open();
  ASSERT_TRUE(f.registry->end_waiting(*served));
  EXPECT_FALSE(f.make_room().free);
  EXPECT_EQ(f.resumed, 0);
  f.registry->begin_parking(served);
  EXPECT_EQ(f.resumed, 1);
}

TEST(ConnectionRegistry, DrainReachesEveryOpenConnectionAndNothingResumesAccepting) {
  Fixture f(2);
  auto a = f.open();
  auto b = f.open();
  ASSERT_TRUE(f.registry->end_waiting(*b));
  EXPECT_FALSE(f.make_room().free);
  EXPECT_TRUE(a->closed);
  f.registry->stop_resuming();
  for (const auto& connection : f.registry->open_connections()) connection->begin_drain();
  EXPECT_TRUE(a->drained);
  EXPECT_TRUE(b->drained);
  a.reset();
  EXPECT_EQ(f.resumed, 0);
}

}  // namespace connection_registry_test
}  // namespace marnivole
