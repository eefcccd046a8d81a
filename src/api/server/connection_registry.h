// The open connections of the HTTP server, the limit on their number, and
// which one gives way when a new client arrives at the limit.
//
// A connection is added when it is accepted and removed when it ends (from
// its destructor). It is *waiting* while it holds no complete request: from
// its start, or from the end of an answer, until its next request is
// complete (idle between requests, or a head or body still arriving), and
// again while it closes after its last answer was written. The waiting
// connections are kept in the order in which they began to wait; a byte
// received does not move a connection, completing a request does.
//
// A connection is *writing* while a write of its answer (the whole answer,
// or one piece of a streamed one) is under way: from `begin_writing` to
// `end_writing`. Each time the client takes bytes of it, `wrote` records the
// progress. A writing connection that has made no progress for `stall` is
// *stalled*: its client has stopped reading. The writing connections are
// kept in the order of their last progress, the longest stalled first.
//
// A connection is *parked* while its request, complete, waits for
// something that only another request's end gives it (its share of the
// memory budget, before its answer or between two pieces of it): from
// `begin_parking` to `end_parking`. It holds nothing of the server but its
// place. The parked connections are kept in the order in which they were
// parked.
//
// At the limit, a client waiting to be accepted gets a place by
// `make_room`: the connection that has waited longest is closed
// (`close_to_make_room`), unanswered, and the client is accepted once it
// has ended; one client at a time. A connection is not closed for this
// before it has waited `grace`, the moment a client is given to send its
// request (so that a client, or a server thread, late by a moment does not
// lose a new connection to a churn of others). When no connection has
// waited that long, the connection stalled longest is closed instead, and
// its client loses the rest of its answer (it was not reading it); when none
// has stalled, the connection parked longest, once parked for `grace` (its
// request is refused, to be asked again later, or its answer cut: it held
// only its place, as a waiting connection does, and at the limit a place
// must not wait a second to be taken back, or a client with a few hundred
// sockets beyond the limit delays every other by seconds). Any other connection whose
// request is complete (being served: its answer being made, or written and
// taken) is never closed for this: when no connection is waiting, stalled or
// parked, the client waits in the listen backlog until one ends, begins to
// wait, stalls or is parked. A request being served holds a thread or is
// queued for one, for work that each request bounds; it ends by itself.
//
// So a connection is closed to make room only after every connection that
// began to wait before it, and not within `grace`: a client that holds many
// sockets, idle or trickling requests, and reopens each as soon as it is
// closed, cannot keep another client from a place, and the limit still
// bounds the connections (and their buffers) open at once. Such a churn
// delays a new client by about (sockets beyond the limit) x grace / limit,
// the time its turn takes to come in the backlog; so does a churn of
// sockets that ask for reads that wait for their share. Sockets that ask
// for answers and never read them hold their places for about `stall` once
// the limit is reached, so a churn of them alone delays a new client by
// about (sockets beyond the limit) x stall / limit.
//
// Thread-safety: every member function may be called from any thread (one
// mutex). `close_to_make_room` and `begin_drain` are called without the
// mutex held, the resume callback with it held; each must only post work.
#ifndef MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_
#define MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace marnivole {

class ConnectionRegistry;

// A connection as the registry sees it; its bookkeeping is the registry's.
class RegisteredConnection {
 public:
  virtual ~RegisteredConnection() = default;
  // Closes the connection unanswered, soon (called without the mutex held).
  virtual void close_to_make_room() = 0;
  // Tells the connection that the server drains (called without the mutex
  // held).
  virtual void begin_drain() = 0;

 private:
  friend class ConnectionRegistry;
  using Place = std::list<std::weak_ptr<RegisteredConnection>>::iterator;
  // Its place in one of the registry's lists, and since when it is there:
  // since it began to wait, since its write's last progress, since it was
  // parked.
  struct Membership {
    std::optional<Place> place;
    std::chrono::steady_clock::time_point since;
  };
  Place open_place_;
  Membership in_waiting_;
  Membership in_writing_;
  Membership in_parked_;
  bool closing_to_make_room_ = false;
};

class ConnectionRegistry {
 public:
  // limit at least 1
  ConnectionRegistry(std::size_t limit, std::chrono::steady_clock::duration grace,
                     std::chrono::steady_clock::duration stall);

  void add(const std::shared_ptr<RegisteredConnection>& connection);
  // From the connection's destructor.
  void remove(RegisteredConnection& connection);

  // The connection waits for a request (again); one that waits already
  // keeps its place.
  void begin_waiting(const std::shared_ptr<RegisteredConnection>& connection);
  // The connection's request is complete: false when it was chosen to make
  // room meanwhile, and must close instead of answering.
  [[nodiscard]] bool end_waiting(RegisteredConnection& connection);

  // A write of the connection's answer starts (ignored for one chosen to
  // make room), the client took some of it, the write ended (either way).
  void begin_writing(const std::shared_ptr<RegisteredConnection>& connection);
  void wrote(RegisteredConnection& connection);
  void end_writing(RegisteredConnection& connection);

  // The connection's complete request waits for what another request's end
  // gives it (ignored for one chosen to make room), and no longer waits.
  void begin_parking(const std::shared_ptr<RegisteredConnection>& connection);
  void end_parking(RegisteredConnection& connection);

  // Whether a connection may be accepted now.
  bool has_room();

  struct Room {
    bool free = false;  // a connection may be accepted now
    // Else, when set, a connection may be closed then (ask again); when
    // not, `resume` was kept.
    std::optional<std::chrono::steady_clock::time_point> ask_again_at{};
  };
  // For a client waiting to be accepted. When no place is free and none is
  // closing to make room already, the waiting connection that has waited
  // longest is closed to make room once it has waited `grace`; else the
  // writing connection stalled longest; else the connection parked longest,
  // once parked for `grace`; else, when any connection waits, writes or is
  // parked, the answer says when to ask again (within `grace`, as a place
  // may free up meanwhile). Unless the answer is `free` or `ask_again_at`,
  // `resume` is kept and called once (with the mutex held) when that may
  // have changed: a connection ended, began to wait, began to write or was
  // parked.
  Room make_room(std::function<void()> resume);
  // Drops the resume callback: the accepting side stops or goes.
  void stop_resuming();

  std::vector<std::shared_ptr<RegisteredConnection>> open_connections();

 private:
  using Connections = std::list<std::weak_ptr<RegisteredConnection>>;
  using Membership = RegisteredConnection::Membership;

  // Under mutex_: calls (and drops) the resume callback.
  void resume_locked();
  // Under mutex_: puts the connection last in `list` from now (unless it is
  // there already or closes to make room), and wakes the accepting side.
  void join_locked(Connections& list, Membership RegisteredConnection::*membership,
                   const std::shared_ptr<RegisteredConnection>& connection);
  // Under mutex_: takes the connection out of `list`, if it is there.
  void leave_locked(Connections& list, Membership& membership);

  std::mutex mutex_;
  Connections open_;     // guarded by mutex_
  Connections waiting_;  // guarded by mutex_; longest first
  Connections writing_;  // guarded by mutex_; longest stalled first
  Connections parked_;   // guarded by mutex_; longest parked first
  std::size_t closing_to_make_room_ = 0;                    // guarded by mutex_
  std::function<void()> resume_;                            // guarded by mutex_
  const std::size_t limit_;
  const std::chrono::steady_clock::duration grace_;
  const std::chrono::steady_clock::duration stall_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_
