// Saves the actions of SIGINT and SIGTERM when made and puts them back
// exactly (handler, flags and mask) when it goes. serve_http keeps one
// around its signal listener, which leaves the default actions behind, and
// the host (the Python interpreter) wants its own again; StopSignalLatch
// keeps one around its recording handler.
//
// Thread-safety: make and drop it on one thread, while no other thread
// changes the actions of SIGINT or SIGTERM.
#ifndef MARNIVOLE_API_SERVER_SIGNAL_ACTIONS_GUARD_H_
#define MARNIVOLE_API_SERVER_SIGNAL_ACTIONS_GUARD_H_

#include <signal.h>

namespace marnivole {

class SignalActionsGuard {
 public:
  SignalActionsGuard();
  ~SignalActionsGuard();
  SignalActionsGuard(const SignalActionsGuard&) = delete;
  SignalActionsGuard& operator=(const SignalActionsGuard&) = delete;

 private:
  struct sigaction int_action_ {};
  struct sigaction term_action_ {};
  bool saved_int_ = false;
  bool saved_term_ = false;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_SIGNAL_ACTIONS_GUARD_H_
