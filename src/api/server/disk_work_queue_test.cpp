#include "api/server/disk_work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "api/server/fault_guarded_executor.h"

namespace marnivole {
namespace disk_work_queue_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bounds a wait that a sound queue ends at once, so that a fault fails the
// test rather than hanging it.
constexpr auto kLongest = 30s;

// What ran, in order.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Jobs of the first kind go before those of the later kind waiting with
// them, whenever they were posted; each kind in the order posted.
TEST(DiskWorkQueue, TheFirstKindGoesFirstEachInOrder) {
  DiskWorkQueue queue(1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> holding;
  queue.post(DiskWork::kFirst, [&holding, gate] {
    holding.set_value();
    gate.wait();
  });
  holding.get_future().wait();
  Log log;
  queue.post(DiskWork::kLater, [&log] { log.add("move 1"); });
  queue.post(DiskWork::kFirst, [&log] { log.add("slice 1"); });
  queue.post(DiskWork::kLater, [&log] { log.add("move 2"); });
  asio::post(queue.executor(DiskWork::kFirst), [&log] { log.add("slice 2"); });
  asio::post(queue.executor(DiskWork::kLater), [&log] { log.add("move 3"); });
  queue.post(DiskWork::kFirst, [&log] { log.add("punch"); });
  open.set_value();
  queue.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"slice 1", "slice 2", "punch", "move 1", "move 2", "move 3"}));
}

// However many moves wait, they never hold every thread: a slice read
// posted after them runs while they are under way.
TEST(DiskWorkQueue, MovesLeaveAThreadForTheFirstKind) {
  DiskWorkQueue queue(2);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> first_move;
  std::atomic<int> moves_begun{0};
  queue.post(DiskWork::kLater, [&, gate] {
    moves_begun.fetch_add(1);
    first_move.set_value();
    gate.wait();
  });
  first_move.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    queue.post(DiskWork::kLater, [&moves_begun, gate] {
      moves_begun.fetch_add(1);
      gate.wait();
    });
  }
  std::promise<void> read;
  queue.post(DiskWork::kFirst, [&read] { read.set_value(); });
  EXPECT_EQ(read.get_future().wait_for(kLongest), std::future_status::ready);
  EXPECT_EQ(moves_begun.load(), 1);
  open.set_value();
  queue.join();
  EXPECT_EQ(moves_begun.load(), 4);
}

// A job posted through a guarded executor that throws reaches its sink,
// and the queue goes on with the rest.
TEST(DiskWorkQueue, AGuardedJobThatThrowsReachesItsSink) {
  class CountingSink final : public FaultSink {
   public:
    void fault() noexcept override { faults.fetch_add(1); }
    std::atomic<int> faults{0};
  };
  auto sink = std::make_shared<CountingSink>();
  std::atomic<int> ran{0};
  {
    DiskWorkQueue queue(2);
    for (const DiskWork kind : {DiskWork::kFirst, DiskWork::kLater}) {
      const FaultGuardedExecutor guarded(queue.executor(kind), sink);
      asio::post(guarded, [] { throw std::runtime_error("disk"); });
      asio::post(guarded, [&ran] { ran.fetch_add(1); });
    }
  }
  EXPECT_EQ(sink->faults.load(), 2);
  EXPECT_EQ(ran.load(), 2);
}

// `join` (and the destructor) runs every job posted before it; a job
// posted after it is destroyed unrun, with what it holds.
TEST(DiskWorkQueue, JoinRunsWhatWasPostedAndDropsWhatComesAfter) {
  std::atomic<int> ran{0};
  {
    DiskWorkQueue queue(2);
    for (int i = 0; i < 50; ++i) queue.post(i % 2 == 0 ? DiskWork::kFirst : DiskWork::kLater, [&ran] { ran++; });
    queue.join();
    EXPECT_EQ(ran.load(), 50);
    auto held = std::make_shared<int>(0);
    queue.post(DiskWork::kFirst, [&ran, held] { ran++; });
    EXPECT_EQ(held.use_count(), 1);
  }
  EXPECT_EQ(ran.load(), 50);
  {
    DiskWorkQueue queue(1);
    for (int i = 0; i < 10; ++i) queue.post(DiskWork::kLater, [&ran] { ran++; });
  }
  EXPECT_EQ(ran.load(), 60);
}

}  // namespace disk_work_queue_test
}  // namespace marnivole
