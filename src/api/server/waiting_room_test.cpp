// The order in which waiting clients are placed, which connection gives way
// in a full room, and when a wait ends, against a plain model: clients'
// queues taken by turns.
#include "api/server/waiting_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace marnivole {
namespace {

using namespace std::chrono_literals;
using Clock = WaitingRoom<std::string>::Clock;

// A room of connections named "A3" (client A, its third), with the places
// each client holds and the connections whose requests came.
struct Room {
  explicit Room(std::size_t capacity) : room(capacity) {}
  std::optional<std::string> take(const std::string& connection, Clock::time_point now = {}) {
    return room.take(
        connection.substr(0, 1), connection, now,
        [this](const std::string& client) { return held.contains(client) ? held.at(client) : std::size_t{0}; },
        [this](const std::string& waiting) { return sent.contains(waiting); });
  }
  WaitingRoom<std::string> room;
  std::map<std::string, std::size_t> held;
  std::set<std::string> sent;
};

// A step of a case: a connection "A3" comes, or "+" places the next one.
std::string run(Room& room, const std::vector<std::string>& steps, std::string& given_way) {
  std::string placed;
  for (const std::string& step : steps) {
    if (step == "+") {
      if (std::optional<std::string> next = room.room.next()) placed += *next + " ";
      continue;
    }
    if (std::optional<std::string> gone = room.take(step)) given_way += *gone + " ";
  }
  while (std::optional<std::string> next = room.room.next()) placed += *next + " ";
  return placed;
}

TEST(WaitingRoomTest, PlacesByTurnsAndGivesWayByMostInAll) {
  const struct {
    const char* name;
    std::size_t capacity;
    std::map<std::string, std::size_t> held;  // places held, by client
    std::set<std::string> sent;              // the connections whose requests came
    std::vector<std::string> steps;
    std::string placed;     // the connections placed, in order ("" for none)
    std::string given_way;  // those that gave way, in order
  } cases[] = {
      {"one client: in the order they came", 8, {}, {}, {"A1", "A2", "A3"}, "A1 A2 A3 ", ""},
      {"a client's many do not keep another's first waiting", 8, {}, {}, {"A1", "A2", "A3", "B1"}, "A1 B1 A2 A3 ", ""},
      {"clients by turns, in the order they came", 8, {}, {}, {"A1", "A2", "B1", "B2", "C1"}, "A1 B1 C1 A2 B2 ", ""},
      {"a client placed goes to the end of the turns", 8, {}, {}, {"A1", "A2", "B1", "+", "C1"}, "A1 B1 A2 C1 ", ""},
      {"a client that came back after its last was placed starts at the end", 8, {}, {},
       {"A1", "B1", "+", "A2", "C1"}, "A1 B1 A2 C1 ", ""},
      {"next on an empty room places nothing", 8, {}, {}, {"+", "A1"}, "A1 ", ""},
      {"full: the client with most gives way its newest", 3, {}, {}, {"A1", "A2", "B1", "C1"}, "A1 B1 C1 ", "A2 "},
      {"full: the one that came may be the one that goes", 3, {}, {}, {"A1", "A2", "B1", "A3"}, "A1 B1 A2 ", "A3 "},
      {"full: of two with most, the one whose newest came last", 4, {}, {}, {"A1", "B1", "A2", "B2", "C1"},
       "A1 B1 C1 A2 ", "B2 "},
      {"full: each newcomer takes the place of a flood's newest", 3, {}, {}, {"A1", "A2", "A3", "B1", "C1"},
       "A1 B1 C1 ", "A3 A2 "},
      {"full: the places held count with those waiting", 3, {{"B", 2}}, {}, {"A1", "A2", "B1", "C1"},
       "A1 C1 A2 ", "B1 "},
      {"full: a newcomer that holds nothing stays while a client holding a place waits with another", 2, {{"A", 1}},
       {}, {"A1", "B1", "C1"}, "B1 C1 ", "A1 "},
      {"full, every client alike: the one that came", 2, {}, {}, {"A1", "B1", "C1"}, "A1 B1 ", "C1 "},
      {"full: of the client chosen, its newest that sent nothing, not one whose request came", 2, {}, {"A3"},
       {"A1", "A2", "A3"}, "A1 A3 ", "A2 "},
      {"full: all of its requests came: its newest", 2, {}, {"A1", "A2", "A3"}, {"A1", "A2", "A3"}, "A1 A2 ", "A3 "},
      {"capacity 0 holds one", 0, {}, {}, {"A1", "A2"}, "A1 ", "A2 "},
  };
  for (const auto& c : cases) {
    Room room(c.capacity);
    room.held = c.held;
    room.sent = c.sent;
    std::string given_way;
    EXPECT_EQ(run(room, c.steps, given_way), c.placed) << c.name;
    EXPECT_EQ(given_way, c.given_way) << c.name;
    EXPECT_TRUE(room.room.empty()) << c.name;
  }
}

// The client placed next is the first in turn within its part once placed,
// else the first in turn: a client beyond its part waits behind every
// client within it, and the turns go on from whoever was placed.
TEST(WaitingRoomTest, PlacesTheFirstClientWithinItsPartFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> waiting;  // the clients of the connections, in order
    std::string within;                // the clients within their part once placed
    std::string placed;                // clients placed, in order, while `within` holds
  };
  const Case cases[] = {
      {"none within: by turns", {"A", "A", "B"}, "", "ABA"},
      {"all within: by turns", {"A", "A", "B"}, "AB", "ABA"},
      {"one beyond, first in turn, waits behind the others", {"A", "A", "B", "C"}, "BC", "BCAA"},
      {"the first within after the first in turn", {"A", "B", "C", "C"}, "C", "CCAB"},
  };
  for (const Case& c : cases) {
    Room room(8);
    for (const std::string& client : c.waiting) room.take(client);
    std::string placed;
    auto within = [&](const std::string& client) { return c.within.find(client) != std::string::npos; };
    while (std::optional<std::string> client = room.room.next_client(within)) {
      std::optional<std::string> item = room.room.next_of(*client);
      ASSERT_TRUE(item.has_value()) << c.name;
      EXPECT_EQ(*item, *client) << c.name;
      placed += *item;
    }
    EXPECT_EQ(placed, c.placed) << c.name;
    EXPECT_TRUE(room.room.empty()) << c.name;
  }
  Room room(2);
  EXPECT_FALSE(room.room.full());
  room.take("A1");
  room.take("A2");
  EXPECT_TRUE(room.room.full());
  EXPECT_EQ(room.take("A3"), "A3") << "a client alone in a full room gives way its newest";
  EXPECT_EQ(room.room.next_of("B"), std::nullopt) << "a client with none waiting";
}

// Every wait ends: once it has waited kLongestRoomWait, the connection that
// waited longest leaves, whoever came before or after it; its client keeps
// its turn for the ones it still has waiting.
TEST(WaitingRoomTest, AWaitEndsAtTheLongestWait) {
  const Clock::time_point start = Clock::time_point() + 1h;
  Room room(8);
  EXPECT_EQ(room.room.oldest_came(), std::nullopt);
  EXPECT_EQ(room.room.expired(start, kLongestRoomWait), std::nullopt);
  room.take("A1", start);
  room.take("B1", start + 1s);
  room.take("A2", start + 2s);
  EXPECT_EQ(room.room.oldest_came(), start);
  EXPECT_EQ(room.room.expired(start + kLongestRoomWait - 1ms, kLongestRoomWait), std::nullopt);
  EXPECT_EQ(room.room.expired(start + kLongestRoomWait, kLongestRoomWait), "A1");
  EXPECT_EQ(room.room.expired(start + kLongestRoomWait, kLongestRoomWait), std::nullopt);
  EXPECT_EQ(room.room.oldest_came(), start + 1s);
  EXPECT_EQ(room.room.next(), "A2") << "A keeps its turn";
  EXPECT_EQ(room.room.expired(start + 20s, kLongestRoomWait), "B1");
  EXPECT_TRUE(room.room.empty());
}

// When the accepting loop, left without a place for the room, looks again:
// a wait not yet ended has its end's time, a wait that has ended (the loop
// could not turn it away) has now when one may be turned away, else none
// of its own (an end of one turned away resumes the loop); the registry's
// time when it is sooner.
TEST(WaitingRoomTest, TheLoopLooksAgainBeforeAnyWaitPassesItsEnd) {
  const Clock::time_point now = Clock::time_point() + 1h;
  const struct {
    const char* name;
    std::chrono::milliseconds oldest_ends;  // from now
    bool may_turn_away;
    std::optional<std::chrono::milliseconds> ask_again_in;  // the registry's, from now
    std::optional<std::chrono::milliseconds> looks_again_in;
  } cases[] = {
      {"not yet ended: at its end", 300ms, true, std::nullopt, 300ms},
      {"not yet ended, turning away refused: at its end all the same", 300ms, false, std::nullopt, 300ms},
      {"not yet ended, the registry sooner: the registry's", 300ms, true, 50ms, 50ms},
      {"not yet ended, the registry later: at its end", 300ms, true, 900ms, 300ms},
      {"ending now, turning away allowed: now", 0ms, true, std::nullopt, 0ms},
      {"ended, turning away allowed: now, whatever the registry says", -5ms, true, 50ms, 0ms},
      {"ended, turning away refused: none", -5ms, false, std::nullopt, std::nullopt},
      {"ended, turning away refused: the registry's", -5ms, false, 50ms, 50ms},
  };
  for (const auto& c : cases) {
    const std::optional<Clock::time_point> ask_again =
        c.ask_again_in ? std::optional(now + *c.ask_again_in) : std::nullopt;
    const std::optional<Clock::time_point> expected =
        c.looks_again_in ? std::optional(now + *c.looks_again_in) : std::nullopt;
    EXPECT_EQ(room_look_again_at(now, ask_again, now + c.oldest_ends, c.may_turn_away), expected) << c.name;
  }
}

// Clearing the room (the server stops) hands every connection waiting to
// its end, so that each client's wait for a place ends too.
TEST(WaitingRoomTest, ClearingHandsEveryConnectionOn) {
  Room room(8);
  for (const char* connection : {"A1", "B1", "A2", "C1"}) room.take(connection);
  std::multiset<std::string> left;
  room.room.clear([&](std::string connection) { left.insert(std::move(connection)); });
  EXPECT_EQ(left, (std::multiset<std::string>{"A1", "A2", "B1", "C1"}));
  EXPECT_TRUE(room.room.empty());
  EXPECT_FALSE(room.room.full());
  EXPECT_EQ(room.room.next(), std::nullopt);
}

// Random arrivals, placements and ends of waits against a model written
// the plain way: a list of clients in turn order, each a queue; placing
// scans the turns for the first within its part; giving way scans for the
// client holding most in all (ties: the newest arrival), then its newest
// that sent nothing; a wait ends for the oldest arrival of all.
TEST(WaitingRoomTest, AgreesWithAPlainModel) {
  std::mt19937 random(7);
  const Clock::time_point start = Clock::time_point() + 1h;
  for (int round = 0; round < 200; ++round) {
    const std::size_t capacity = 1 + random() % 6;
    WaitingRoom<int> room(capacity);
    struct ModelClient {
      char key;
      std::deque<int> items;
    };
    std::vector<ModelClient> turns;
    std::map<char, std::size_t> held;
    for (char key = 'A'; key <= 'D'; ++key) held[key] = random() % 3;
    std::set<int> sent;
    std::map<int, int> came_at;  // seconds
    int arrival = 0;
    for (int step = 0; step < 60; ++step) {
      const Clock::time_point now = start + std::chrono::seconds(step);
      const unsigned kind = random() % 4;
      if (kind == 0) {
        // Placed: the first in turn within its part (a random set of
        // clients), else the first in turn.
        const unsigned within_set = random() % 16;
        auto within = [&](char key) { return (within_set >> (key - 'A') & 1) != 0; };
        std::optional<int> expected;
        if (!turns.empty()) {
          auto chosen = std::find_if(turns.begin(), turns.end(), [&](const ModelClient& c) { return within(c.key); });
          if (chosen == turns.end()) chosen = turns.begin();
          expected = chosen->items.front();
          chosen->items.pop_front();
          ModelClient placed = *chosen;
          turns.erase(chosen);
          if (!placed.items.empty()) turns.push_back(placed);
        }
        const std::optional<std::string> client =
            room.next_client([&](const std::string& key) { return within(key[0]); });
        ASSERT_EQ(client.has_value(), expected.has_value());
        if (client) {
          ASSERT_EQ(room.next_of(*client), expected) << "round " << round << " step " << step;
        }
        continue;
      }
      if (kind == 1) {
        // The oldest wait ends once it has lasted 10 s.
        std::optional<int> expected;
        auto oldest = turns.end();
        for (auto c = turns.begin(); c != turns.end(); ++c) {
          if (oldest == turns.end() || c->items.front() < oldest->items.front()) oldest = c;
        }
        if (oldest != turns.end() && step - came_at[oldest->items.front()] >= 10) {
          expected = oldest->items.front();
          oldest->items.pop_front();
          if (oldest->items.empty()) turns.erase(oldest);
        }
        ASSERT_EQ(room.expired(now, 10s), expected) << "round " << round << " step " << step;
        continue;
      }
      const char key = static_cast<char>('A' + random() % 4);
      const int item = ++arrival;
      came_at[item] = step;
      if (random() % 2 == 0) sent.insert(item);
      auto found = std::find_if(turns.begin(), turns.end(), [&](const ModelClient& c) { return c.key == key; });
      if (found == turns.end()) {
        turns.push_back({key, {}});
        found = turns.end() - 1;
      }
      found->items.push_back(item);
      std::size_t size = 0;
      for (const ModelClient& c : turns) size += c.items.size();
      std::optional<int> expected;
      if (size > capacity) {
        auto most = turns.begin();
        auto total = [&](const ModelClient& c) { return held[c.key] + c.items.size(); };
        for (auto c = turns.begin(); c != turns.end(); ++c) {
          if (total(*c) > total(*most) || (total(*c) == total(*most) && c->items.back() > most->items.back())) {
            most = c;
          }
        }
        auto gone = std::find_if(most->items.rbegin(), most->items.rend(), [&](int i) { return !sent.contains(i); });
        auto erased = gone == most->items.rend() ? most->items.end() - 1 : std::prev(gone.base());
        expected = *erased;
        most->items.erase(erased);
        if (most->items.empty()) turns.erase(most);
      }
      ASSERT_EQ(room.take(
                    std::string(1, key), item, now, [&](const std::string& client) { return held[client[0]]; },
                    [&](int waiting) { return sent.contains(waiting); }),
                expected)
          << "round " << round << " step " << step;
    }
  }
}

}  // namespace
}  // namespace marnivole
