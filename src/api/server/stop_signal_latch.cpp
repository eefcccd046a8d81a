#include "api/server/stop_signal_latch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace marnivole {

namespace {

// Set by the handler; read by every latch (see the header for why it is a
// static). Lock-free, so storing it is safe in a signal handler.
std::atomic<bool> stop_signal_recorded{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Whether a latch has the handler installed.
std::atomic<bool> stop_signal_latch_installed{false};

// The pipe that turns readable with the record. Made by the first outermost
// latch and never closed, so the handler never writes to a descriptor that
// another file has taken over. Both ends are non-blocking: a full pipe is
// readable already.
struct WakePipe {
  int read_fd = -1;
  int write_fd = -1;
};
WakePipe make_wake_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return {};
  return {ends[0], ends[1]};
}
// Made on the latch's thread before the handler that reads it is installed.
std::atomic<int> wake_write_fd{-1};
std::atomic<int> wake_read_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void record_stop_signal(int) {
  stop_signal_recorded.store(true);
  const int fd = wake_write_fd.load();
  if (fd < 0) return;
  const int saved_errno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
  errno = saved_errno;
}

// The pipe, made on first use and emptied of an earlier latch's record.
void ready_wake_pipe() {
  static const WakePipe pipe = [] {
    const WakePipe made = make_wake_pipe();
    wake_read_fd.store(made.read_fd);
    wake_write_fd.store(made.write_fd);
    return made;
  }();
  if (pipe.read_fd < 0) return;
  char drained[64];
  while (read(pipe.read_fd, drained, sizeof drained) > 0) {
  }
}

}  // namespace

StopSignalLatch::StopSignalLatch() {
  if (stop_signal_latch_installed.exchange(true)) return;  // joins the one installed
  saved_.emplace();
  stop_signal_recorded.store(false);
  ready_wake_pipe();
  struct sigaction record {};
  record.sa_handler = &record_stop_signal;
  record.sa_flags = SA_RESTART;
  sigemptyset(&record.sa_mask);
  sigaction(SIGINT, &record, nullptr);
  sigaction(SIGTERM, &record, nullptr);
}

StopSignalLatch::~StopSignalLatch() {
  if (!saved_) return;
  saved_.reset();  // the previous actions are back
  stop_signal_latch_installed.store(false);
}

bool StopSignalLatch::caught() const { return stop_signal_recorded.load(); }

int StopSignalLatch::wake_fd() const { return wake_read_fd.load(); }

}  // namespace marnivole
