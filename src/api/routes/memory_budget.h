// The server's one memory budget: the bytes that requests hold to read
// records and build their answers, summed over every request at once, stay
// under `limit` (MARNIVOLE_SERVER_MEMORY_BUDGET_MIB, http_server.h).
//
// WHAT IS CHARGED. The reads that grow with what a run has recorded: the
// run-history reads (api/runs/run_event_batches.h: the event stream and poll,
// the inspection lists and lookups). Such a reader measures what it will read
// before it reads it (the largest payload, the whole size, the last event;
// for a read of payload fields, the payloads of the type it reads and of
// those the ones the store holds whole to read them; the store measures
// without loading a payload) and holds, once, a share that covers everything
// the request then holds at any one moment, by what its view keeps
// (run_event_read_share; L the largest payload read, B a batch of the
// payloads read, at most 1 MiB past L, W the same of the payloads the store
// holds whole):
//   the event stream and poll   3 B + L: the rows read (or the database
//                               client's copy), the piece being made, a piece
//                               queued for the client, the event written
//   the checkpoints list        the same over the recorded transitions: the
//                               states it shows are most of their payloads
//   the steps list              W (on SQLite the payload whose fields are
//                               read, one at a time; on PostgreSQL those of at
//                               most 1 MiB, larger ones' fields being taken
//                               out there); its rows count as small
//   a checkpoint, a replay      the larger of W (while the events' keys are
//                               read) and 2 L (the state found, then its
//                               answer)
//   the resume contract         3 B + L over the recorded transitions: the
//                               state it reads is the projection's or their
//                               replay, a payload at a time
// each with 256 KiB more (a batch of small fields, small pieces). Gathered
// whole (below), the answer's copies are added: all the payloads, 512 bytes
// a step row, or L (a state's parts), four times. A reader then never asks for more, and reads
// nothing past what it measured. Every other request (health, claims,
// submissions, results, the run view...) is bounded by its own limits, holds
// nothing of the budget and never waits here. The shares are estimates from
// the payloads' sizes: a state of many tiny values (whose parsed form is
// many times its text), or a step whose result or errors are most of its
// payload, holds more than it is charged.
//
// WAITING. MemoryShare::hold never blocks: when the budget has no room it
// answers false, the reader's call ends without a piece (nothing has been
// sent), and the HTTP frame waits for the share asynchronously: the wait is
// a queued callback here, no thread waits, neither an I/O thread nor a
// blocking one. Once granted, the frame asks for the next piece. A wait past
// the frame's time limit is cancelled and answered 503 with Retry-After.
// Waits are granted first come, first served (no later request overtakes
// an earlier one, so a large share is not starved by small ones). A share
// is granted when it fits beside what is taken, or, when it alone is larger
// than the whole budget, once nothing else is taken: it then runs alone,
// and the requests after it wait until it is done.
//
// NO DEADLOCK. A request waits only before it holds anything (it asks once,
// before its first read) and a request that holds a share never waits for
// more: it is done after its reads, which need the blocking threads (never
// waiting here) and the client taking its pieces (which the write time
// limit bounds). So every share held is given back within bounded time and
// every wait is granted or timed out.
//
// A caller that gathers a body whole in one call (an MCP tool or a syscall
// answering a run read inside the server) cannot wait between pieces: its
// share is a gathering one (may_wait false), which a reader refuses at once
// with busy_effect when the budget has no room.
//
// Thread-safety: a budget and its shares may be used from any thread; a
// share by one thread at a time (the reader's, then the frame's). `granted`
// callbacks run on the thread that gives the room back (or the caller of
// `wait`), never under the budget's lock: they should only post.
#ifndef MARNIVOLE_API_ROUTES_MEMORY_BUDGET_H_
#define MARNIVOLE_API_ROUTES_MEMORY_BUDGET_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "api/routes/api_effect.h"

namespace marnivole {

class MemoryBudget;

// One request's part of the budget; gives back everything it holds when it
// goes.
class MemoryShare {
 public:
  MemoryShare(std::shared_ptr<MemoryBudget> budget, bool may_wait);
  ~MemoryShare();
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;

  // Holds `bytes` in all: true when it holds them (it did already, or the
  // budget had room for the rest and nobody waited before it); false when
  // not, and then `wanted` is `bytes` until a wait grants them.
  bool hold(std::size_t bytes);
  std::size_t held() const;
  std::size_t wanted() const;  // 0 when it holds what it asked for
  bool may_wait() const noexcept { return may_wait_; }
  // A gathering share of the same budget (see the header comment).
  std::shared_ptr<MemoryShare> gathering() const;

 private:
  friend class MemoryBudget;
  std::shared_ptr<MemoryBudget> budget_;
  bool may_wait_;
  // Under the budget's lock.
  std::size_t held_ = 0;
  std::size_t wanted_ = 0;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const noexcept { return limit_; }
  std::size_t taken() const;
  std::size_t waits() const;

  // Waits until `share` holds what it wants: `granted` is called once, at
  // once when it fits (or wants nothing), else by the thread that gives the
  // room back. The share must stay alive until then or until `cancel`.
  void wait(MemoryShare& share, std::move_only_function<void()> granted);
  // Ends the wait of `share`: true when it was waiting (`granted` is then
  // never called), false when it was not.
  bool cancel(MemoryShare& share);
  // Drops every wait without calling it (the server's end).
  void cancel_all();

 private:
  friend class MemoryShare;
  struct Waiter {
    MemoryShare* share;
    std::move_only_function<void()> granted;
  };

  // Under mutex_: whether `share` may hold `bytes` in all now.
  bool fits(const MemoryShare& share, std::size_t bytes) const;
  // Under mutex_: grants the waits at the head that fit; their callbacks,
  // to be called after the lock is let go.
  std::deque<std::move_only_function<void()>> grant_waits();
  void release(MemoryShare& share);

  mutable std::mutex mutex_;
  const std::size_t limit_;
  std::size_t taken_ = 0;
  std::deque<Waiter> waiters_;
};

// A share of `budget` for one request; null without a budget.
std::shared_ptr<MemoryShare> request_share(const std::shared_ptr<MemoryBudget>& budget);

// The answer of a request whose share the budget has no room for: 503
// {"code":"MARNIVOLE_SERVER_BUSY","message":...}; the frame adds
// Retry-After (kMemoryBusyRetrySeconds).
ApiEffectResponse busy_effect();
inline constexpr int kMemoryBusyRetrySeconds = 5;

}  // namespace marnivole

#endif  // MARNIVOLE_API_ROUTES_MEMORY_BUDGET_H_
