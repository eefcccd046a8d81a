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
// At the limit, a client waiting to be accepted gets a place by
// `make_room`: the connection that has waited longest is closed
// (`close_to_make_room`), unanswered, and the client is accepted once it
// has ended; one client at a time. A connection is not closed for this
// before it has waited `grace`, the moment a client is given to send its
// request (so that a client, or a server thread, late by a moment does not
// lose a new connection to a churn of others). A connection whose request
// is complete (being served, or its answer being written) is never closed
// for this: when no connection is waiting, the client waits in the listen
// backlog until one ends or begins to wait.
//
// So a connection is closed to make room only after every connection that
// began to wait before it, and not within `grace`: a client that holds many
// sockets, idle or trickling requests, and reopens each as soon as it is
// closed, cannot keep another client from a place, and the limit still
// bounds the connections (and their buffers) open at once. Such a churn
// delays a new client by about (sockets beyond the limit) x grace / limit,
// the time its turn takes to come in the backlog.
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
  Place open_place_;
  std::optional<Place> waiting_place_;
  std::chrono::steady_clock::time_point waiting_since_;
  bool closing_to_make_room_ = false;
};

class ConnectionRegistry {
 public:
  ConnectionRegistry(std::size_t limit, std::chrono::steady_clock::duration grace);  // limit at least 1

  void add(const std::shared_ptr<RegisteredConnection>& connection);
  // From the connection's destructor.
  void remove(RegisteredConnection& connection);

  // The connection waits for a request (again); one that waits already
  // keeps its place.
  void begin_waiting(const std::shared_ptr<RegisteredConnection>& connection);
  // The connection's request is complete: false when it was chosen to make
  // room meanwhile, and must close instead of answering.
  [[nodiscard]] bool end_waiting(RegisteredConnection& connection);

  // Whether a connection may be accepted now.
  bool has_room();

  struct Room {
    bool free = false;  // a connection may be accepted now
    // Else, when set, the connection that has waited longest may be closed
    // then (ask again); when not, `resume` was kept.
    std::optional<std::chrono::steady_clock::time_point> ask_again_at;
  };
  // For a client waiting to be accepted. When no place is free and none is
  // closing to make room already, the waiting connection that has waited
  // longest is closed to make room (or, when it has not waited `grace` yet,
  // the answer says when to ask again). Unless the answer is `free` or
  // `ask_again_at`, `resume` is kept and called once (with the mutex held)
  // when that may have changed: a connection ended or began to wait.
  Room make_room(std::function<void()> resume);
  // Drops the resume callback: the accepting side stops or goes.
  void stop_resuming();

  std::vector<std::shared_ptr<RegisteredConnection>> open_connections();

 private:
  // Under mutex_: calls (and drops) the resume callback.
  void resume_locked();

  std::mutex mutex_;
  std::list<std::weak_ptr<RegisteredConnection>> open_;     // guarded by mutex_
  std::list<std::weak_ptr<RegisteredConnection>> waiting_;  // guarded by mutex_; longest first
  std::size_t closing_to_make_room_ = 0;                    // guarded by mutex_
  std::function<void()> resume_;                            // guarded by mutex_
  const std::size_t limit_;
  const std::chrono::steady_clock::duration grace_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_
