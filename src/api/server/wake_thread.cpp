/*
 * One pending flag under a mutex stands for any number of wakes, and a loop on the thread turns it
 * into runs of the task.
 */
#include "api/server/wake_thread.h"

#include <utility>

namespace marnivole {

// thread_ is declared last, so the mutex and flags exist before run() uses them.
WakeThread::WakeThread(std::function<void()> task, std::function<void(std::exception_ptr)> fault)
    : task_(std::move(task)), fault_(std::move(fault)), thread_([this] { run(); }) {}

WakeThread::~WakeThread() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  woken_.notify_one();
  thread_.join();
}

void WakeThread::wake() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(pending_, true)) return;
  }
  woken_.notify_one();
}

void WakeThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    woken_.wait(lock, [this] { return pending_ || ending_; });
    // Tests pending_, not ending_, so a last wake still runs.
    if (!pending_) return;
    // Cleared before the run, so a wake during it counts anew.
    pending_ = false;
    lock.unlock();
    try {
      task_();
    } catch (...) {
      fault_(std::current_exception());
    }
    lock.lock();
  }
}

}  // namespace marnivole
