// Which connection gives way at the limit, and when accepting resumes: the
// registry alone, on a clock of the test's own, over connections that
// record what they are told.
#include "api/server/connection_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marnivole {
namespace connection_registry_test {

using namespace std::chrono_literals;
using Clock = ConnectionRegistry::Clock;
using enum ConnectionPlace;

class Recorded final : public RegisteredConnection {
 public:
  explicit Recorded(std::shared_ptr<ConnectionRegistry> registry) : registry_(std::move(registry)) {}
  ~Recorded() override { registry_->remove(*this); }
  void close_to_make_room(ConnectionPlace place) override { chosen_in = place; }
  void begin_drain() override { drained = true; }
  std::optional<ConnectionPlace> chosen_in;
  bool drained = false;

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
};

constexpr auto kGrace = 10ms;
constexpr auto kStall = 100ms;

struct Fixture {
  explicit Fixture(std::size_t limit)
      : registry(std::make_shared<ConnectionRegistry>(limit, kGrace, kStall, [this] { return now; })) {}
  // A new connection of `client`, waiting from now.
  std::shared_ptr<Recorded> open(const std::string& client) {
    auto connection = std::make_shared<Recorded>(registry);
    registry->add(connection, client);
    return connection;
  }
  // A new connection of `client` moved to `place` now.
  std::shared_ptr<Recorded> open_in(const std::string& client, ConnectionPlace place) {
    auto connection = open(client);
    if (place == kWaiting) return connection;
    EXPECT_TRUE(registry->end_waiting(*connection));
    if (place == kWriting) registry->begin_writing(*connection);
    if (place == kParked) registry->begin_parking(*connection);
    return connection;
  }
  ConnectionRegistry::Room make_room() {
    return registry->make_room([this] { ++resumed; });
  }
  Clock::time_point now = Clock::time_point() + 1h;
  std::shared_ptr<ConnectionRegistry> registry;
  int resumed = 0;
};

// Clients x places x ages: the connection that gives way to a new client at
// the limit, or none (then, when a write may stall meanwhile, when to ask
// again).
TEST(ConnectionRegistry, WhoGivesWay) {
  struct Held {
    const char* name;
    const char* client;
    ConnectionPlace place;
    int age_ms;  // in its place (a write: since its last progress)
  };
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Held> held;
    const char* gives_way;  // "" for none
    std::optional<int> ask_again_in_ms = std::nullopt;
  };
  const Case cases[] = {
      {"one client: its connection waiting longest",
       3,
       {{"a", "c1", kWaiting, 50}, {"b", "c1", kWaiting, 20}, {"c", "c1", kServing, 9}},
       "a"},
      {"the client that holds most gives way, not the connection waiting longest",
       4,
       {{"a", "c1", kWaiting, 1000}, {"b", "c2", kWaiting, 20}, {"c", "c2", kServing, 9}, {"d", "c2", kServing, 9}},
       "b"},
      {"none from a client within its part while another is beyond its own",
       4,
       {{"a", "c1", kWaiting, 1000}, {"b", "c2", kServing, 9}, {"c", "c2", kServing, 9}, {"d", "c2", kServing, 9}},
       ""},
      {"clients that hold alike: the connection waiting longest",
       4,
       {{"a", "c1", kServing, 9}, {"b", "c1", kWaiting, 15}, {"c", "c2", kServing, 9}, {"d", "c2", kWaiting, 20}},
       "d"},
      {"within a client, waiting before stalled",
       3,
       {{"a", "c1", kParked, 1000}, {"b", "c1", kWriting, 1000}, {"c", "c1", kWaiting, 20}},
       "c"},
      {"a connection within its grace keeps its place; a stalled one goes",
       2,
       {{"a", "c1", kWaiting, 4}, {"b", "c1", kWriting, 200}},
       "b"},
      {"within its grace alone: asked again once it has waited it", 1, {{"a", "c1", kWaiting, 4}}, "", 6},
      {"within a client, stalled before parked", 2, {{"a", "c1", kParked, 1000}, {"b", "c1", kWriting, 200}}, "b"},
      {"the write stalled longest", 2, {{"a", "c1", kWriting, 200}, {"b", "c1", kWriting, 300}}, "b"},
      {"a write with progress within the stall is not taken; a parked request is",
       2,
       {{"a", "c1", kWriting, 50}, {"b", "c1", kParked, 0}},
       "b"},
      {"a write with progress alone: asked again when it may have stalled", 1, {{"a", "c1", kWriting, 50}}, "", 50},
      {"a client beyond its part with nothing to give: the others keep theirs, asked again when its write may stall",
       4,
       {{"a", "c1", kWriting, 30}, {"b", "c1", kServing, 9}, {"c", "c1", kServing, 9}, {"d", "c2", kWaiting, 1000}},
       "",
       70},
      {"the most beyond first, then the next beyond",
       8,
       {{"a", "c1", kServing, 9},
        {"b", "c1", kServing, 9},
        {"c", "c1", kServing, 9},
        {"d", "c1", kServing, 9},
        {"e", "c2", kServing, 9},
        {"f", "c2", kServing, 9},
        {"g", "c2", kParked, 5},
        {"h", "c3", kWaiting, 1000}},
       "g"},
      {"beyond its part, a client's newest connection goes last",
       6,
       {{"a", "c1", kWaiting, 40},
        {"b", "c1", kWaiting, 30},
        {"c", "c1", kWaiting, 20},
        {"d", "c1", kWaiting, 15},
        {"e", "c2", kWaiting, 1000},
        {"f", "c3", kServing, 9}},
       "a"},
      {"all served: none, and no asking again", 2, {{"a", "c1", kServing, 9}, {"b", "c2", kServing, 9}}, ""},
  };
  for (const Case& c : cases) {
    Fixture f(c.limit);
    const Clock::time_point start = f.now;
    std::vector<Held> by_age = c.held;
    std::stable_sort(by_age.begin(), by_age.end(), [](const Held& a, const Held& b) { return a.age_ms > b.age_ms; });
    std::map<std::string, std::shared_ptr<Recorded>> open;
    for (const Held& held : by_age) {
      f.now = start - std::chrono::milliseconds(held.age_ms);
      open[held.name] = f.open_in(held.client, held.place);
    }
    f.now = start;
    const ConnectionRegistry::Room room = f.make_room();
    std::string gone;
    for (const auto& [name, connection] : open) {
      if (connection->chosen_in) {
        EXPECT_TRUE(gone.empty()) << c.name << ": one at a time";
        gone = name;
        const ConnectionPlace held_in =
            std::find_if(c.held.begin(), c.held.end(), [&](const Held& h) { return h.name == name; })->place;
        EXPECT_EQ(*connection->chosen_in, held_in) << c.name;
      }
    }
    EXPECT_EQ(gone, c.gives_way) << c.name;
    // A connection chosen: the newcomer is accepted at once.
    EXPECT_EQ(room.free, !gone.empty()) << c.name;
    if (c.ask_again_in_ms) {
      EXPECT_EQ(room.ask_again_at, start + std::chrono::milliseconds(*c.ask_again_in_ms)) << c.name;
    } else {
      EXPECT_FALSE(room.ask_again_at.has_value()) << c.name;
    }
  }
}

// Once chosen, a connection gives way whatever it does meanwhile: its
// request completed, or its share granted, is not served; it joins no
// other place; and its place is free at once.
TEST(ConnectionRegistry, AConnectionChosenGivesWayWhateverCameMeanwhile) {
  for (const ConnectionPlace place : {kWaiting, kWriting, kParked}) {
    Fixture f(1);
    auto chosen = f.open_in("c", place);
    f.now += 1s;
    EXPECT_FALSE(f.registry->has_room());
    EXPECT_TRUE(f.make_room().free);
    ASSERT_EQ(chosen->chosen_in, place);
    EXPECT_TRUE(f.registry->has_room());
    EXPECT_FALSE(f.registry->end_waiting(*chosen));
    EXPECT_FALSE(f.registry->end_parking(*chosen));
    f.registry->begin_waiting(*chosen);
    f.registry->begin_writing(*chosen);
    f.registry->begin_parking(*chosen);
    f.registry->name_client(*chosen, "other");
    EXPECT_EQ(f.registry->place(*chosen), kGivingWay);
    // The newcomer takes the place; the one giving way is not chosen again.
    auto newcomer = f.open("c");
    EXPECT_TRUE(f.registry->end_waiting(*newcomer));
    EXPECT_FALSE(f.make_room().free);
  }
}

// A request that names a subject moves its connection to that client, in
// the place it is in.
TEST(ConnectionRegistry, ARequestNamingASubjectMovesItsConnection) {
  Fixture f(4);
  auto a = f.open_in("addr", kServing);
  auto b = f.open_in("addr", kWaiting);
  auto c = f.open_in("addr", kServing);
  auto d = f.open_in("other", kWaiting);
  f.now += 1s;
  // Named while waiting, b is sub's, and waits there; addr holds two
  // served, sub one, other one: addr alone is beyond its part, with
  // nothing to give.
  f.registry->name_client(*b, "sub");
  EXPECT_FALSE(f.make_room().free);
  EXPECT_FALSE(b->chosen_in || d->chosen_in);
  // Two of addr's named sub: sub holds most, and gives its waiting one.
  f.registry->name_client(*a, "sub");
  EXPECT_TRUE(f.make_room().free);
  EXPECT_EQ(b->chosen_in, kWaiting);
  EXPECT_FALSE(d->chosen_in);
}

// When nothing may give way, the accepting side waits to be resumed (once):
// by a connection that begins to wait, write or be parked, or ends; while
// kMostGivingWay connections close, by one of them ending.
TEST(ConnectionRegistry, AcceptingResumesWhenAPlaceMayBeTakenBack) {
  {
    Fixture f(1);
    auto served = f.open_in("c", kServing);
    EXPECT_FALSE(f.make_room().free);
    EXPECT_EQ(f.resumed, 0);
    f.registry->begin_parking(*served);
    EXPECT_EQ(f.resumed, 1);
    EXPECT_TRUE(f.registry->end_parking(*served));
    EXPECT_FALSE(f.make_room().free);
    f.registry->begin_waiting(*served);
    EXPECT_EQ(f.resumed, 2);
    EXPECT_TRUE(f.registry->end_waiting(*served));
    EXPECT_FALSE(f.make_room().free);
    served.reset();
    EXPECT_EQ(f.resumed, 3);
    EXPECT_TRUE(f.make_room().free);
  }
  {
    Fixture f(kMostGivingWay + 1);
    std::vector<std::shared_ptr<Recorded>> waiting;
    for (std::size_t i = 0; i <= kMostGivingWay; ++i) waiting.push_back(f.open("c"));
    f.now += 1s;
    for (std::size_t i = 0; i < kMostGivingWay; ++i) {
      ASSERT_TRUE(f.make_room().free);
      auto newcomer = f.open("c");
      ASSERT_TRUE(f.registry->end_waiting(*newcomer));
      waiting.push_back(newcomer);
    }
    // As many closing as may be: the next waits for one of them to end.
    EXPECT_FALSE(f.make_room().free);
    EXPECT_EQ(f.resumed, 0);
    waiting.front().reset();
    EXPECT_EQ(f.resumed, 1);
    EXPECT_TRUE(f.make_room().free);
  }
}

TEST(ConnectionRegistry, DrainReachesEveryOpenConnectionAndNothingResumesAccepting) {
  Fixture f(2);
  auto a = f.open_in("c", kServing);
  auto b = f.open_in("d", kServing);
  EXPECT_FALSE(f.make_room().free);
  f.registry->stop_resuming();
  for (const auto& connection : f.registry->open_connections()) connection->begin_drain();
  EXPECT_TRUE(a->drained);
  EXPECT_TRUE(b->drained);
  a.reset();
  EXPECT_EQ(f.resumed, 0);
}

}  // namespace connection_registry_test
}  // namespace marnivole
