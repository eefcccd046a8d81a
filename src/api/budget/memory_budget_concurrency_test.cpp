// The memory budget shared by many threads, as the server's readers and
// connections share it: shares of every class (small, large, oversized, of a
// few principals) hold, shrink, grow again and wait; every wait is granted,
// nothing taken passes the limit (but beside a share larger than the large
// shares' part, which holds at most it and the reserve), and all is given
// back: at once where each share is let go, or, as the server has it, on a
// wake thread of the owner's.
#include "api/budget/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/server/wake_thread.h"

namespace marnivole {
namespace memory_budget_concurrency_test {

void hold_shrink_grow_wait_and_give_back(bool owner_releases) {
  constexpr std::size_t kLimit = 6400;
  constexpr std::size_t kOversized = 7000;  // larger than the whole
  auto budget = std::make_shared<MemoryBudget>(kLimit);
  std::optional<WakeThread> owner;
  if (owner_releases) {
    owner.emplace([&budget] { budget->release_let_go(); },
                  [](std::exception_ptr) { ADD_FAILURE() << "a release failed"; });
    budget->release_elsewhere([&owner]() noexcept { owner->wake(); });
  }
  const std::size_t bound = std::max(kLimit, kOversized + budget->reserve());
  std::atomic<std::size_t> over_bound{0};
  std::atomic<int> granted{0};
  auto hold_or_wait = [&](MemoryShare& share, std::size_t bytes) {
    if (share.hold(bytes)) return;
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    budget->wait(share, [&] {
      std::lock_guard lock(mutex);
      done = true;
      ready.notify_one();
    });
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return done; });
  };
  auto worker = [&](int id) {
    for (int round = 0; round < 150; ++round) {
      const int kind = (round + id) % 19;
      const std::size_t bytes = kind == 0   ? kOversized
                                : kind < 8  ? static_cast<std::size_t>(10 + (round * 13 + id) % 90)
                                            : static_cast<std::size_t>(150 + (round * 37 + id) % 1800);
      auto share = request_share(budget);
      if (id % 3 == 0) share->set_client("p" + std::to_string(id % 2));
      hold_or_wait(*share, bytes);
      granted.fetch_add(1);
      if (budget->taken() > bound) over_bound.fetch_add(1);
      // A stream: what it made leaves, then it reads again.
      share->keep(bytes / 4);
      std::this_thread::yield();
      hold_or_wait(*share, bytes);
      if (budget->taken() > bound) over_bound.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < 8; ++id) threads.emplace_back(worker, id);
  for (std::thread& thread : threads) thread.join();
  if (owner_releases) {
    budget->release_elsewhere(nullptr);
    owner.reset();
  }
  EXPECT_EQ(granted.load(), 8 * 150) << owner_releases;
  EXPECT_EQ(over_bound.load(), 0u) << owner_releases;
  EXPECT_EQ(budget->taken(), 0u) << owner_releases;
  EXPECT_EQ(budget->waits(), 0u) << owner_releases;
}

TEST(MemoryBudgetConcurrency, ManyThreadsHoldShrinkGrowWaitAndGiveBack) {
  for (const bool owner_releases : {false, true}) hold_shrink_grow_wait_and_give_back(owner_releases);
}

}  // namespace memory_budget_concurrency_test
}  // namespace marnivole
