// The order in which waiting clients are placed, and which connection gives
// way in a full room, against a plain model: clients' queues taken by turns.
#include "api/server/waiting_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace marnivole {
namespace {

// A step of a case: a connection "A3" (client A, its third) comes, or "+"
// places the next one.
struct Case {
  const char* name;
  std::size_t capacity;
  std::vector<std::string> steps;
  std::string placed;     // the connections placed, in order ("" for none)
  std::string given_way;  // those that gave way, in order
};

std::string run(WaitingRoom<std::string>& room, const std::vector<std::string>& steps, std::string& given_way) {
  std::string placed;
  for (const std::string& step : steps) {
    if (step == "+") {
      if (std::optional<std::string> next = room.next()) placed += *next + " ";
      continue;
    }
    if (std::optional<std::string> gone = room.take(step.substr(0, 1), step)) given_way += *gone + " ";
  }
  while (std::optional<std::string> next = room.next()) placed += *next + " ";
  return placed;
}

TEST(WaitingRoomTest, PlacesByTurnsAndGivesWayByMostWaiting) {
  const Case cases[] = {
      {"one client: in the order they came", 8, {"A1", "A2", "A3"}, "A1 A2 A3 ", ""},
      {"a client's many do not keep another's first waiting", 8, {"A1", "A2", "A3", "B1"}, "A1 B1 A2 A3 ", ""},
      {"clients by turns, in the order they came", 8, {"A1", "A2", "B1", "B2", "C1"}, "A1 B1 C1 A2 B2 ", ""},
      {"a client placed goes to the end of the turns", 8, {"A1", "A2", "B1", "+", "C1"}, "A1 B1 A2 C1 ", ""},
      {"a client that came back after its last was placed starts at the end", 8,
       {"A1", "B1", "+", "A2", "C1"}, "A1 B1 A2 C1 ", ""},
      {"next on an empty room places nothing", 8, {"+", "A1"}, "A1 ", ""},
      {"full: the client with most gives way its newest", 3, {"A1", "A2", "B1", "C1"}, "A1 B1 C1 ", "A2 "},
      {"full: the one that came may be the one that goes", 3, {"A1", "A2", "B1", "A3"}, "A1 B1 A2 ", "A3 "},
      {"full: of two with most, the one whose newest came last", 4, {"A1", "B1", "A2", "B2", "C1"},
       "A1 B1 C1 A2 ", "B2 "},
      {"full: each newcomer takes the place of a flood's newest", 3, {"A1", "A2", "A3", "B1", "C1"},
       "A1 B1 C1 ", "A3 A2 "},
      {"capacity 0 holds one", 0, {"A1", "A2"}, "A1 ", "A2 "},
  };
  for (const Case& c : cases) {
    WaitingRoom<std::string> room(c.capacity);
    std::string given_way;
    EXPECT_EQ(run(room, c.steps, given_way), c.placed) << c.name;
    EXPECT_EQ(given_way, c.given_way) << c.name;
    EXPECT_TRUE(room.empty()) << c.name;
  }
}

// Full, a connection is taken only while some client has more waiting than
// another: clients holding alike (one alone, or as many each) give way none.
TEST(WaitingRoomTest, MayTakeWhileSomeClientHasMoreThanAnother) {
  struct Case {
    const char* name;
    std::vector<std::string> waiting;  // the clients of the connections in a room of 4, in order
    bool may_take;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"not full", {"A", "A", "B"}, true},
      {"full, one client alone", {"A", "A", "A", "A"}, false},
      {"full, one each", {"A", "B", "C", "D"}, false},
      {"full, two each", {"A", "B", "A", "B"}, false},
      {"full, one client with more", {"A", "A", "B", "C"}, true},
      {"full, three against one", {"A", "A", "A", "B"}, true},
  };
  for (const Case& c : cases) {
    WaitingRoom<int> room(4);
    for (const std::string& client : c.waiting) room.take(client, 0);
    EXPECT_EQ(room.may_take(), c.may_take) << c.name;
  }
  WaitingRoom<int> room(2);
  room.take("A", 1);
  room.take("B", 2);
  EXPECT_FALSE(room.may_take());
  room.next();
  EXPECT_TRUE(room.may_take()) << "one placed: room again";
  room.take("B", 3);
  EXPECT_FALSE(room.may_take()) << "B alone, full";
  room.clear();
  EXPECT_TRUE(room.empty());
  EXPECT_TRUE(room.may_take());
}

// Random arrivals and placements against a model written the plain way:
// a list of clients in turn order, each a queue; giving way scans for the
// client with most (ties: the newest arrival).
TEST(WaitingRoomTest, AgreesWithAPlainModel) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    const std::size_t capacity = 1 + random() % 6;
    WaitingRoom<int> room(capacity);
    struct ModelClient {
      char key;
      std::deque<int> items;
    };
    std::vector<ModelClient> turns;
    int arrival = 0;
    for (int step = 0; step < 60; ++step) {
      if (random() % 3 == 0) {
        std::optional<int> expected;
        if (!turns.empty()) {
          expected = turns.front().items.front();
          turns.front().items.pop_front();
          ModelClient first = turns.front();
          turns.erase(turns.begin());
          if (!first.items.empty()) turns.push_back(first);
        }
        ASSERT_EQ(room.next(), expected);
        continue;
      }
      std::size_t waiting = 0;
      bool alike = true;
      for (const ModelClient& c : turns) {
        waiting += c.items.size();
        alike = alike && c.items.size() == turns.front().items.size();
      }
      ASSERT_EQ(room.may_take(), waiting < capacity || !alike) << "round " << round << " step " << step;
      const char key = static_cast<char>('A' + random() % 4);
      const int item = ++arrival;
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
        for (auto c = turns.begin(); c != turns.end(); ++c) {
          if (c->items.size() > most->items.size() ||
              (c->items.size() == most->items.size() && c->items.back() > most->items.back())) {
            most = c;
          }
        }
        expected = most->items.back();
        most->items.pop_back();
        if (most->items.empty()) turns.erase(most);
      }
      ASSERT_EQ(room.take(std::string(1, key), item), expected) << "round " << round << " step " << step;
    }
  }
}

}  // namespace
}  // namespace marnivole
