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

// The client placed next is the first in turn within its part, else the
// first in turn: a client beyond its part waits behind every client within
// it, and the turns go on from whoever was placed.
TEST(WaitingRoomTest, PlacesTheFirstClientWithinItsPartFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> waiting;  // the clients of the connections, in order
    std::string within;                // the clients within their part
    std::string placed;                // clients placed, in order, while `within` holds
  };
  const Case cases[] = {
      {"none within: by turns", {"A", "A", "B"}, "", "ABA"},
      {"all within: by turns", {"A", "A", "B"}, "AB", "ABA"},
      {"one beyond, first in turn, waits behind the others", {"A", "A", "B", "C"}, "BC", "BCAA"},
      {"the first within after the first in turn", {"A", "B", "C", "C"}, "C", "CCAB"},
  };
  for (const Case& c : cases) {
    WaitingRoom<std::string> room(8);
    for (const std::string& client : c.waiting) room.take(client, client);
    std::string placed;
    auto within = [&](const std::string& client) { return c.within.find(client) != std::string::npos; };
    while (std::optional<std::string> client = room.next_client(within)) {
      std::optional<std::string> item = room.next_of(*client);
      ASSERT_TRUE(item.has_value()) << c.name;
      EXPECT_EQ(*item, *client) << c.name;
      placed += *item;
    }
    EXPECT_EQ(placed, c.placed) << c.name;
    EXPECT_TRUE(room.empty()) << c.name;
  }
  WaitingRoom<int> room(2);
  EXPECT_FALSE(room.full());
  room.take("A", 1);
  room.take("A", 2);
  EXPECT_TRUE(room.full());
  EXPECT_EQ(room.take("A", 3), 3) << "a client alone in a full room gives way its newest";
  EXPECT_EQ(room.next_of("B"), std::nullopt) << "a client with none waiting";
  room.clear();
  EXPECT_TRUE(room.empty());
  EXPECT_FALSE(room.full());
}

// Random arrivals and placements against a model written the plain way:
// a list of clients in turn order, each a queue; placing scans the turns
// for the first within its part; giving way scans for the client with most
// (ties: the newest arrival).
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
