// The wake thread: a task run once for the wakes that came before it runs,
// once more for those that came while it ran, its failures handed on, and
// a wake left at the end run before the thread ends.
#include "api/server/wake_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace marnivole {
namespace {

using namespace std::chrono_literals;

// A task that counts its runs, holds each run until let through while
// `holding`, and throws on the runs named.
struct Task {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  bool holding = false;
  bool running = false;
  std::vector<int> throws_on;
  std::vector<std::string> faults;

  void run() {
    std::unique_lock lock(mutex);
    const int run = ++runs;
    running = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !holding; });
    running = false;
    changed.notify_all();
    for (const int failing : throws_on) {
      if (failing == run) throw std::runtime_error("run " + std::to_string(run) + " failed");
    }
  }
  void fault(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& failure) {
      std::lock_guard lock(mutex);
      faults.emplace_back(failure.what());
    }
  }
  // Waits until `done` holds (false after 5 s).
  template <typename Done>
  bool await(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, done);
  }
  void let_through() {
    std::lock_guard lock(mutex);
    holding = false;
    changed.notify_all();
  }
};

TEST(WakeThread, RunsOnceForTheWakesBeforeAndOnceMoreForThoseWhileItRuns) {
  Task task;
  task.holding = true;
  task.throws_on = {1};
  {
    WakeThread thread([&] { task.run(); }, [&](std::exception_ptr error) { task.fault(error); });
    thread.wake();
    ASSERT_TRUE(task.await([&] { return task.running; }));
    // Three wakes while the first run is held: one run more, after it.
    thread.wake();
    thread.wake();
    thread.wake();
    task.let_through();
    ASSERT_TRUE(task.await([&] { return task.runs == 2 && !task.running; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(task.runs, 2);
    EXPECT_EQ(task.faults, std::vector<std::string>{"run 1 failed"}) << "the failure handed on, the thread goes on";
    // A wake at the end: run before the thread ends.
    thread.wake();
  }
  EXPECT_EQ(task.runs, 3);
}

}  // namespace
}  // namespace marnivole
