// Which connection gives way at the limit, and when accepting resumes: the
// registry alone, on a clock of the test's own, over connections that
// record what they are told.
#include "api/server/connection_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace marnivole {
namespace connection_registry_test {

using namespace std::chrono_literals;
using Clock = ConnectionRegistry::Clock;
using enum ConnectionStage;

class Recorded final : public RegisteredConnection {
 public:
  explicit Recorded(std::shared_ptr<ConnectionRegistry> registry) : registry_(std::move(registry)) {}
  ~Recorded() override { registry_->remove(*this); }
  void close_to_make_room(ConnectionStage stage) override { chosen_in = stage; }
  void begin_drain() override { drained = true; }
  bool request_came() override {
    ++looked_at;
    return came;
  }
  std::optional<ConnectionStage> chosen_in;
  bool drained = false;
  bool came = false;  // its request is in its receive queue, not yet read
  int looked_at = 0;  // times the registry looked at its receive queue

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
};

// The graces of these cases: the server's, but a kept connection's (and a
// new one's whose client holds its whole part), here longer than a
// moment's, and the last resort's, here a moment's own, so that each shows.
constexpr auto kGrace = 10ms;
constexpr auto kIdleGrace = 100ms;
constexpr auto kFreshIdleGrace = 1000ms;
constexpr auto kStall = 100ms;

// The rows of kGivingWayOrder, by their place in it.
namespace row {
enum Way : std::size_t { kIdleBeyond, kStoppedAnswer, kKeptIdle, kFreshIdle, kArriving, kParked, kLastResort };
}  // namespace row

ConnectionRegistry::GivingWayOrder order_of_the_cases() {
  ConnectionRegistry::GivingWayOrder order = ConnectionRegistry::kGivingWayOrder;
  EXPECT_EQ(order[row::kIdleBeyond].grace, kGrace);
  EXPECT_EQ(order[row::kFreshIdle].grace, kFreshIdleGrace);
  EXPECT_EQ(order[row::kArriving].grace, kGrace);
  order[row::kKeptIdle].grace = kIdleGrace;
  order[row::kFreshIdle].whole_part_grace = kIdleGrace;
  order[row::kLastResort].grace = kStall;
  return order;
}
// Its client took all it was sent (Held::took_ms).
constexpr int kAllTaken = std::numeric_limits<int>::max();

// What a connection does, as the registry hears it.
enum class Doing {
  kIdle,      // waiting, nothing of a request received (a new connection)
  kKept,      // the same after an answer (a kept connection)
  kArriving,  // waiting, a request arriving
  kServed,
  kWrites,         // its answer, its client taking it until `until_ms` (past when negative)
  kMakingPiece,    // its answer begun, its next piece being made
  kQueued,         // parked before its answer began
  kParkedAnswering,  // parked with its answer begun, taken until `until_ms`
  kCame,           // waiting, its request in its receive queue, not yet read
};
using enum Doing;

struct Fixture {
  explicit Fixture(std::size_t limit, const ConnectionRegistry::GivingWayOrder& order = order_of_the_cases())
      : registry(std::make_shared<ConnectionRegistry>(limit, order, [this] {
          if (clock_fails) throw std::runtime_error("the clock failed");
          return now;
        })) {}
  // A new connection of `client`, idle from now.
  std::shared_ptr<Recorded> open(const std::string& client) {
    auto connection = std::make_shared<Recorded>(registry);
    registry->add(connection, client);
    return connection;
  }
  // A new connection of `client` doing `doing` from now (its client taking
  // its answer, if it has one, until `until`, its last byte taken at `took`;
  // none: now).
  std::shared_ptr<Recorded> open_doing(const std::string& client, Doing doing, Clock::time_point until = {},
                                       std::optional<Clock::time_point> took = std::nullopt) {
    auto connection = open(client);
    if (doing == kIdle) return connection;
    if (doing == kCame) {
      connection->came = true;
      return connection;
    }
    const ConnectionRegistry::AnswerTaking taking{.until = until, .last_took = took.value_or(now)};
    if (doing == kKept) {
      EXPECT_TRUE(registry->end_waiting(*connection));
      registry->begin_waiting(*connection);
      return connection;
    }
    if (doing == kArriving) {
      registry->begin_arriving(*connection);
      return connection;
    }
    EXPECT_TRUE(registry->end_waiting(*connection));
    if (doing == kWrites || doing == kMakingPiece) registry->begin_writing(*connection, taking);
    if (doing == kMakingPiece) registry->end_writing(*connection);
    if (doing == kQueued) registry->begin_parking(*connection, std::nullopt);
    if (doing == kParkedAnswering) registry->begin_parking(*connection, taking);
    return connection;
  }
  std::shared_ptr<Recorded> open_in(const std::string& client, ConnectionStage stage) {
    switch (stage) {
      case kWriting:
        return open_doing(client, kWrites, now);
      case kParked:
        return open_doing(client, kQueued);
      case kServing:
        return open_doing(client, kServed);
      default:
        return open(client);
    }
  }
  ConnectionRegistry::Room make_room(bool short_of_descriptors = false) {
    return registry->make_room([this]() noexcept { ++resumed; }, short_of_descriptors);
  }
  std::size_t open_connections_count() { return registry->open_connections().size(); }
  Clock::time_point now = Clock::time_point() + 1h;
  bool clock_fails = false;  // a reading of the clock throws
  std::shared_ptr<ConnectionRegistry> registry;
  int resumed = 0;
};

// A connection a case holds open, as it stands at the case's moment.
struct Held {
  const char* name;
  const char* client;
  Doing doing;
  int age_ms;        // at its stage
  int until_ms = 0;  // taking its answer until then (from now; past when negative)
  // Its client last took a byte of its answer then (from now; kAllTaken:
  // it took all it was sent).
  int took_ms = 0;
};

// Opens the connections of `held` in the order of their ages, the oldest
// first (so an answer's age is also when it began), each as it stands at
// `f.now`; by name.
std::map<std::string, std::shared_ptr<Recorded>> open_by_age(Fixture& f, const std::vector<Held>& held) {
  const Clock::time_point start = f.now;
  std::vector<Held> by_age = held;
  std::stable_sort(by_age.begin(), by_age.end(), [](const Held& a, const Held& b) { return a.age_ms > b.age_ms; });
  std::map<std::string, std::shared_ptr<Recorded>> open;
  for (const Held& one : by_age) {
    f.now = start - std::chrono::milliseconds(one.age_ms);
    const Clock::time_point took =
        one.took_ms == kAllTaken ? Clock::time_point::max() : start + std::chrono::milliseconds(one.took_ms);
    open[one.name] = f.open_doing(one.client, one.doing, start + std::chrono::milliseconds(one.until_ms), took);
  }
  f.now = start;
  return open;
}

// Clients x what their connections do x ages: the connection that gives way
// to a new client at the limit, or none (then, when one may pass its grace
// or stop taking its answer meanwhile, when to ask again).
TEST(ConnectionRegistry, WhoGivesWay) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Held> held;
    const char* gives_way;  // "" for none
    std::optional<int> ask_again_in_ms = std::nullopt;
  };
  const Case cases[] = {
      // Clients alike (none beyond its part): what does no work goes first.
      {"one client: its connection waiting longest",
       3,
       {{"a", "c1", kIdle, 50}, {"b", "c1", kArriving, 20}, {"c", "c1", kServed, 9}},
       "a"},
      {"alike: of the idle connections, the one idle longest",
       4,
       {{"a", "c1", kServed, 9}, {"b", "c1", kIdle, 15}, {"c", "c2", kServed, 9}, {"d", "c2", kIdle, 20}},
       "d"},
      {"alike: an idle connection before a request arriving longer",
       4,
       {{"a", "c1", kServed, 9}, {"b", "c1", kIdle, 15}, {"c", "c2", kServed, 9}, {"d", "c2", kArriving, 500}},
       "b"},
      {"alike: a request arriving before a parked request; an answer being taken stays",
       3,
       {{"a", "c1", kQueued, 1000}, {"b", "c2", kArriving, 500}, {"c", "c3", kWrites, 100, 50}},
       "b"},
      {"alike: waiting before an answer no longer taken",
       3,
       {{"a", "c1", kQueued, 1000}, {"b", "c2", kWrites, 1000, -900}, {"c", "c3", kIdle, 20}},
       "c"},
      {"alike: a request parked before its answer goes; an answer no longer taken stays",
       2,
       {{"a", "c1", kQueued, 1000}, {"b", "c2", kWrites, 200, -100}},
       "a"},
      {"alike: answers no longer taken stay, the write rule alone ends them",
       2,
       {{"a", "c1", kWrites, 900, -100}, {"b", "c2", kParkedAnswering, 200, -150}},
       ""},
      {"alike: an answer being taken, writing or parked, stays; a parked request goes",
       3,
       {{"a", "c1", kWrites, 900, 50}, {"b", "c2", kParkedAnswering, 900, 3000}, {"c", "c3", kQueued, 0}},
       "c"},
      {"alike: of the requests parked before their answers, the newest",
       3,
       {{"a", "c1", kQueued, 900}, {"b", "c2", kQueued, 30}, {"c", "c3", kQueued, 500}},
       "b"},
      {"alike, all being taken: none, and no asking again",
       2,
       {{"a", "c1", kWrites, 900, 70}, {"b", "c2", kParkedAnswering, 900, 40}},
       ""},
      {"within its grace alone: asked again once it has waited it", 1, {{"a", "c1", kIdle, 4}}, "", 6},
      {"one client within its part: its answer no longer taken stays, its idle connection once past its grace",
       2,
       {{"a", "c1", kIdle, 4}, {"b", "c1", kWrites, 200, -1}},
       "",
       6},
      {"a request in its receive queue, not yet read, is not closed as idle: the next idle connection goes",
       3,
       {{"a", "c1", kCame, 500}, {"b", "c1", kIdle, 100}, {"c", "c1", kServed, 9}},
       "b"},
      {"a request in its receive queue arrives from the look that found it: closed once it has for the grace",
       1,
       {{"a", "c1", kCame, 500}},
       "",
       10},
      {"all served: none, and no asking again", 2, {{"a", "c1", kServed, 9}, {"b", "c2", kServed, 9}}, ""},
      // A client beyond its part gives first.
      {"the client that holds most gives way, not the connection waiting longest",
       4,
       {{"a", "c1", kIdle, 1000}, {"b", "c2", kIdle, 20}, {"c", "c2", kServed, 9}, {"d", "c2", kServed, 9}},
       "b"},
      {"beyond its part, a client's newest connection goes last",
       6,
       {{"a", "c1", kIdle, 40},
        {"b", "c1", kIdle, 30},
        {"c", "c1", kIdle, 20},
        {"d", "c1", kIdle, 15},
        {"e", "c2", kIdle, 1000},
        {"f", "c3", kServed, 9}},
       "a"},
      {"beyond: what does no work first, whichever client beyond holds most",
       8,
       {{"a", "c1", kServed, 9},
        {"b", "c1", kServed, 9},
        {"c", "c1", kServed, 9},
        {"d", "c1", kQueued, 5},
        {"e", "c2", kServed, 9},
        {"f", "c2", kServed, 9},
        {"g", "c2", kIdle, 500},
        {"h", "c3", kServed, 9}},
       "g"},
      {"beyond: within a class, the client that holds most",
       8,
       {{"a", "c1", kServed, 9},
        {"b", "c1", kServed, 9},
        {"c", "c1", kServed, 9},
        {"d", "c1", kWrites, 5, -1},
        {"e", "c2", kServed, 9},
        {"f", "c2", kServed, 9},
        {"g", "c2", kWrites, 500, -400},
        {"h", "c3", kServed, 9}},
       "d"},
      {"beyond, taking its answers: a kept connection of a client within its part, idle a while",
       4,
       {{"a", "c1", kWrites, 30, 500},
        {"b", "c1", kParkedAnswering, 30, 500},
        {"c", "c1", kServed, 9},
        {"d", "c2", kKept, 1000}},
       "d"},
      {"beyond, taking its answers: a new connection within its part stays a while, its request perhaps on its way",
       4,
       {{"a", "c1", kWrites, 30, 700},
        {"b", "c1", kParkedAnswering, 30, 700},
        {"c", "c1", kServed, 9},
        {"d", "c2", kIdle, 600}},
       "",
       400},
      {"beyond, taking its answers: a new connection within its part that sent nothing for long goes",
       4,
       {{"a", "c1", kWrites, 30, 500},
        {"b", "c1", kParkedAnswering, 30, 500},
        {"c", "c1", kServed, 9},
        {"d", "c2", kIdle, 1200}},
       "d"},
      {"an idle connection within its part goes only once it has idled a while",
       4,
       {{"a", "c1", kWrites, 30, 500}, {"b", "c1", kServed, 9}, {"c", "c1", kServed, 9}, {"d", "c2", kKept, 60}},
       "",
       40},
      {"a request arriving, within its part, stays",
       4,
       {{"a", "c1", kServed, 9}, {"b", "c1", kServed, 9}, {"c", "c1", kServed, 9}, {"d", "c2", kArriving, 1000}},
       ""},
      {"within its part, an answer no longer taken and a parked request stay",
       5,
       {{"a", "c1", kServed, 9},
        {"b", "c1", kServed, 9},
        {"c", "c1", kServed, 9},
        {"d", "c2", kWrites, 1000, -900},
        {"e", "c2", kQueued, 1000}},
       ""},
      {"beyond: a stream between two pieces no longer taken goes, as one being written",
       4,
       {{"a", "c1", kParkedAnswering, 300, -200}, {"b", "c1", kServed, 9}, {"c", "c1", kServed, 9}, {"d", "c2", kServed, 9}},
       "a"},
      {"beyond: an answer no longer taken goes before an idle connection within its part",
       4,
       {{"a", "c1", kWrites, 300, -200}, {"b", "c1", kServed, 9}, {"c", "c1", kServed, 9}, {"d", "c2", kKept, 1000}},
       "a"},
      {"beyond: an idle connection within its part goes before a parked request",
       4,
       {{"a", "c1", kQueued, 300}, {"b", "c1", kServed, 9}, {"c", "c1", kServed, 9}, {"d", "c2", kKept, 1000}},
       "d"},
      {"beyond: a new connection within its part stays; a parked request goes",
       4,
       {{"a", "c1", kQueued, 300}, {"b", "c1", kServed, 9}, {"c", "c1", kServed, 9}, {"d", "c2", kIdle, 600}},
       "a"},
      {"beyond: an idle connection within its part goes before a request arriving",
       4,
       {{"a", "c1", kArriving, 300}, {"b", "c1", kServed, 9}, {"c", "c1", kServed, 9}, {"d", "c2", kKept, 1000}},
       "d"},
      {"beyond, none idle elsewhere: a request arriving before a parked one",
       4,
       {{"a", "c1", kQueued, 300}, {"b", "c1", kArriving, 100}, {"c", "c1", kServed, 9}, {"d", "c2", kServed, 9}},
       "b"},
      {"beyond with nothing but parked requests, none idle elsewhere: the newest parked",
       4,
       {{"a", "c1", kQueued, 300}, {"b", "c1", kQueued, 100}, {"c", "c1", kServed, 9}, {"d", "c2", kServed, 9}},
       "b"},
  };
  for (const Case& c : cases) {
    Fixture f(c.limit);
    const Clock::time_point start = f.now;
    const std::map<std::string, std::shared_ptr<Recorded>> open = open_by_age(f, c.held);
    const ConnectionRegistry::Room room = f.make_room();
    std::string gone;
    for (const auto& [name, connection] : open) {
      if (connection->chosen_in) {
        EXPECT_TRUE(gone.empty()) << c.name << ": one at a time";
        gone = name;
        const Doing doing =
            std::find_if(c.held.begin(), c.held.end(), [&](const Held& h) { return h.name == name; })->doing;
        const ConnectionStage held_in = doing == kIdle || doing == kKept || doing == kArriving || doing == kCame
                                            ? kWaiting
                                        : doing == kWrites ? kWriting
                                                           : kParked;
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

// The last resort: for a client within its part once placed, when nothing
// else may give way nor will once its grace has passed, the client holding
// most beyond its part gives way the answer whose client has gone longest
// without taking a byte, the newest of those taken alike (each within the
// stall, or all it was sent; an answer's age is also when it began). The
// clients waiting in the waiting room count among those the places are
// shared by.
TEST(ConnectionRegistry, TheLastResort) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Held> held;
    std::vector<std::string> waiting;  // clients in the waiting room
    std::optional<std::string> for_client;
    const char* gives_way;  // "" for none
  };
  const Case cases[] = {
      {"its answer whose client has gone longest without a byte, not its newest",
       3,
       {{"a", "x", kWrites, 300, 1000, -250}, {"b", "x", kWrites, 100, 1000}, {"c", "y", kWrites, 200, 1000}},
       {"n"},
       "n",
       "a"},
      {"of two it no longer takes, the one it stopped taking first",
       3,
       {{"a", "x", kWrites, 300, 1000, -200}, {"b", "x", kParkedAnswering, 100, 1000, -500}, {"c", "y", kWrites, 200, 1000}},
       {"n"},
       "n",
       "b"},
      {"a byte taken within the stall is taken alike: its newest",
       3,
       {{"a", "x", kWrites, 300, 1000, -90}, {"b", "x", kWrites, 100, 1000, -20}, {"c", "x", kWrites, 200, 1000}},
       {"n"},
       "n",
       "b"},
      {"an answer its client took all of is taken alike: its newest",
       3,
       {{"a", "x", kWrites, 300, 1000, kAllTaken}, {"b", "x", kWrites, 100, 1000}, {"c", "x", kWrites, 200, 1000}},
       {"n"},
       "n",
       "b"},
      {"its answer gone longest without a byte, its next piece being made: waited for",
       3,
       {{"a", "x", kMakingPiece, 300, 1000, -400}, {"b", "x", kWrites, 100, 1000}, {"c", "x", kWrites, 200, 1000}},
       {"n"},
       "n",
       ""},
      {"its answer gone longest without a byte though a request of its client's is being served since",
       3,
       {{"a", "x", kWrites, 300, 1000, -400}, {"b", "x", kServed, 100}, {"c", "y", kWrites, 200, 1000}},
       {"n"},
       "n",
       "a"},
      {"of clients holding alike, the one whose answer has gone longest without a byte",
       4,
       {{"a", "x", kWrites, 300, 1000, -200}, {"b", "y", kWrites, 250, 1000, -300}, {"c", "x", kWrites, 200, 1000},
        {"d", "y", kWrites, 150, 1000}},
       {"n"},
       "n",
       "b"},
      {"one client holds every place, its answers all taken now: its newest",
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 100, 1000}, {"c", "x", kWrites, 200, 1000}},
       {"n"},
       "n",
       "b"},
      {"its newest answer parked between two pieces",
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kParkedAnswering, 100, 1000}, {"c", "x", kWrites, 200, 1000}},
       {"n"},
       "n",
       "b"},
      {"requests being served since its answer began: none ended, its older answer not taken for them",
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kServed, 100}, {"c", "x", kServed, 200}},
       {"n"},
       "n",
       ""},
      {"a request being served since before its newest answer began: that answer",
       3,
       {{"a", "x", kServed, 300}, {"b", "x", kWrites, 250, 1000}, {"c", "x", kWrites, 200, 1000}},
       {"n"},
       "n",
       "c"},
      {"its newest answer having its next piece made: waited for, not passed over",
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kMakingPiece, 100, 1000}, {"c", "x", kWrites, 200, 1000}},
       {"n"},
       "n",
       ""},
      {"a client none of whose answers began gives nothing: the next holding less beyond its part does",
       5,
       {{"a", "x", kServed, 300}, {"b", "x", kServed, 250}, {"c", "x", kServed, 200}, {"d", "y", kWrites, 150, 1000},
        {"e", "y", kWrites, 100, 1000}},
       {"n"},
       "n",
       "e"},
      {"only requests being served: none",
       2,
       {{"a", "x", kServed, 300}, {"b", "x", kServed, 100}},
       {"n"},
       "n",
       ""},
      {"the client holding most beyond its part, not one within it",
       4,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 250, 1000}, {"c", "x", kWrites, 200, 1000}, {"d", "y", kWrites, 10, 1000}},
       {"n"},
       "n",
       "c"},
      {"of clients holding alike, the one whose newest began last",
       4,
       {{"a", "x", kWrites, 300, 1000}, {"b", "y", kWrites, 250, 1000}, {"c", "x", kWrites, 200, 1000}, {"d", "y", kWrites, 150, 1000}},
       {"n"},
       "n",
       "d"},
      {"the clients waiting count: alike but for the newcomer, both beyond",
       4,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 250, 1000}, {"c", "y", kWrites, 200, 1000}, {"d", "y", kWrites, 150, 1000}},
       {"n"},
       "n",
       "d"},
      {"a client within its part waiting for one more",
       4,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 250, 1000}, {"c", "x", kWrites, 200, 1000}, {"d", "y", kWrites, 150, 1000}},
       {"y"},
       "y",
       "c"},
      {"for the client beyond its part itself: none",
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 100, 1000}, {"c", "x", kWrites, 200, 1000}},
       {"x"},
       "x",
       ""},
      {"for a client at its part: none",
       4,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 250, 1000}, {"c", "y", kWrites, 200, 1000}, {"d", "y", kWrites, 150, 1000}},
       {"y"},
       "y",
       ""},
      {"a client unknown (not in the waiting room): none",
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 100, 1000}, {"c", "x", kWrites, 200, 1000}},
       {},
       std::nullopt,
       ""},
      {"more clients than places, each holding one: none",
       2,
       {{"a", "x", kWrites, 300, 1000}, {"b", "y", kWrites, 100, 1000}},
       {"n"},
       "n",
       ""},
      {"a kept connection passing its grace soon is waited for",
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 100, 1000}, {"c", "y", kKept, 4}},
       {"n"},
       "n",
       ""},
      {"what does no work goes before the last resort",
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 100, 1000}, {"c", "x", kQueued, 200}},
       {"n"},
       "n",
       "c"},
      {"a new connection of a client within its part stays, its request perhaps on its way; the last resort waits",
       6,
       {{"a", "x", kWrites, 500, 1000},
        {"b", "x", kWrites, 400, 1000},
        {"d", "x", kWrites, 300, 1000},
        {"e", "x", kWrites, 200, 1000},
        {"f", "x", kWrites, 100, 1000},
        {"c", "y", kIdle, 150}},
       {"n"},
       "n",
       ""},
      {"the clients as many as the places, a new connection's client holds its whole part: it goes as a kept one does",
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 100, 1000}, {"c", "y", kIdle, 150}},
       {"n"},
       "n",
       "c"},
      {"the clients outnumbering the places, it goes as a kept one does",
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 100, 1000}, {"c", "y", kIdle, 150}},
       {"n", "m"},
       "n",
       "c"},
  };
  for (const Case& c : cases) {
    Fixture f(c.limit);
    const std::map<std::string, std::shared_ptr<Recorded>> open = open_by_age(f, c.held);
    for (const std::string& client : c.waiting) f.registry->wait_for_place(client);
    const ConnectionRegistry::Room room =
        f.registry->make_room([]() noexcept {}, false, c.for_client ? &*c.for_client : nullptr);
    std::string gone;
    for (const auto& [name, connection] : open) {
      if (connection->chosen_in) gone += name;
    }
    EXPECT_EQ(gone, c.gives_way) << c.name;
    EXPECT_EQ(room.free, !gone.empty()) << c.name;
  }
}

// The order of giving way decides, row by row: the same connections, the
// order of the cases and a copy of it with a way moved or changed, and
// what gives way under each. Each way sees what it sees alone: one moved
// takes what it took, sooner or later; one told to wait for the graces of
// the ways before it waits only for theirs.
TEST(ConnectionRegistry, TheOrderOfGivingWayDecides) {
  using Order = ConnectionRegistry::GivingWayOrder;
  const auto move_before = [](row::Way way, row::Way before) {
    return [way, before](Order& order) {
      std::rotate(order.begin() + before, order.begin() + way, order.begin() + way + 1);
    };
  };
  struct Case {
    const char* name;
    std::function<void(Order&)> change;
    std::size_t limit;
    std::vector<Held> held;
    const char* gives_way;          // in the order of the cases ("" for none)
    const char* gives_way_changed;  // in the copy changed
  };
  const Case cases[] = {
      {"requests arriving moved first: the request arriving goes before the idle connection",
       move_before(row::kArriving, row::kIdleBeyond),
       4,
       {{"a", "c1", kServed, 9}, {"b", "c1", kIdle, 15}, {"c", "c2", kServed, 9}, {"d", "c2", kArriving, 500}},
       "b",
       "d"},
      {"the last resort moved before the kept connections: their grace no longer holds it back",
       move_before(row::kLastResort, row::kKeptIdle),
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 100, 1000}, {"c", "y", kKept, 4}},
       "",
       "b"},
      {"the last resort moved first: what does no work no longer goes before it",
       move_before(row::kLastResort, row::kIdleBeyond),
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 100, 1000}, {"c", "x", kQueued, 200}},
       "c",
       "b"},
      {"kept connections taken of the clients beyond their part only: one within its part stays",
       [](Order& order) { order[row::kKeptIdle].whose = GivingWayWhose::kBeyond; },
       4,
       {{"a", "c1", kWrites, 30, 500}, {"b", "c1", kParkedAnswering, 30, 500}, {"c", "c1", kServed, 9},
        {"d", "c2", kKept, 1000}},
       "d",
       ""},
      {"idle connections of any client after a moment: the new one of a client within its part goes",
       [](Order& order) { order[row::kIdleBeyond].whose = GivingWayWhose::kAny; },
       4,
       {{"a", "c1", kIdle, 5}, {"b", "c1", kServed, 9}, {"c", "c1", kServed, 9}, {"d", "c2", kIdle, 40}},
       "",
       "d"},
      {"no shorter grace for a client holding its whole part: its new connection stays a while",
       [](Order& order) { order[row::kFreshIdle].whole_part_grace = std::nullopt; },
       3,
       {{"a", "x", kWrites, 300, 1000}, {"b", "x", kWrites, 100, 1000}, {"c", "y", kIdle, 150}},
       "c",
       ""},
      {"parked requests given a grace: the newest waits for it",
       [](Order& order) { order[row::kParked].grace = 100ms; },
       3,
       {{"a", "c1", kQueued, 900}, {"b", "c2", kQueued, 30}, {"c", "c3", kQueued, 500}},
       "b",
       ""},
  };
  for (const Case& c : cases) {
    Order changed = order_of_the_cases();
    c.change(changed);
    for (const auto& [order, expected] : {std::pair{order_of_the_cases(), c.gives_way}, {changed, c.gives_way_changed}}) {
      Fixture f(c.limit, order);
      const std::map<std::string, std::shared_ptr<Recorded>> open = open_by_age(f, c.held);
      f.registry->wait_for_place("n");
      const std::string newcomer = "n";
      const ConnectionRegistry::Room room = f.registry->make_room([]() noexcept {}, false, &newcomer);
      std::string gone;
      for (const auto& [name, connection] : open) {
        if (connection->chosen_in) gone += name;
      }
      EXPECT_EQ(gone, expected) << c.name << (expected == c.gives_way ? "" : " (changed)");
      EXPECT_EQ(room.free, !gone.empty()) << c.name;
    }
  }
}

// A connection never added (its adding failed, or was never made) is
// removed as nothing: no place, no client, no open connection is counted
// for it, and what the others hold stands.
TEST(ConnectionRegistry, AConnectionNeverAddedIsRemovedAsNothing) {
  for (const bool adding_fails : {false, true}) {
    Fixture f(2);
    auto held = f.open_doing("c", kServed);
    {
      auto never = std::make_shared<Recorded>(f.registry);
      if (adding_fails) {
        f.clock_fails = true;
        EXPECT_THROW(f.registry->add(never, "d"), std::runtime_error);
        f.clock_fails = false;
      }
    }
    EXPECT_EQ(f.open_connections_count(), 1u) << adding_fails;
    EXPECT_EQ(f.registry->places_held("c"), 1u) << adding_fails;
    EXPECT_EQ(f.registry->places_held("d"), 0u) << adding_fails;
    EXPECT_TRUE(f.registry->room_in_part("c")) << adding_fails << ": d is forgotten, c's part is both places";
    EXPECT_TRUE(f.registry->has_room()) << adding_fails;
    auto second = f.open("c");
    EXPECT_FALSE(f.registry->has_room()) << adding_fails;
    f.now += 1s;
    EXPECT_TRUE(f.make_room().free) << adding_fails;
    EXPECT_EQ(second->chosen_in, kWaiting) << adding_fails;
  }
}

// A choice looks closely at the connection it chooses alone, however many
// clients hold places: each way finds its candidate through its index.
TEST(ConnectionRegistry, AChoiceLooksAtTheConnectionItChoosesAlone) {
  constexpr int kClients = 1000;
  Fixture f(2 * kClients);
  std::vector<std::shared_ptr<Recorded>> open;
  const Clock::time_point start = f.now;
  for (int i = 0; i < 2 * kClients; ++i) {
    f.now = start - std::chrono::milliseconds(2 * kClients - i);
    open.push_back(f.open("c" + std::to_string(i % kClients)));
  }
  f.now = start;
  f.registry->wait_for_place("n");
  EXPECT_TRUE(f.make_room().free);
  EXPECT_EQ(open.front()->chosen_in, kWaiting) << "the oldest idle connection of the clients beyond their part";
  int looked_at = 0;
  for (const auto& connection : open) looked_at += connection->looked_at;
  EXPECT_EQ(looked_at, 1);
}

// A client waiting in the waiting room counts among those the places are
// shared by until it is placed or leaves: it makes the others' parts
// smaller, and is forgotten once it holds and waits for nothing.
TEST(ConnectionRegistry, WaitingClientsShareTheParts) {
  Fixture f(4);
  auto a = f.open_doing("x", kWrites, f.now + 1s);
  auto b = f.open_doing("y", kWrites, f.now + 1s);
  EXPECT_TRUE(f.registry->room_in_part("x")) << "two clients: a part of 2";
  f.registry->wait_for_place("z");
  f.registry->wait_for_place("z");
  EXPECT_FALSE(f.registry->room_in_part("x")) << "three clients: a part of 1";
  EXPECT_TRUE(f.registry->room_in_part("z"));
  EXPECT_EQ(f.registry->places_held("x"), 1u);
  EXPECT_EQ(f.registry->places_held("z"), 0u);
  f.registry->stop_waiting_for_place("z");
  EXPECT_FALSE(f.registry->room_in_part("x")) << "z still waits with one";
  f.registry->stop_waiting_for_place("z");
  f.registry->stop_waiting_for_place("z");  // one too many does nothing
  EXPECT_TRUE(f.registry->room_in_part("x")) << "z forgotten: a part of 2 again";
}

// What its writer tells moves an answer of a client beyond its part in or
// out of the candidates: one that stops being taken goes, one taken again
// stays, and one told to stop sooner than it said wakes the accepting side.
TEST(ConnectionRegistry, TakingAsTheWriterTellsIt) {
  Fixture f(2);
  auto answering = f.open_doing("c", kWrites, f.now + 1s);
  auto served = f.open_doing("c", kServed);
  f.registry->wait_for_place("n");
  EXPECT_FALSE(f.make_room().free);
  f.registry->taking(*answering, {.until = f.now + 2s, .last_took = f.now});
  EXPECT_EQ(f.resumed, 0);
  f.registry->taking(*answering, {.until = f.now + 500ms, .last_took = f.now});
  EXPECT_EQ(f.resumed, 1);
  EXPECT_EQ(f.make_room().ask_again_at, f.now + 500ms);
  f.now += 500ms;
  EXPECT_TRUE(f.make_room().free);
  EXPECT_EQ(answering->chosen_in, kWriting);
}

// A client within its part never loses an answer to make room, however
// long its client has not taken it: only the write rule ends it.
TEST(ConnectionRegistry, AnAnswerOfAClientWithinItsPartNeverGivesWay) {
  Fixture f(2);
  auto stopped = f.open_doing("c", kWrites, f.now - 1h, f.now - 1h);
  auto served = f.open_doing("d", kServed);
  f.registry->wait_for_place("n");
  f.now += 1h;
  const std::string newcomer = "n";
  const ConnectionRegistry::Room room = f.registry->make_room([]() noexcept {}, false, &newcomer);
  EXPECT_FALSE(room.free);
  EXPECT_FALSE(room.ask_again_at.has_value());
  EXPECT_FALSE(stopped->chosen_in.has_value());
}

// Short of descriptors, a connection gives way below the limit as at it,
// and the accepting side is resumed once one has ended (its descriptor
// free), not before.
TEST(ConnectionRegistry, ShortOfDescriptorsAConnectionGivesWayAsAtTheLimit) {
  Fixture f(100);
  auto flood_idle = f.open("flood");
  auto flood_served = f.open_doing("flood", kServed);
  auto other = f.open_doing("other", kServed);
  f.now += 1s;
  EXPECT_TRUE(f.registry->has_room());
  EXPECT_TRUE(f.make_room(/*short_of_descriptors=*/true).free);
  EXPECT_EQ(flood_idle->chosen_in, kWaiting);
  f.registry->begin_waiting(*flood_served);
  EXPECT_EQ(f.resumed, 0);
  flood_idle.reset();
  EXPECT_EQ(f.resumed, 1);
}

// Once chosen, a connection gives way whatever it does meanwhile: its
// request completed, or its share granted, is not served; it joins no
// other place; and its place is free at once.
TEST(ConnectionRegistry, AConnectionChosenGivesWayWhateverCameMeanwhile) {
  for (const ConnectionStage stage : {kWaiting, kWriting, kParked}) {
    // Its client beyond its part (a newcomer waits), so that each way may
    // choose it.
    Fixture f(2);
    auto chosen = f.open_in("c", stage);
    auto other = f.open_in("c", kServing);
    f.registry->wait_for_place("n");
    f.now += 1s;
    EXPECT_FALSE(f.registry->has_room());
    EXPECT_TRUE(f.make_room().free);
    ASSERT_EQ(chosen->chosen_in, stage);
    EXPECT_TRUE(f.registry->has_room());
    EXPECT_FALSE(f.registry->end_waiting(*chosen));
    EXPECT_FALSE(f.registry->end_parking(*chosen));
    f.registry->begin_waiting(*chosen);
    f.registry->begin_writing(*chosen, {.until = f.now, .last_took = f.now});
    f.registry->begin_parking(*chosen, std::nullopt);
    f.registry->name_client(*chosen, "other");
    EXPECT_EQ(f.registry->stage(*chosen), kGivingWay);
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
  auto a = f.open_doing("addr", kServed);
  auto b = f.open_doing("addr", kArriving);
  auto c = f.open_doing("addr", kServed);
  auto d = f.open_doing("other", kServed);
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
    f.registry->begin_parking(*served, std::nullopt);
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

// A connection turned away from the waiting room holds no place and is
// never chosen: its request is not served, it is not counted among those
// closing to make room, at most kMostTurnedAway are open at once, and the
// end of one resumes the accepting side, which waits for that.
TEST(ConnectionRegistry, ATurnedAwayConnectionHoldsNoPlace) {
  Fixture f(1);
  auto served = f.open_in("c", kServing);
  std::vector<std::shared_ptr<Recorded>> turned;
  for (std::size_t i = 0; i < kMostTurnedAway; ++i) {
    ASSERT_TRUE(f.registry->may_turn_away());
    turned.push_back(std::make_shared<Recorded>(f.registry));
    f.registry->add_turned_away(turned.back());
  }
  EXPECT_FALSE(f.registry->may_turn_away());
  f.registry->begin_waiting(*turned.front(), /*received=*/true);
  EXPECT_FALSE(f.registry->end_waiting(*turned.front())) << "its request is answered 503, not served";
  EXPECT_EQ(f.registry->stage(*turned.front()), kGivingWay);
  f.now += 1s;
  EXPECT_FALSE(f.make_room().free) << "the served connection holds the one place; the turned away hold none";
  for (const auto& connection : turned) EXPECT_FALSE(connection->chosen_in.has_value());
  EXPECT_EQ(f.open_connections_count(), kMostTurnedAway + 1);
  turned.front().reset();
  EXPECT_EQ(f.resumed, 1);
  EXPECT_TRUE(f.registry->may_turn_away());
  f.registry->closed(*turned.back());
  f.registry->closed(*turned.back());  // counted once
  turned.back().reset();
  for (std::size_t i = 0; i < 2; ++i) {
    turned.push_back(std::make_shared<Recorded>(f.registry));
    f.registry->add_turned_away(turned.back());
  }
  EXPECT_FALSE(f.registry->may_turn_away());
  // None of them counts among those closing to make room: the served one,
  // idle now, still gives way for a new client.
  f.registry->begin_waiting(*served);
  f.now += 1s;
  EXPECT_TRUE(f.make_room().free);
  EXPECT_EQ(served->chosen_in, kWaiting);
}

// A connection whose socket closed holds no place, though its object lives
// on (work it awaits, a store read or a move to the answer files, still
// holds it): giving way, it frees its place among those closing, and
// accepting resumes; in any other place, it frees that place. It is never
// chosen, nothing about it counts again, and its end counts nothing twice.
TEST(ConnectionRegistry, AClosedConnectionHoldsNoPlaceWhileItsObjectLivesOn) {
  {
    Fixture f(kMostGivingWay + 1);
    std::vector<std::shared_ptr<Recorded>> chosen;
    for (std::size_t i = 0; i <= kMostGivingWay; ++i) chosen.push_back(f.open("c"));
    f.now += 1s;
    std::vector<std::shared_ptr<Recorded>> served;
    for (std::size_t i = 0; i < kMostGivingWay; ++i) {
      ASSERT_TRUE(f.make_room().free);
      served.push_back(f.open("c"));
      ASSERT_TRUE(f.registry->end_waiting(*served.back()));
    }
    EXPECT_FALSE(f.make_room().free);
    f.registry->closed(*chosen.front());
    EXPECT_EQ(f.resumed, 1);
    EXPECT_TRUE(f.make_room().free);
    f.registry->closed(*chosen.front());
    chosen.front().reset();
    // Still as many closing as may be: its end freed nothing more.
    served.push_back(f.open("c"));
    ASSERT_TRUE(f.registry->end_waiting(*served.back()));
    EXPECT_FALSE(f.make_room().free);
  }
  for (const ConnectionStage stage : {kWaiting, kServing, kWriting, kParked}) {
    Fixture f(1);
    auto gone = f.open_in("c", stage);
    f.now += 1s;
    EXPECT_FALSE(f.registry->has_room());
    f.registry->closed(*gone);
    EXPECT_TRUE(f.registry->has_room());
    f.registry->begin_waiting(*gone);
    f.registry->begin_writing(*gone, {.until = f.now, .last_took = f.now});
    f.registry->begin_parking(*gone, std::nullopt);
    f.registry->name_client(*gone, "other");
    EXPECT_FALSE(f.registry->end_waiting(*gone));
    EXPECT_FALSE(f.registry->end_parking(*gone));
    auto newcomer = f.open("c");
    EXPECT_FALSE(f.registry->has_room());
    gone.reset();
    EXPECT_FALSE(f.registry->has_room());
    EXPECT_FALSE(f.make_room().free);
    EXPECT_FALSE(newcomer->chosen_in);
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
