// The open connections of the HTTP server, the limit on their number, and
// which one gives way when a new client arrives at the limit.
//
// CLIENTS. Each connection counts for a client (client_key.h): its peer's
// address from its acceptance, the subject of a verified bearer token once
// a request names one (`name_client`). Places are shared by client: at the
// limit, a place is taken back from the client that holds the most of them,
// never from a client within its equal part (the limit over the clients
// that hold places) while another holds more than its own. So a client that
// opens sockets faster than it uses them takes its own places back, and
// costs no other client its connection; many users behind one address (a
// proxy) are one client, unless their requests name subjects of their own.
//
// PLACES. A connection is in one place at a time, a value that the registry
// keeps and that both its choice and the connection's own handlers read:
// - *waiting*: no complete request, from its start or the end of an answer
//   until its next request is complete (idle between requests, a head or
//   body still arriving, or lingering after its last answer); a byte
//   received does not move it, completing a request does;
// - *serving*: its request being served (its answer being made, queued for
//   a thread, a stream between pieces whose next piece is being made);
// - *writing*: a write of its answer (the whole answer, or one piece of a
//   streamed one) under way; `wrote` records each progress (the client took
//   bytes of it); one that made none for `stall` has *stalled*;
// - *parked*: its complete request waits for something that only another
//   request's end gives it (its share of the memory budget, before its
//   answer or between two pieces of it): it holds nothing but its place;
// - *giving way*: chosen to make room, it closes. Once chosen it stays so:
//   `end_waiting` and `end_parking` answer false (the request, or the grant
//   that came meanwhile, is not served: the connection gives way as chosen),
//   and it joins no other place.
//
// MAKING ROOM. At the limit, a client waiting to be accepted gets a place by
// `make_room`. Among the clients that hold more than their part (or, when
// none does, all of them, which then hold alike), from the one that holds
// most: its connection that has waited longest, once it has waited `grace`
// (a moment: the server reads a request sent on a new connection within it,
// however busy, so that a client does not lose a request it sent to its own
// next connection); else its write stalled longest (its client has not
// taken a byte of it for `stall` at least: it is not reading, or its system
// acknowledges what it reads in steps further apart); else its request
// parked longest, however briefly. That connection
// is told to close (`close_to_make_room`, with the place it was chosen in),
// and the new client is accepted at once, its place counted as free while
// it closes (at most kMostGivingWay at a time). A client whose connections
// are all being served or writing with progress gives nothing back: when
// every client beyond its part is so, the new client waits in the listen
// backlog until one of them ends, waits, stalls or is parked (its requests
// each end by themselves, in bounded time).
//
// So places are taken back as fast as clients arrive (as long as a
// client's sockets come less often than one per `grace` per place): a
// client holding more than its part holds its places only while it uses
// them, and the newest of its connections goes last, so that a request sent
// on a fresh connection is read before that connection's turn comes.
//
// Thread-safety: every member function may be called from any thread (one
// mutex). `close_to_make_room` and `begin_drain` are called without the
// mutex held, the resume callback with it held; each must only post work.
#ifndef MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_
#define MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace marnivole {

class ConnectionRegistry;
class RegisteredConnection;

enum class ConnectionPlace : std::uint8_t { kWaiting, kServing, kWriting, kParked, kGivingWay };

// How many connections may be closing to make room at once: their places
// count as free meanwhile.
inline constexpr std::size_t kMostGivingWay = 16;

// A client of the registry and its connections by place (the registry's
// bookkeeping).
struct RegistryClient {
  using Connections = std::list<std::weak_ptr<RegisteredConnection>>;
  std::string key;
  std::size_t held = 0;  // its connections, but those giving way
  Connections waiting;   // longest first
  Connections writing;   // longest stalled first
  Connections parked;    // longest parked first
};

// A connection as the registry sees it; its bookkeeping is the registry's.
class RegisteredConnection {
 public:
  virtual ~RegisteredConnection() = default;
  // Closes the connection to make room, soon: it was chosen in `place`
  // (kWaiting, kWriting or kParked). Called without the mutex held.
  virtual void close_to_make_room(ConnectionPlace place) = 0;
  // Tells the connection that the server drains (called without the mutex
  // held).
  virtual void begin_drain() = 0;

 private:
  friend class ConnectionRegistry;
  std::weak_ptr<RegisteredConnection> self_;
  std::list<std::weak_ptr<RegisteredConnection>>::iterator open_place_;
  RegistryClient* client_ = nullptr;  // none once giving way
  ConnectionPlace place_ = ConnectionPlace::kServing;
  // Its place in its client's list of place_, and since when it is there
  // (since it began to wait, since its write's last progress, since it
  // was parked).
  std::optional<RegistryClient::Connections::iterator> listed_;
  std::chrono::steady_clock::time_point since_{};
};

class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` at least 1; `now` reads the clock (a fake one in tests).
  ConnectionRegistry(std::size_t limit, Clock::duration grace, Clock::duration stall,
                     std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // A connection accepted from a peer of `client`: waiting from now.
  void add(const std::shared_ptr<RegisteredConnection>& connection, std::string client);
  // From the connection's destructor.
  void remove(RegisteredConnection& connection);
  // Its requests name `client` from now on (a token's subject).
  void name_client(RegisteredConnection& connection, std::string client);

  // The connection waits for a request (again); one that waits already
  // keeps its place.
  void begin_waiting(RegisteredConnection& connection);
  // The connection's request is complete: false when it was chosen to make
  // room meanwhile, and must close instead of answering.
  [[nodiscard]] bool end_waiting(RegisteredConnection& connection);

  // A write of the connection's answer starts, the client took some of it,
  // the write ended (either way).
  void begin_writing(RegisteredConnection& connection);
  void wrote(RegisteredConnection& connection);
  void end_writing(RegisteredConnection& connection);

  // The connection's complete request waits for what another request's end
  // gives it, and no longer waits: false when it was chosen to make room
  // meanwhile, and must give way instead of going on.
  void begin_parking(RegisteredConnection& connection);
  [[nodiscard]] bool end_parking(RegisteredConnection& connection);

  ConnectionPlace place(RegisteredConnection& connection);

  // Whether a connection may be accepted now.
  bool has_room();

  struct Room {
    bool free = false;  // a connection may be accepted now
    // Else, when set, a connection may give way then: ask again then, or
    // when resumed, whichever comes first.
    std::optional<Clock::time_point> ask_again_at{};
  };
  // For a client waiting to be accepted (see MAKING ROOM): `free` when a
  // place is free or a connection was chosen to give way; else `resume` is
  // kept and called once (with the mutex held) when that may have changed
  // (a connection ended, began to wait, write or be parked, or named its
  // client), and, when a connection may pass its grace or a write its stall
  // meanwhile, the answer says when.
  Room make_room(std::function<void()> resume);
  // Drops the resume callback: the accepting side stops or goes.
  void stop_resuming();

  std::vector<std::shared_ptr<RegisteredConnection>> open_connections();

 private:
  using Connections = RegistryClient::Connections;
  // The clients that hold places, most first.
  using ByHeld = std::set<std::pair<std::size_t, RegistryClient*>, std::greater<>>;

  // Under mutex_: calls (and drops) the resume callback.
  void resume_locked();
  // Under mutex_: moves the connection to `place` (listed last in its
  // client's list of it, from now), unless it gives way.
  void move_locked(RegisteredConnection& connection, ConnectionPlace place);
  void unlist_locked(RegisteredConnection& connection);
  Connections* list_of(RegistryClient& client, ConnectionPlace place);
  // Under mutex_: the client of `key`, or a new one; counts a connection
  // in or out of a client (a client that holds none goes).
  RegistryClient& client_locked(const std::string& key);
  void hold_locked(RegistryClient& client);
  void let_go_locked(RegistryClient& client);

  std::mutex mutex_;
  Connections open_;                                            // guarded by mutex_
  std::map<std::string, std::unique_ptr<RegistryClient>> clients_;  // guarded by mutex_
  ByHeld by_held_;                                              // guarded by mutex_
  std::size_t held_ = 0;        // guarded by mutex_; the places held, but by those giving way
  std::size_t giving_way_ = 0;  // guarded by mutex_
  std::function<void()> resume_;  // guarded by mutex_
  const std::size_t limit_;
  const Clock::duration grace_;
  const Clock::duration stall_;
  const std::function<Clock::time_point()> now_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_
