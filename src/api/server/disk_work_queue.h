// The disk work of the answer files (api/budget/answer_files.h) on threads
// of its own, of two kinds:
//
//   kFirst   what a client waits on, or what holds the files' room: a slice
//            of the files read back for a connection whose client's system
//            has room for it (16 to 64 KiB, answer_writer.h), a hole punched
//            for a stretch given back (AnswerFiles::punch_elsewhere)
//   kLater   a move of an answer's texts out of memory to the files
//            (answer_writer.h, MOVING): as long as its text is large, some
//            300 ms for 256 MiB
//
// The first kind goes first: a thread takes a job of the later kind only
// while none of the first waits, and jobs of the later kind hold at most
// all the threads but one at once (one, with a single thread), so that a
// slice read or a punch never waits for a move, only for the jobs of its
// own kind before it. Within a kind, jobs start in the order posted. Moves
// so go one at a time on two threads, which costs them little: they share
// one disk.
//
// `executor(kind)` posts there as an Asio executor (asio::post), also
// inside FaultGuardedExecutor (fault_guarded_executor.h), so that a
// connection's job that throws ends that connection; a job run unguarded
// must not throw (it would end the process, as on any thread).
//
// `join` runs every job posted before it, then ends the threads; a job
// posted once it began is destroyed unrun. The destructor joins.
//
// Thread-safety: every member may be called from any thread; `join` not
// from a job.
#ifndef MARNIVOLE_API_SERVER_DISK_WORK_QUEUE_H_
#define MARNIVOLE_API_SERVER_DISK_WORK_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution/blocking.hpp>

namespace marnivole {

enum class DiskWork : std::uint8_t { kFirst, kLater };

class DiskWorkQueue {
 public:
  // An Asio executor that posts jobs of one kind to the queue.
  class Executor {
   public:
    Executor(DiskWorkQueue& queue, DiskWork kind) noexcept : queue_(&queue), kind_(kind) {}

    template <class Function>
    void execute(Function&& function) const {
      queue_->post(kind_, std::move_only_function<void()>(std::forward<Function>(function)));
    }
    // Never runs a job on the caller's thread.
    Executor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }

    friend bool operator==(const Executor& a, const Executor& b) noexcept {
      return a.queue_ == b.queue_ && a.kind_ == b.kind_;
    }
    friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

   private:
    DiskWorkQueue* queue_;
    DiskWork kind_;
  };

  // Starts `threads` threads (at least one).
  explicit DiskWorkQueue(std::size_t threads);
  ~DiskWorkQueue();
  DiskWorkQueue(const DiskWorkQueue&) = delete;
  DiskWorkQueue& operator=(const DiskWorkQueue&) = delete;

  Executor executor(DiskWork kind) noexcept { return {*this, kind}; }
  void post(DiskWork kind, std::move_only_function<void()> job);
  void join();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> first_;
  std::deque<std::move_only_function<void()>> later_;
  std::size_t later_running_ = 0;
  std::size_t later_most_ = 1;
  bool joining_ = false;
  std::mutex join_mutex_;  // one join at a time
  std::vector<std::thread> threads_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_DISK_WORK_QUEUE_H_
