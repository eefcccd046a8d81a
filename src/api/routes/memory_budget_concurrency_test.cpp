// The memory budget shared by many threads, as the server's readers and
// connections share it: every wait is granted, nothing taken passes the
// limit (a share larger than it only alone), and all is given back.
#include "api/routes/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace marnivole {
namespace memory_budget_concurrency_test {

TEST(MemoryBudgetConcurrency, ManyThreadsHoldWaitAndGiveBack) {
  constexpr std::size_t kLimit = 1000;
  auto budget = std::make_shared<MemoryBudget>(kLimit);
  std::atomic<std::size_t> over_limit{0};
  std::atomic<int> granted{0};
  auto worker = [&](int id) {
    for (int round = 0; round < 200; ++round) {
      // Mostly shares that fit beside others, now and then one larger than
      // the whole budget.
      const std::size_t bytes = (round + id) % 17 == 0 ? 1500 : static_cast<std::size_t>(50 + (round * 37 + id) % 300);
      auto share = request_share(budget);
      if (!share->hold(bytes)) {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        budget->wait(*share, [&] {
          std::lock_guard lock(mutex);
          done = true;
          ready.notify_one();
        });
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return done; });
      }
      granted.fetch_add(1);
      const std::size_t taken = budget->taken();
      if (taken > kLimit && taken != share->held()) over_limit.fetch_add(1);
      std::this_thread::yield();
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < 8; ++id) threads.emplace_back(worker, id);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 8 * 200);
  EXPECT_EQ(over_limit.load(), 0u);
  EXPECT_EQ(budget->taken(), 0u);
  EXPECT_EQ(budget->waits(), 0u);
}

}  // namespace memory_budget_concurrency_test
}  // namespace marnivole
