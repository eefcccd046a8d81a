// A thread that runs one task whenever it is woken, for work that comes
// where nothing may fail.
//
// A share of the memory budget goes back, and a place of the connection
// registry frees, wherever the last holder lets it go: inside a destructor,
// under another lock. What follows (waits granted and their callbacks run,
// the accepting loop resumed) allocates and runs others' code, and may
// throw there, ending the process. So those hand it here: `wake` allocates
// nothing and never throws (a flag and a condition variable), and the task
// runs on this thread, where what it throws goes to `fault`: the server
// fails, visibly, rather than ending the process.
//
// Wakes that come before the task runs run it once; one that comes while it
// runs runs it once more after. The destructor runs the task once more when
// woken since its last run, then joins.
//
// Thread-safety: `wake` from any thread; the destructor from none of the
// task's.
#ifndef MARNIVOLE_API_SERVER_WAKE_THREAD_H_
#define MARNIVOLE_API_SERVER_WAKE_THREAD_H_

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace marnivole {

class WakeThread {
 public:
  // Starts the thread; `fault` is handed what a run of `task` throws, on
  // this thread.
  WakeThread(std::function<void()> task, std::function<void(std::exception_ptr)> fault);
  ~WakeThread();
  WakeThread(const WakeThread&) = delete;
  WakeThread& operator=(const WakeThread&) = delete;

  void wake() noexcept;

 private:
  void run();

  std::function<void()> task_;
  std::function<void(std::exception_ptr)> fault_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;  // guarded by mutex_
  bool ending_ = false;   // guarded by mutex_
  std::thread thread_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_WAKE_THREAD_H_
