#include "api/server/stop_signal_latch.h"

#include <signal.h>

#include <atomic>

namespace marnivole {

namespace {

// Set by the handler; read by every latch (see the header for why it is a
// static). Lock-free, so storing it is safe in a signal handler.
std::atomic<bool> stop_signal_recorded{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Whether a latch has the handler installed.
std::atomic<bool> stop_signal_latch_installed{false};

void record_stop_signal(int) { stop_signal_recorded.store(true); }

}  // namespace

StopSignalLatch::StopSignalLatch() {
  if (stop_signal_latch_installed.exchange(true)) return;  // joins the one installed
  saved_.emplace();
  stop_signal_recorded.store(false);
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

}  // namespace marnivole
