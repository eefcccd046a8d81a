// Records a SIGINT or SIGTERM that arrives while the server starts, before
// serve_http has its own watchers in place (the store opening, the schema
// being made, the listener being bound): without it such a signal would go
// to the host's handler (the Python interpreter only sets a flag that
// nobody reads while the server call runs) or kill the process, and the
// server would then serve on as if nothing had come.
//
// While a latch lives, both signals only set its record; the process's
// previous actions of the two are saved when it is made and put back
// exactly (handler, flags and mask) when it goes. The handler is installed
// with SA_RESTART, so that the start-up's own system calls carry on as if
// no signal had come. serve_http replaces the handler with its watchers and
// puts it back when it returns; signals during serving are its own.
//
// The record must be a static (a signal handler gets no context): it is a
// lock-free atomic, which the handler may set on whichever thread the
// signal lands. A step that waits in poll() (a PostgreSQL connect) watches
// `wake_fd`, the read end of a pipe that the handler writes a byte to, so
// that it ends at once whichever thread the signal landed on. The record,
// the pipe (made once, kept for the life of the process, emptied by each
// outermost latch before it installs the handler) and which latch owns the
// installed handler are the only process-wide state. Only the outermost latch installs and
// restores: a latch made while another is installed joins it, installs
// nothing, restores nothing and reads the same record (the Python entry
// makes one before it lets the interpreter lock go, the start-up its own).
// Latches are to be nested: one that outlives the one it joined no longer
// records anything.
//
// Thread-safety: make and drop a latch on one thread, while no other thread
// changes the actions of SIGINT or SIGTERM; `caught` may be called from any
// thread.
#ifndef MARNIVOLE_API_SERVER_STOP_SIGNAL_LATCH_H_
#define MARNIVOLE_API_SERVER_STOP_SIGNAL_LATCH_H_

#include <optional>

#include "api/server/signal_actions_guard.h"

namespace marnivole {

class StopSignalLatch {
 public:
  StopSignalLatch();
  ~StopSignalLatch();
  StopSignalLatch(const StopSignalLatch&) = delete;
  StopSignalLatch& operator=(const StopSignalLatch&) = delete;

  // Whether SIGINT or SIGTERM came since the outermost latch was made.
  bool caught() const;
  // Readable once caught() is true (it is never drained while the latch
  // lives); -1 when no pipe could be made (then only caught() tells).
  int wake_fd() const;

 private:
  std::optional<SignalActionsGuard> saved_;  // the outermost latch's

};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_STOP_SIGNAL_LATCH_H_
