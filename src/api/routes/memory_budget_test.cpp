#include "api/routes/memory_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace marnivole {
namespace memory_budget_test {

// A budget of 100 bytes and its shares; `granted` records the waits granted
// in the order of their grants.
struct Fixture {
  std::shared_ptr<MemoryBudget> budget = std::make_shared<MemoryBudget>(100);
  std::vector<std::string> granted;

  std::shared_ptr<MemoryShare> share() { return request_share(budget); }
  // A share holding `bytes`, or one refused them and waiting, named `name`.
  std::shared_ptr<MemoryShare> holding(std::size_t bytes) {
    auto held = share();
    EXPECT_TRUE(held->hold(bytes));
    return held;
  }
  std::shared_ptr<MemoryShare> waiting(std::size_t bytes, std::string name) {
    auto waits = share();
    EXPECT_FALSE(waits->hold(bytes));
    wait(*waits, std::move(name));
    return waits;
  }
  void wait(MemoryShare& share, std::string name) {
    budget->wait(share, [this, name = std::move(name)] { granted.push_back(name); });
  }
};

TEST(MemoryBudget, AShareThatDoesNotFitWaitsAndIsLetThroughWhenRoomIsGivenBack) {
  Fixture f;
  auto first = f.holding(70);
  auto second = f.share();
  EXPECT_FALSE(second->hold(40));
  EXPECT_EQ(second->wanted(), 40u);
  EXPECT_EQ(second->held(), 0u);
  f.wait(*second, "second");
  EXPECT_TRUE(f.granted.empty());
  EXPECT_EQ(f.budget->waits(), 1u);
  first.reset();  // its answer written: the room goes back
  EXPECT_EQ(f.granted, std::vector<std::string>{"second"});
  EXPECT_EQ(second->held(), 40u);
  EXPECT_EQ(second->wanted(), 0u);
  EXPECT_EQ(f.budget->taken(), 40u);
  // Holding what it holds already asks for nothing.
  EXPECT_TRUE(second->hold(40));
  EXPECT_TRUE(second->hold(10));
  second.reset();
  EXPECT_EQ(f.budget->taken(), 0u);
}

// Each case: the shares held before, then the shares that ask in turn
// (each waiting when refused), then the ones given back one by one; what
// is granted, in order, after each step.
TEST(MemoryBudget, GrantsInOrderAndALargeShareRunsAlone) {
  struct Case {
    const char* name;
    std::vector<std::size_t> held;
    std::vector<std::size_t> asked;
    std::vector<std::string> granted_at_once;  // of `asked`, by index
    std::vector<std::string> granted_after_release;
  };
  const Case cases[] = {
      {"fits beside", {50}, {50}, {"0"}, {}},
      {"in order: a small one waits behind a large one", {60}, {50, 10}, {}, {"0", "1"}},
      {"larger than the whole, nothing held: at once", {}, {150}, {"0"}, {}},
      {"larger than the whole waits for everything else", {10, 20}, {150, 5}, {}, {"0"}},
      {"while one runs alone, nothing else", {500}, {1}, {}, {"0"}},
      {"exactly the whole", {}, {100}, {"0"}, {}},
      {"nothing asked", {100}, {0}, {"0"}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<std::shared_ptr<MemoryShare>> held;
    for (std::size_t bytes : c.held) {
      held.push_back(f.share());
      ASSERT_TRUE(held.back()->hold(bytes)) << c.name;
    }
    std::vector<std::shared_ptr<MemoryShare>> asked;
    for (std::size_t i = 0; i < c.asked.size(); ++i) {
      asked.push_back(f.share());
      if (asked.back()->hold(c.asked[i])) {
        f.granted.push_back(std::to_string(i));
      } else {
        f.wait(*asked.back(), std::to_string(i));
      }
    }
    EXPECT_EQ(f.granted, c.granted_at_once) << c.name;
    f.granted.clear();
    held.clear();
    EXPECT_EQ(f.granted, c.granted_after_release) << c.name;
    EXPECT_LE(f.budget->taken(), std::max<std::size_t>(f.budget->limit(), 150)) << c.name;
  }
}

// A share that does not wait (a caller gathering a body whole) is refused at
// once; one that would overtake a waiting one is refused too.
TEST(MemoryBudget, NoShareOvertakesAWaitingOne) {
  Fixture f;
  auto held = f.holding(90);
  auto waiting = f.waiting(50, "waiting");
  auto gathering = held->gathering();
  EXPECT_FALSE(gathering->may_wait());
  EXPECT_FALSE(gathering->hold(5));  // it fits, but one waits before it
  held.reset();
  EXPECT_EQ(f.granted, std::vector<std::string>{"waiting"});
  EXPECT_TRUE(gathering->hold(5));
  EXPECT_EQ(f.budget->taken(), 55u);
}

// A wait ended by its time limit is never granted and lets those behind it
// go; a share that goes while it waits leaves the queue; the server's end
// drops every wait.
TEST(MemoryBudget, CancelledAndAbandonedWaits) {
  Fixture f;
  auto held = f.holding(60);
  auto large = f.waiting(80, "large");
  auto small = f.waiting(30, "small");
  EXPECT_TRUE(f.granted.empty());  // behind the large one, though it fits
  EXPECT_TRUE(f.budget->cancel(*large));
  EXPECT_EQ(f.granted, std::vector<std::string>{"small"});
  EXPECT_EQ(large->wanted(), 0u);
  EXPECT_FALSE(f.budget->cancel(*large));  // no longer waiting
  EXPECT_FALSE(f.budget->cancel(*small));  // granted

  auto gone = f.waiting(50, "gone");
  gone.reset();
  EXPECT_EQ(f.budget->waits(), 0u);
  auto dropped = f.waiting(50, "dropped");
  f.budget->cancel_all();
  held.reset();
  EXPECT_EQ(f.granted, std::vector<std::string>{"small"});
  EXPECT_EQ(f.budget->taken(), 30u);
}

}  // namespace memory_budget_test
}  // namespace marnivole
