#include "api/server/disk_work_queue.h"

#include <algorithm>

namespace marnivole {

DiskWorkQueue::DiskWorkQueue(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  later_most_ = std::max<std::size_t>(threads - 1, 1);
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    join();
    throw;
  }
}

DiskWorkQueue::~DiskWorkQueue() { join(); }

void DiskWorkQueue::post(DiskWork kind, std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (joining_) return;  // `job` goes unrun, here, once the lock is let go
    (kind == DiskWork::kFirst ? first_ : later_).push_back(std::move(job));
  }
  wake_.notify_one();
}

void DiskWorkQueue::join() {
  std::lock_guard joining(join_mutex_);
  {
    std::lock_guard lock(mutex_);
    joining_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

// Each thread: the first kind's next job, else the later kind's while it
// may take one more thread; once joining and none is left, the end.
void DiskWorkQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::move_only_function<void()> job;
    bool later = false;
    if (!first_.empty()) {
      job = std::move(first_.front());
      first_.pop_front();
    } else if (!later_.empty() && later_running_ < later_most_) {
      job = std::move(later_.front());
      later_.pop_front();
      later = true;
      ++later_running_;
    } else if (joining_ && first_.empty() && later_.empty()) {
      return;
    } else {
      wake_.wait(lock);
      continue;
    }
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the next is taken
    lock.lock();
    if (later) {
      --later_running_;
      // A later job may wait for this thread's place among them.
      if (!later_.empty()) wake_.notify_one();
    }
  }
}

}  // namespace marnivole
