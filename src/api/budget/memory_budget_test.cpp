#include "api/budget/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace marnivole {
namespace memory_budget_test {

// A budget of 6,400 bytes: a small share is at most 100, the small shares'
// reserve 800, a client's part 3,200, the large shares' part 5,600.
constexpr std::size_t kLimit = 6400;

// The budget and named shares; `granted` records the names granted, in
// order, whether at once or by a wait.
struct Fixture {
  std::shared_ptr<MemoryBudget> budget = std::make_shared<MemoryBudget>(kLimit);
  std::map<std::string, std::shared_ptr<MemoryShare>> shares;
  std::vector<std::string> granted;

  // A new share `name` (of `principal` when not empty) asks for `bytes`;
  // refused, it waits.
  void ask(const std::string& name, std::size_t bytes, const std::string& principal = "") {
    auto share = request_share(budget);
    if (!principal.empty()) share->set_client(principal);
    shares[name] = share;
    if (share->hold(bytes)) {
      granted.push_back(name);
      return;
    }
    EXPECT_EQ(share->wanted(), bytes) << name;
    wait(name);
  }
  void wait(const std::string& name) {
    budget->wait(*shares.at(name), [this, name] { granted.push_back(name); });
  }
  void give_back(const std::string& name) { shares.erase(name); }
};

// GIVING WAY: each case a sequence of steps over shares that record when
// they are told to give way (but those named "x...", which give no way);
// after each step, the names told by it and the names granted by it.
TEST(MemoryBudget, AnswersNotTakenGiveWayToAWaitHeldBackByRoom) {
  struct Step {
    enum Kind { kAsk, kGiveBack, kStopsTaking, kTakesAgain } kind;
    const char* name;
    std::size_t bytes = 0;
    const char* principal = "";
    std::vector<std::string> told = {};
    std::vector<std::string> granted = {};
  };
  using enum Step::Kind;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the client that holds most first, until what gives way covers what the wait lacks",
       {{kAsk, "a1", 2000, "A", {}, {"a1"}},
        {kAsk, "a2", 1000, "A", {}, {"a2"}},
        {kAsk, "b1", 2000, "B", {}, {"b1"}},
        {kStopsTaking, "a2"},  // no wait yet: it keeps its share
        {kStopsTaking, "b1"},
        {kAsk, "c", 1500, "C", {"a2"}, {}},  // lacks 900 of 1,500 (600 free)
        {kGiveBack, "a2", 0, "", {}, {"c"}}}},
      {"a second wait takes back more once the first is granted",
       {{kAsk, "a1", 2000, "A", {}, {"a1"}},
        {kAsk, "b1", 2000, "B", {}, {"b1"}},
        {kAsk, "d1", 1500, "D", {}, {"d1"}},
        {kStopsTaking, "a1"},
        {kStopsTaking, "b1"},
        {kAsk, "c", 1500, "C", {"a1"}, {}},
        {kAsk, "e", 1500, "E"},  // behind c: nothing more yet
        {kGiveBack, "a1", 0, "", {"b1"}, {"c"}},
        {kGiveBack, "b1", 0, "", {}, {"e"}}}},
      {"an answer being taken is never taken back",
       {{kAsk, "a1", 3000, "A", {}, {"a1"}},
        {kAsk, "b1", 2500, "B", {}, {"b1"}},
        {kAsk, "c", 1500, "C"},
        {kStopsTaking, "b1", 0, "", {"b1"}},
        {kGiveBack, "b1", 0, "", {}, {"c"}}}},
      {"one taking again before the wait is not taken back",
       {{kAsk, "a1", 3000, "A", {}, {"a1"}},
        {kAsk, "b1", 2500, "B", {}, {"b1"}},
        {kStopsTaking, "b1"},
        {kTakesAgain, "b1"},
        {kAsk, "c", 1500, "C"},
        {kGiveBack, "a1", 0, "", {}, {"c"}}}},
      {"a wait held back by its client's part takes nothing back",
       {{kAsk, "a1", 3000, "A", {}, {"a1"}},
        {kAsk, "b1", 2000, "B", {}, {"b1"}},
        {kStopsTaking, "b1"},
        {kAsk, "a2", 500, "A"},
        {kGiveBack, "a1", 0, "", {}, {"a2"}}}},
      {"a share that gives no way stays",
       {{kAsk, "x1", 3000, "A", {}, {"x1"}},
        {kAsk, "b1", 2500, "B", {}, {"b1"}},
        {kStopsTaking, "x1"},
        {kAsk, "c", 1500, "C"},
        {kGiveBack, "b1", 0, "", {}, {"c"}}}},
  };
  for (const Case& c : cases) {
    // What the callbacks record outlives the shares, which may call them as
    // they go.
    std::vector<std::string> granted;
    std::vector<std::string> told;
    auto budget = std::make_shared<MemoryBudget>(kLimit);
    std::map<std::string, std::shared_ptr<MemoryShare>> shares;
    for (const Step& step : c.steps) {
      granted.clear();
      told.clear();
      switch (step.kind) {
        case kAsk: {
          auto share = request_share(budget, step.principal);
          if (step.name[0] != 'x') share->set_give_way([&told, name = std::string(step.name)] { told.push_back(name); });
          shares[step.name] = share;
          if (share->hold(step.bytes)) {
            granted.push_back(step.name);
          } else {
            budget->wait(*share, [&granted, name = std::string(step.name)] { granted.push_back(name); });
          }
          break;
        }
        case kGiveBack:
          shares.erase(step.name);
          break;
        case kStopsTaking:
        case kTakesAgain:
          shares.at(step.name)->set_taking(step.kind == kTakesAgain);
          break;
      }
      EXPECT_EQ(told, step.told) << c.name << ": " << step.name;
      EXPECT_EQ(granted, step.granted) << c.name << ": " << step.name;
    }
  }
}

// MOVING: each case a sequence of steps over shares that record when they
// are asked to move (all of them) and told to give way (all of them); after
// each step, the names asked to move, told, and granted by it. A share
// "writes" when its reader hands all it holds to its writer and its answer
// waits for its client (its writer's part may move); it "moves" when its
// owner reports the move ended, with what stayed in memory; its client
// "takes" bytes in the step given as `bytes`.
TEST(MemoryBudget, AnswersWaitingOnTheirClientsMoveForAWaitHeldBackByRoom) {
  struct Step {
    enum Kind { kAsk, kWrites, kMoves, kStays, kGiveBack, kStopsTaking, kTakes } kind;
    const char* name;
    std::size_t bytes = 0;
    const char* principal = "";
    std::vector<std::string> moving = {};
    std::vector<std::string> told = {};
    std::vector<std::string> granted = {};
  };
  using enum Step::Kind;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the client that took its last byte longest ago first; one taking along once those behind cannot cover the lack",
       {{kAsk, "a", 1500, "A", {}, {}, {"a"}},
        {kAsk, "b", 2000, "B", {}, {}, {"b"}},
        {kAsk, "c", 1000, "C", {}, {}, {"c"}},
        {kWrites, "a"},
        {kWrites, "b"},
        {kWrites, "c"},
        {kTakes, "a", 3},
        {kTakes, "c", 4},
        {kTakes, "b", 5},
        {kTakes, "a", 2},  // an earlier step changes nothing
        // It lacks 2,400 of the large part: b, the largest, stays.
        {kAsk, "w", 3500, "W", {"a", "c"}, {}, {}},
        {kMoves, "a"},
        {kMoves, "c", 0, "", {}, {}, {"w"}},
        {kAsk, "v", 1200, "V", {"b"}, {}, {}},  // lacks 1,100: no other may move
        {kMoves, "b", 0, "", {}, {}, {"v"}}}},
      {"the largest first, until what moves covers what the wait lacks; it goes once they have moved",
       {{kAsk, "a", 1500, "A", {}, {}, {"a"}},
        {kAsk, "b", 2000, "B", {}, {}, {"b"}},
        {kAsk, "c", 1000, "C", {}, {}, {"c"}},
        {kWrites, "a"},
        {kWrites, "b"},
        {kWrites, "c"},  // nothing waits: nothing moves
        {kAsk, "w", 3500, "W", {"b", "a"}, {}, {}},  // lacks 2,400 of the large part
        {kMoves, "b"},                               // 3,100 free now: not yet
        {kMoves, "a", 0, "", {}, {}, {"w"}}}},
      {"a share whose reader is reading, or whose answer is not written yet, does not move",
       {{kAsk, "a", 3000, "A", {}, {}, {"a"}},
        {kAsk, "b", 2500, "B", {}, {}, {"b"}},
        {kAsk, "w", 1500, "W"},
        {kWrites, "b", 0, "", {"b"}},  // it may move now: asked at once
        {kMoves, "b", 0, "", {}, {}, {"w"}}}},
      {"one asked to move is asked once; a second wait asks the next",
       {{kAsk, "a", 2000, "A", {}, {}, {"a"}},
        {kAsk, "b", 2100, "B", {}, {}, {"b"}},
        {kWrites, "a"},
        {kWrites, "b"},
        {kAsk, "w", 2000, "W", {"b"}},  // lacks 500 of the large part
        {kAsk, "v", 1700, "V"},         // behind w: b is moving
        {kMoves, "b", 0, "", {"a"}, {}, {"w"}},
        {kMoves, "a", 0, "", {}, {}, {"v"}}}},
      {"what the files refused stays, and is not asked again; room is then taken back only from one behind",
       {{kAsk, "a", 3000, "A", {}, {}, {"a"}},
        {kAsk, "b", 2500, "B", {}, {}, {"b"}},
        {kWrites, "a"},
        {kAsk, "w", 1500, "W", {"a"}},
        {kStays, "a"},
        {kStopsTaking, "b", 0, "", {}, {"b"}},
        {kGiveBack, "b", 0, "", {}, {}, {"w"}}}},
      {"a wait larger than the large shares' part moves every large share that can, and waits for one being made",
       {{kAsk, "a", 2000, "A", {}, {}, {"a"}},
        {kAsk, "b", 1500, "B", {}, {}, {"b"}},
        {kAsk, "s", 100, "S", {}, {}, {"s"}},
        {kWrites, "a"},
        {kWrites, "s"},  // small: within the reserve, nothing to move for
        {kAsk, "w", 5700, "W", {"a"}},
        {kMoves, "a"},
        {kWrites, "b", 0, "", {"b"}},
        {kMoves, "b", 0, "", {}, {}, {"w"}}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> moving;
    std::vector<std::string> told;
    std::vector<std::string> granted;
    auto budget = std::make_shared<MemoryBudget>(kLimit);
    std::map<std::string, std::shared_ptr<MemoryShare>> shares;
    for (const Step& step : c.steps) {
      moving.clear();
      told.clear();
      granted.clear();
      switch (step.kind) {
        case kAsk: {
          auto share = request_share(budget, step.principal);
          share->set_give_way([&told, name = std::string(step.name)] { told.push_back(name); });
          share->set_mover([&moving, name = std::string(step.name)] { moving.push_back(name); });
          shares[step.name] = share;
          if (share->hold(step.bytes)) {
            granted.push_back(step.name);
          } else {
            budget->wait(*share, [&granted, name = std::string(step.name)] { granted.push_back(name); });
          }
          break;
        }
        case kWrites: {
          MemoryShare& share = *shares.at(step.name);
          share.hand_to_writer(share.reading());
          share.set_movable(/*writer=*/true, /*reader=*/false);
          break;
        }
        case kMoves:
          shares.at(step.name)->keep_writing(0);
          shares.at(step.name)->moved(/*stayed=*/false);
          break;
        case kStays:
          shares.at(step.name)->moved(/*stayed=*/true);
          break;
        case kGiveBack:
          shares.erase(step.name);
          break;
        case kStopsTaking:
          shares.at(step.name)->set_taking(false);
          break;
        case kTakes:
          shares.at(step.name)
              ->set_taken_at(std::chrono::steady_clock::time_point(kTakenStep * static_cast<std::int64_t>(step.bytes)));
          break;
      }
      EXPECT_EQ(moving, step.moving) << c.name << ": " << step.name;
      EXPECT_EQ(told, step.told) << c.name << ": " << step.name;
      EXPECT_EQ(granted, step.granted) << c.name << ": " << step.name;
    }
  }
}

// The two parts of a share: a piece passes from the reader's part to the
// writer's, never growing the whole; each part keeps less on its own, and a
// hold asks the reader's part beside what the writer holds.
TEST(MemoryBudget, TheReadersAndTheWritersPartsMakeTheShare) {
  auto budget = std::make_shared<MemoryBudget>(kLimit);
  auto share = request_share(budget, "A");
  ASSERT_TRUE(share->hold(2000));
  share->hand_to_writer(1500);
  EXPECT_EQ(share->reading(), 500u);
  EXPECT_EQ(share->writing(), 1500u);
  share->hand_to_writer(900);  // no more than the reader holds
  EXPECT_EQ(share->reading(), 0u);
  EXPECT_EQ(share->writing(), 2000u);
  EXPECT_EQ(budget->taken(), 2000u);
  // The next read beside the pieces being written: both count.
  ASSERT_TRUE(share->hold(1000));
  EXPECT_EQ(share->held(), 3000u);
  share->keep_writing(500);
  share->keep(200);
  EXPECT_EQ(share->held(), 700u);
  EXPECT_EQ(budget->taken(), 700u);
  // Past the client's part (3,200) beside another of its shares, with the
  // writer's part counted.
  auto other = request_share(budget, "A");
  ASSERT_TRUE(other->hold(1000));
  EXPECT_FALSE(share->hold(1800));
  EXPECT_TRUE(share->hold(1700));
}

TEST(MemoryBudget, TheLimitsFollowFromTheWholeBudget) {
  const MemoryBudget budget(kLimit);
  EXPECT_EQ(budget.small_share(), 100u);
  EXPECT_EQ(budget.reserve(), 800u);
  EXPECT_EQ(budget.client_part(), 3200u);
}

// Each case is a sequence of steps: a share asks (and waits when refused),
// a share is given back, or a share keeps less; after each step, the names
// granted by it (at once or by the waits it let through).
TEST(MemoryBudget, GrantOrderAndFairness) {
  struct Step {
    enum Kind { kAsk, kGiveBack, kKeep } kind;
    const char* name;
    std::size_t bytes = 0;
    const char* principal = "";
    std::vector<std::string> granted = {};
  };
  using enum Step::Kind;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a small share passes a waiting large one, within the reserve",
       {{kAsk, "a", 1600, "", {"a"}},
        {kAsk, "b", 1600, "", {"b"}},
        {kAsk, "c", 1600, "", {"c"}},
        {kAsk, "d", 1600},  // the large shares' part is full
        {kAsk, "s1", 100, "", {"s1"}},
        {kAsk, "s2", 700, "", {}},  // larger than a small share: large, behind d
        {kAsk, "s3", 100, "", {"s3"}},
        {kAsk, "s4", 600, "", {}},
        {kGiveBack, "a", 0, "", {"d", "s2"}},
        {kGiveBack, "b", 0, "", {"s4"}}}},
      {"small shares fill the reserve and then wait in order",
       {{kAsk, "a", 1600, "", {"a"}},
        {kAsk, "b", 1600, "", {"b"}},
        {kAsk, "c", 1600, "", {"c"}},
        {kAsk, "d", 1600},
        {kAsk, "s1", 100, "", {"s1"}},
        {kAsk, "s2", 100, "", {"s2"}},
        {kAsk, "s3", 100, "", {"s3"}},
        {kAsk, "s4", 100, "", {"s4"}},
        {kAsk, "s5", 100, "", {"s5"}},
        {kAsk, "s6", 100, "", {"s6"}},
        {kAsk, "s7", 100, "", {"s7"}},
        {kAsk, "s8", 100, "", {"s8"}},
        {kAsk, "s9", 100},  // the reserve is full and a large share waits
        {kAsk, "s10", 50},  // behind s9
        {kGiveBack, "s1", 0, "", {"s9"}},
        {kGiveBack, "a", 0, "", {"d", "s10"}}}},
      {"with no large share waiting, small ones take any room; one that waits stops them at the reserve",
       {{kAsk, "a", 1600, "", {"a"}},
        {kAsk, "b", 1600, "", {"b"}},
        {kAsk, "c", 1600, "", {"c"}},
        {kAsk, "e", 600, "", {"e"}},
        {kAsk, "s1", 100, "", {"s1"}},
        {kAsk, "s2", 100, "", {"s2"}},
        {kAsk, "s3", 100, "", {"s3"}},
        {kAsk, "s4", 100, "", {"s4"}},
        {kAsk, "s5", 100, "", {"s5"}},
        {kAsk, "s6", 100, "", {"s6"}},
        {kAsk, "s7", 100, "", {"s7"}},
        {kAsk, "s8", 100, "", {"s8"}},
        {kAsk, "s9", 100, "", {"s9"}},  // past the reserve: free room
        {kAsk, "s10", 100, "", {"s10"}},
        {kAsk, "d", 200},  // the small shares took its room
        {kAsk, "s11", 100},  // past the reserve while d waits
        {kGiveBack, "s10", 0, "", {}},
        {kGiveBack, "s9", 0, "", {"d"}},
        {kGiveBack, "s8", 0, "", {"s11"}}}},
      {"a large share never passes an earlier large one",
       {{kAsk, "a", 1600, "", {"a"}},
        {kAsk, "b", 1600, "", {"b"}},
        {kAsk, "c", 1600, "", {"c"}},
        {kAsk, "d", 1600},
        {kAsk, "e", 200},  // fits, but d waits before it
        {kGiveBack, "a", 0, "", {"d", "e"}}}},
      {"a share larger than the large part runs beside the reserve only",
       {{kAsk, "s1", 100, "", {"s1"}},
        {kAsk, "a", 300, "", {"a"}},
        {kAsk, "huge", 9000},
        {kAsk, "s2", 100, "", {"s2"}},
        {kGiveBack, "a", 0, "", {"huge"}},
        {kAsk, "s3", 100, "", {"s3"}},  // the reserve is still theirs
        {kAsk, "b", 200},
        {kGiveBack, "huge", 0, "", {"b"}}}},
      {"a principal past its part waits behind its own, not in front of others",
       {{kAsk, "p1", 2000, "p", {"p1"}},
        {kAsk, "p2", 1300, "p"},  // p's part: 2000 + 1300
        {kAsk, "q1", 200, "q", {"q1"}},
        {kAsk, "p3", 150, "p"},  // within p's part, but behind p2
        {kAsk, "p4", 50, "p", {"p4"}},  // small: the reserve has room
        {kAsk, "q2", 3100, "q", {}},  // q's part: 200 + 3100
        {kAsk, "r1", 200, "r", {"r1"}},  // q2 waits for q's own share only
        {kGiveBack, "q1", 0, "", {"q2"}},
        {kGiveBack, "p1", 0, "", {"p2", "p3"}}}},
      {"a small read passes its own client's part through the reserve",
       {{kAsk, "p1", 3200, "p", {"p1"}},
        {kAsk, "p2", 80, "p", {"p2"}},
        {kAsk, "p3", 500, "p"},
        {kGiveBack, "p1", 0, "", {"p3"}}}},
      {"a client's small reads pass its own large one waiting for room",
       {{kAsk, "a", 2800, "a", {"a"}},
        {kAsk, "c", 2800, "c", {"c"}},  // the large shares' part is full
        {kAsk, "b1", 1000, "b"},
        {kAsk, "b2", 100, "b", {"b2"}},
        {kAsk, "b3", 500, "b"},  // large: behind b1, as any client's
        {kAsk, "b4", 60, "b", {"b4"}},
        {kGiveBack, "a", 0, "", {"b1", "b3"}}}},
      {"one read of a principal larger than its part runs when it holds nothing else",
       {{kAsk, "p1", 3300, "p", {"p1"}}, {kAsk, "p2", 600, "p"}, {kGiveBack, "p1", 0, "", {"p2"}}}},
      {"a share that keeps less gives room back",
       {{kAsk, "a", 5000, "", {"a"}},
        {kAsk, "b", 1000},
        {kKeep, "a", 4700, "", {}},
        {kKeep, "a", 4000, "", {"b"}}}},
      {"a share larger than the whole runs once no large one is held",
       {{kAsk, "a", 1000, "", {"a"}},
        {kAsk, "whole", 7000},
        {kGiveBack, "a", 0, "", {"whole"}},
        {kAsk, "b", 1000},
        {kGiveBack, "whole", 0, "", {"b"}}}},
      {"within a turn, room goes to the client that holds least, then to the wait that began first",
       {{kAsk, "a1", 3000, "a", {"a1"}},
        {kAsk, "b1", 2000, "b", {"b1"}},
        {kAsk, "a2", 1500, "a"},  // the large shares' part holds 5,000
        {kAsk, "b2", 1500, "b"},
        {kAsk, "c1", 1500, "c"},  // all three of the same turn
        // b and c hold nothing: b2, which began first, before c1; then no
        // room (a holds 3,000).
        {kGiveBack, "b1", 0, "", {"b2"}},
        // a and c hold nothing: a2, which began first, then c1.
        {kGiveBack, "a1", 0, "", {"a2", "c1"}}}},
      {"a wait goes in its turn before a later turn's, whatever its client holds",
       {{kAsk, "x", 3000, "x", {"x"}},
        {kAsk, "a1", 500, "a", {"a1"}},
        {kAsk, "a2", 2200, "a"},  // no room in the large shares' part
        {kAsk, "s", 50, "s", {"s"}},  // a grant: the next wait takes a later turn
        {kAsk, "b1", 2200, "b"},  // b holds nothing, a holds 500: a2 first all the same
        {kGiveBack, "x", 0, "", {"a2", "b1"}}}},
      {"a client's waits take a turn each: another client's wait goes before its second",
       {{kAsk, "a1", 6000, "a", {"a1"}},  // more than the large part: alone
        {kAsk, "a2", 6000, "a"},
        {kAsk, "a3", 6000, "a"},
        {kAsk, "b1", 6000, "b"},  // of a2's turn, before a3's
        {kGiveBack, "a1", 0, "", {"a2"}},
        {kGiveBack, "a2", 0, "", {"b1"}},
        {kGiveBack, "b1", 0, "", {"a3"}}}},
      {"a hold is weighed as a wait queued now: a client that holds nothing goes first",
       {{kAsk, "a1", 2000, "a", {"a1"}},
        {kAsk, "z", 3000, "", {"z"}},
        {kAsk, "a2", 1000, "a"},  // no room in the large shares' part
        {kAsk, "b1", 500, "b", {"b1"}},  // the room there is, before a2
        {kGiveBack, "z", 0, "", {"a2"}}}},
      {"nothing asked is granted at once",
       {{kAsk, "a", 1600, "", {"a"}}, {kAsk, "b", 5000}, {kAsk, "nothing", 0, "", {"nothing"}}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    int index = 0;
    for (const Step& step : c.steps) {
      f.granted.clear();
      switch (step.kind) {
        case kAsk:
          f.ask(step.name, step.bytes, step.principal);
          break;
        case kGiveBack:
          f.give_back(step.name);
          break;
        case kKeep:
          f.shares.at(step.name)->keep(step.bytes);
          break;
      }
      EXPECT_EQ(f.granted, step.granted) << c.name << ", step " << index << " (" << step.name << ")";
      ++index;
    }
    f.shares.clear();
    EXPECT_EQ(f.budget->taken(), 0u) << c.name;
    EXPECT_EQ(f.budget->waits(), 0u) << c.name;
  }
}

// A wait keeps its place in line: each case is an arrival sequence around
// one watched wait (a stream's wait for its next piece), and how many grants
// to others may come between the start of that wait and its grant. The
// pieces are 4,000 bytes: one at a time fits in the large shares' part.
constexpr std::size_t kPiece = 4000;

struct Line : Fixture {
  std::string watched;
  std::size_t since = 0;  // the grants before the watched wait began
  std::string holder;  // the share that holds a piece now

  // The stream "s" of client "s" is granted a piece; the clients `before`
  // wait for one each; the stream keeps `kept` of its piece (the first of
  // `before` gets the room), asks for its next piece `refused` times in
  // vain, then waits for it.
  void stream_waits(std::size_t kept, const std::vector<std::string>& before, int refused = 1) {
    ask("s", kPiece, "s");
    for (const std::string& client : before) ask(client, kPiece, client);
    shares.at("s")->keep(kept);
    holder = granted.back();
    EXPECT_EQ(holder, before.front());
    for (int i = 0; i < refused; ++i) EXPECT_FALSE(shares.at("s")->hold(kPiece));
    watched = "s";
    since = granted.size();
    wait("s");
  }
  // `count` shares "<prefix><i>" of client `client(i)` in turn: each asks
  // for a piece (and waits: the budget is full), then the one that holds a
  // piece gives it back, and the wait first in order gets it.
  void in_turn(int count, const std::string& prefix, const std::function<std::string(int)>& client) {
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + std::to_string(i);
      ask(name, kPiece, client(i));
      give_back(holder);
      holder = granted.back();
    }
  }
  // The grants to others while the watched share waited; none while it
  // waits still.
  std::optional<std::size_t> passed() const {
    const auto found = std::find(granted.begin() + static_cast<std::ptrdiff_t>(since), granted.end(), watched);
    if (found == granted.end()) return std::nullopt;
    return static_cast<std::size_t>(found - granted.begin()) - since;
  }
};

TEST(MemoryBudget, AWaitKeepsItsPlaceInLine) {
  const auto each_new = [](int i) { return "new" + std::to_string(i); };
  const struct {
    const char* name;
    std::function<void(Line&)> arrive;
    std::size_t passed_at_most;
  } cases[] = {
      {"a stream waiting for its next piece, then 1,000 new clients in turn",
       [&](Line& l) {
         l.stream_waits(500, {"x"});
         l.in_turn(1000, "f", each_new);
       },
       0},
      {"names reused after an idle gap: three clients' names, in turn",
       [&](Line& l) {
         l.stream_waits(500, {"x"});
         l.in_turn(1000, "f", [](int i) { return "c" + std::to_string(i % 3); });
       },
       0},
      {"a stream that drops to nothing before it waits",
       [&](Line& l) {
         l.stream_waits(0, {"x"});
         l.in_turn(1000, "f", each_new);
       },
       0},
      {"a stream's holds refused before it waits cost it no turn",
       [&](Line& l) {
         l.stream_waits(500, {"x"}, 100);
         l.in_turn(1000, "f", each_new);
       },
       0},
      {"the waits in line before it go first, one a client, then those after it wait behind it",
       [&](Line& l) {
         l.stream_waits(500, {"x", "a", "b"});
         l.in_turn(1000, "f", each_new);
       },
       2},
      {"one client's flood of waits passes another client's wait once",
       [&](Line& l) {
         l.ask("f0", kPiece, "f");
         l.holder = "f0";
         for (int i = 1; i <= 40; ++i) l.ask("f" + std::to_string(i), kPiece, "f");
         l.watched = "o";
         l.since = l.granted.size();
         l.ask("o", kPiece, "o");
         // The flood goes on: a wait more each time a piece comes back.
         l.in_turn(1000, "g", [](int) { return std::string("f"); });
       },
       1},
  };
  for (const auto& c : cases) {
    Line line;
    c.arrive(line);
    const std::optional<std::size_t> passed = line.passed();
    if (passed.has_value()) {
      EXPECT_LE(*passed, c.passed_at_most) << c.name;
    } else {
      ADD_FAILURE() << c.name << ": still waits after " << line.granted.size() - line.since << " grants to others";
    }
    line.shares.clear();
    EXPECT_EQ(line.budget->taken(), 0u) << c.name;
    EXPECT_EQ(line.budget->waits(), 0u) << c.name;
  }
}

// A large read whose share has shrunk to the little its client has yet to
// take is a large read still: stalled streams never fill the reserve, and a
// small read is let in beside them while a large one waits.
TEST(MemoryBudget, ALargeShareThatShrankStaysOutOfTheReserve) {
  Fixture f;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "stalled" + std::to_string(i);
    f.ask(name, 600);
    f.shares.at(name)->keep(90);  // 810 in all, more than the reserve
  }
  f.ask("large", 5600);  // waits: the large shares' part holds 810
  f.ask("small", 100);
  EXPECT_EQ(f.granted.back(), "small");
  EXPECT_EQ(f.shares.at("large")->held(), 0u);
  // Grown again, such a share asks as a large one: behind the one waiting.
  EXPECT_FALSE(f.shares.at("stalled0")->hold(95));
  f.shares.clear();
  EXPECT_EQ(f.budget->taken(), 0u);
}

// The sums: what is held, given back as a share keeps less, waits holding
// nothing and goes; a share holds at least what it asked for.
TEST(MemoryBudget, AShareHoldsWhatItAskedAndWaitsHoldingNothing) {
  Fixture f;
  f.ask("a", 1600);
  f.ask("b", 1600);
  f.ask("c", 1600);
  f.ask("d", 1600);
  EXPECT_EQ(f.budget->taken(), 4800u);
  EXPECT_EQ(f.shares["d"]->held(), 0u);
  EXPECT_EQ(f.shares["d"]->wanted(), 1600u);
  auto& a = *f.shares["a"];
  EXPECT_TRUE(a.hold(1000));  // holds at least that already
  EXPECT_EQ(a.held(), 1600u);
  a.keep(600);
  EXPECT_EQ(f.granted, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(f.budget->taken(), 5400u);
  // Grown again past the large shares' part: refused; waiting, it holds
  // nothing.
  EXPECT_FALSE(a.hold(1000));
  EXPECT_EQ(a.wanted(), 1000u);
  EXPECT_EQ(a.held(), 600u);
  f.wait("a");
  EXPECT_EQ(a.held(), 0u);
  EXPECT_EQ(f.budget->taken(), 4800u);
  f.give_back("b");
  EXPECT_EQ(a.held(), 1000u);
  EXPECT_EQ(a.wanted(), 0u);
  EXPECT_EQ(f.budget->taken(), 4200u);
}

// A gathering share (a caller gathering a body whole) is refused at once
// and wants nothing; it is the request's own share, so what it holds stays
// held until the request lets it go.
TEST(MemoryBudget, AGatheringShareIsRefusedAtOnceAndIsTheRequestsOwn) {
  Fixture f;
  f.ask("a", 1600);
  f.ask("b", 1600);
  f.ask("c", 1600);
  f.ask("waiting", 1600);
  auto request = request_share(f.budget);
  auto gathering = request->gathering();
  EXPECT_EQ(gathering, request);
  EXPECT_FALSE(gathering->may_wait());
  EXPECT_FALSE(gathering->hold(500));  // behind the waiting one
  EXPECT_EQ(gathering->wanted(), 0u);
  EXPECT_TRUE(gathering->hold(50));  // small: the reserve
  f.give_back("a");
  EXPECT_EQ(f.granted, (std::vector<std::string>{"a", "b", "c", "waiting"}));
  EXPECT_EQ(f.budget->taken(), 4850u);
}

// A wait ended by its time limit is never granted and lets those behind it
// go; a share that goes while it waits leaves the queue; the server's end
// drops every wait.
TEST(MemoryBudget, CancelledAndAbandonedWaits) {
  Fixture f;
  f.ask("held", 5000);
  f.ask("large", 1000);
  f.ask("behind", 500);
  EXPECT_EQ(f.granted, std::vector<std::string>{"held"});
  EXPECT_TRUE(f.budget->cancel(*f.shares["large"]));
  EXPECT_EQ(f.granted, (std::vector<std::string>{"held", "behind"}));
  EXPECT_EQ(f.shares["large"]->wanted(), 0u);
  EXPECT_FALSE(f.budget->cancel(*f.shares["large"]));  // no longer waiting
  EXPECT_FALSE(f.budget->cancel(*f.shares["behind"]));  // granted

  f.ask("gone", 1000);
  f.give_back("gone");
  EXPECT_EQ(f.budget->waits(), 0u);
  f.ask("dropped", 1000);
  f.budget->cancel_all();
  f.give_back("held");
  EXPECT_EQ(f.granted, (std::vector<std::string>{"held", "behind"}));
  EXPECT_EQ(f.budget->taken(), 500u);
}

// A share let go while its owner takes the releases (the server's wake
// thread) is released there, not where it went: its last holder (a
// destructor) runs no other share's callback, so that one that throws ends
// no process; it comes out where the owner releases, and the shares let
// go after it are released by the next call. Without an owner, what is
// left goes at once, and each later share as it is let go.
TEST(MemoryBudget, ASharesLetGoAreReleasedWhereTheOwnerSays) {
  auto budget = std::make_shared<MemoryBudget>(kLimit);
  int wakes = 0;
  budget->release_elsewhere([&wakes]() noexcept { ++wakes; });
  auto first = request_share(budget, "A");
  auto second = request_share(budget, "B");
  auto waiting = request_share(budget, "C");
  ASSERT_TRUE(first->hold(2500));
  ASSERT_TRUE(second->hold(2500));
  ASSERT_FALSE(waiting->hold(2500));
  budget->wait(*waiting, [] { throw std::runtime_error("the granted callback failed"); });
  first.reset();
  second.reset();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(budget->taken(), 5000u) << "nothing released where the shares went";
  EXPECT_THROW(budget->release_let_go(), std::runtime_error);
  EXPECT_EQ(budget->taken(), 5000u) << "the first released, the wait granted; the second still held";
  EXPECT_EQ(budget->waits(), 0u);
  budget->release_let_go();
  EXPECT_EQ(budget->taken(), 2500u);
  auto later = request_share(budget, "D");
  ASSERT_TRUE(later->hold(1000));
  waiting.reset();
  EXPECT_EQ(budget->taken(), 3500u);
  budget->release_elsewhere(nullptr);
  EXPECT_EQ(budget->taken(), 1000u);
  later.reset();
  EXPECT_EQ(budget->taken(), 0u);
  EXPECT_EQ(wakes, 3);
}

// A share let go with nothing to release goes where it is let go: its
// owner is woken only for one that holds or moves something, or while a
// share waits (a release grants the waits that may go by then).
TEST(MemoryBudget, ASharesLetGoWithNothingToReleaseGoesAtOnce) {
  enum class Way : std::uint8_t { kNeverHeld, kGaveBack, kWritten, kHolds, kWriting, kWaits, kMoving, kAnotherWaits };
  const struct {
    const char* name;
    Way way;
    bool wakes;
  } cases[] = {
      {"never held", Way::kNeverHeld, false},
      {"held, gave it all back", Way::kGaveBack, false},
      {"its answer written", Way::kWritten, false},
      {"holds", Way::kHolds, true},
      {"its answer being written", Way::kWriting, true},
      {"waits", Way::kWaits, true},
      {"asked to move, not yet moved", Way::kMoving, true},
      {"holds nothing, another waits", Way::kAnotherWaits, true},
  };
  for (const auto& c : cases) {
    auto budget = std::make_shared<MemoryBudget>(kLimit);
    int wakes = 0;
    budget->release_elsewhere([&wakes]() noexcept { ++wakes; });
    auto other = request_share(budget, "A");
    auto third = request_share(budget, "C");
    auto share = request_share(budget, "B");
    switch (c.way) {
      case Way::kNeverHeld:
        break;
      case Way::kGaveBack:
        ASSERT_TRUE(share->hold(1000));
        share->keep(0);
        break;
      case Way::kWritten:
      case Way::kWriting:
        ASSERT_TRUE(share->hold(1000));
        share->hand_to_writer(1000);
        share->keep_writing(c.way == Way::kWritten ? 0 : 500);
        break;
      case Way::kHolds:
        ASSERT_TRUE(share->hold(1000));
        break;
      case Way::kWaits:
        ASSERT_TRUE(other->hold(kLimit));
        ASSERT_FALSE(share->hold(1000));
        budget->wait(*share, [] {});
        break;
      case Way::kMoving:
        // Asked to move for another's wait, it has not moved yet.
        ASSERT_TRUE(share->hold(3000));
        share->set_mover([] {});
        share->set_movable(false, true);
        ASSERT_FALSE(other->hold(4000));
        budget->wait(*other, [] {});
        ASSERT_EQ(budget->moving(), 3000u) << c.name;
        break;
      case Way::kAnotherWaits:
        ASSERT_TRUE(other->hold(kLimit));
        ASSERT_FALSE(third->hold(1000));
        budget->wait(*third, [] {});
        break;
    }
    const std::size_t taken = budget->taken();
    share.reset();
    EXPECT_EQ(wakes, c.wakes ? 1 : 0) << c.name;
    EXPECT_EQ(budget->taken(), taken) << c.name << ": what it held goes back only where its owner says";
    budget->release_let_go();
    EXPECT_EQ(budget->taken(), other->held()) << c.name;
    EXPECT_EQ(budget->moving(), 0u) << c.name;
    EXPECT_EQ(budget->waits(), c.way == Way::kAnotherWaits ? 1u : 0u) << c.name;
    budget->release_elsewhere(nullptr);  // the others go at once
  }
}

}  // namespace memory_budget_test
}  // namespace marnivole
