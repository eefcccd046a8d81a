// The open connections of the HTTP server, the limit on their number, and
// which one gives way when a new client arrives at the limit.
//
// CLIENTS. Each connection counts for a client (client_key.h): its peer's
// address from its acceptance, the subject of a verified bearer token once
// a request names one (`name_client`). Places are shared by client: a
// client's equal part is the limit over the clients that hold places or
// wait for one in the waiting room (`wait_for_place`), and at least one;
// while any client holds more than its part, only such clients give up
// what they are doing to make room. So a client that opens sockets faster
// than it uses them takes its own places back, and costs no other client a
// request or an answer; many users behind one address (a proxy) are one
// client, unless their requests name subjects of their own.
//
// PLACES. A connection is in one place at a time, a value that the registry
// keeps and that both its choice and the connection's own handlers read:
// - *waiting*: no complete request, from its start or the end of an answer
//   until its next request is complete: *idle* while nothing of a next
//   request was received (between requests, before the first one, or
//   lingering after its last answer), else a request is *arriving* (bytes
//   of it came: `begin_arriving`, or `add` when they were in at its
//   acceptance);
// - *serving*: its request being served (its answer being made, queued for
//   a thread, a stream between pieces whose next piece is being made);
// - *writing*: a write of its answer (the whole answer, or one piece of a
//   streamed one) under way;
// - *parked*: its complete request waits for something that only another
//   request's end gives it (its share of the memory budget): before its
//   answer began, it holds nothing but its place; between two pieces of a
//   streamed answer, its client takes what was written meanwhile;
// - *giving way*: chosen to make room, it closes. Once chosen it stays so:
//   `end_waiting` and `end_parking` answer false (the request, or the grant
//   that came meanwhile, is not served: the connection gives way as chosen),
//   and it joins no other place.
// A connection writing, or parked with its answer begun, is *taking* its
// answer until the time its writer last reported (`taking`, write_pace.h:
// its client took bytes a moment ago, or is at or above the write pace).
//
// MAKING ROOM. At the limit, a client waiting to be accepted gets a place by
// `make_room`: a connection that does no work gives way. The candidates, in
// this order, the first that has one giving way:
// 1. of the clients beyond their part (every client when none is: they
//    then hold alike), an idle connection once it has idled `grace` (a
//    moment, in which the server reads what a client sends as its
//    connection opens);
// 2. of those clients, an answer whose client is no longer taking it;
// 3. of any client, a kept connection (one that had an answer) once it
//    has idled `idle_grace` since: nothing of its client's is under way, as
//    when a server closes an idle persistent connection; else a new one
//    that has sent nothing for `fresh_idle_grace` (longer: a first request
//    may be on its way a while, and a client within its part loses no
//    request so, but a socket opened and kept idle holds its place no
//    longer), or for `idle_grace` when its client holds its whole part (a
//    place or less: the clients holding or waiting for places are as many
//    as the places, or more; while one of a crowd of clients each keeping
//    a socket idle is away, a newcomer would else wait a second);
// 4. of the clients beyond their part, a request arriving (or arrived and
//    not yet read) once it has waited `grace`;
// 5. of those clients, a request parked before its answer began, the
//    newest first (the one that waited longest is nearest its turn): it is
//    answered 503 with Retry-After;
// 6. the last resort, only for a client within its part (holding less than
//    it: a newcomer always is) and only when none of the above has a
//    connection that may give way, nor one that will once its grace has
//    passed: of the client that holds most beyond its part, its newest
//    answer (the one that began last), once it is being written or waits
//    between two pieces (while its next piece is made, it is waited for,
//    never passed over for an older one; so is a request of that client's
//    being served since after that answer began, whose answer will be its
//    newest: a client's long read is not taken while its next short one is
//    on its way), ended as the write rule ends one
//    (reset: the client never takes the cut answer for a whole one), its
//    share given back.
// Within a class, the client that holds most goes first, then the
// connection that has waited longest (that stopped taking its answer first;
// for 5, that was parked last; for 6, of clients holding alike, the one
// whose newest answer began last). A request being served never gives way,
// nor an answer of a client within its part whose client is taking it; a
// client beyond its part loses an answer being taken only by 6, one at a
// time, its newest first. So no number of clients keeps a newcomer out for
// longer than it takes to end one answer, but a flood over more clients
// than places, each holding one (none is beyond its part then). When no
// candidate is left, the new client waits until one ends, waits, stops
// taking its answer or is parked (each does, in bounded time), in the
// accepting side's waiting room (waiting_room.h), where clients wait by
// turns, those within their part first.
//
// The chosen connection is told to close (`close_to_make_room`, with the
// place it was chosen in), and the new client is accepted at once, its
// place counted as free while that connection closes (at most
// kMostGivingWay at a time). So places are taken back as fast as clients
// arrive, and a client's flood of sockets, whatever they ask and however
// fast they come, costs that client its own places first; a client within
// its part loses no answer begun and no request being served. A request
// that arrives on a connection chosen to give way (one sent as its idle
// connection closes) is never served: `end_waiting` answers false, and the
// connection answers it 503 with Retry-After or closes unanswered, so that
// its client may send it again.
//
// TURNED AWAY. A connection that gives way in the waiting room before it was
// placed (`add_turned_away`) is open as one chosen to give way while idle:
// it holds no place, and is read for `grace` only, so that a request sent
// as it opened is answered 503 with Retry-After (`end_waiting` answers
// false), any other closed unanswered. At most kMostTurnedAway are open at
// once (`may_turn_away`); one that ends resumes the accepting side.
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
// How many connections turned away from the waiting room may be open at
// once (see TURNED AWAY).
inline constexpr std::size_t kMostTurnedAway = 16;

namespace registry_detail {

using Clock = std::chrono::steady_clock;
// Connections in the order they joined a place (the longest there first).
using Queue = std::list<RegisteredConnection*>;
// Connections taking their answers, by the time until which each is.
using ByTakingUntil = std::set<std::pair<Clock::time_point, RegisteredConnection*>>;
// Connections whose answers began, by the order in which they began (or
// whose requests began to be served, in the same count).
using ByBegun = std::set<std::pair<std::uint64_t, RegisteredConnection*>>;

// Where a connection is listed: in its client's lists and in the server's.
struct Listing {
  std::optional<Queue::iterator> own;
  std::optional<Queue::iterator> all;
  std::optional<Queue::iterator> kept_or_fresh;
  std::optional<ByTakingUntil::iterator> own_taking;
  std::optional<ByTakingUntil::iterator> all_taking;
  std::optional<ByBegun::iterator> own_begun;
  std::optional<ByBegun::iterator> own_served;
};

}  // namespace registry_detail

// A client of the registry and its connections by place (the registry's
// bookkeeping).
struct RegistryClient {
  std::string key;
  std::size_t held = 0;                      // its connections, but those giving way
  std::size_t waiting = 0;                   // its connections waiting in the waiting room
  registry_detail::Queue idle;               // waiting, nothing of a request received
  registry_detail::Queue arriving;           // waiting, a request arriving
  registry_detail::ByTakingUntil answering;  // writing, or parked with their answer begun
  registry_detail::ByBegun answers;          // those whose answer began, by when
  registry_detail::ByBegun served;           // serving, no answer begun yet, by when
  registry_detail::Queue queued;             // parked before their answer began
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
  bool received_ = false;  // waiting: bytes of a request came
  bool kept_ = false;      // it had an answer: it waits again
  bool begun_ = false;     // parked: its answer began
  bool ended_ = false;     // its socket closed: it holds no place
  bool turned_away_ = false;  // giving way from its acceptance (TURNED AWAY)
  // When its answer began, in the registry's count (0: none began since
  // its request did); when its request began to be served, in the same
  // count (0: none since it last waited).
  std::uint64_t answer_begun_ = 0;
  std::uint64_t served_from_ = 0;
  // Since when it is in its place (waiting, parked); until when it is
  // taking its answer (writing, or parked with its answer begun).
  registry_detail::Clock::time_point since_{};
  registry_detail::Clock::time_point taking_until_{};
  registry_detail::Listing listing_;
};

class ConnectionRegistry {
 public:
  using Clock = registry_detail::Clock;

  // `limit` at least 1; `grace`, `idle_grace` and `fresh_idle_grace` as
  // MAKING ROOM says; `now` reads the clock (a fake one in tests).
  ConnectionRegistry(std::size_t limit, Clock::duration grace, Clock::duration idle_grace,
                     Clock::duration fresh_idle_grace,
                     std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // A connection accepted from a peer of `client`: waiting from now, idle
  // unless bytes of a request were `received` already.
  void add(const std::shared_ptr<RegisteredConnection>& connection, std::string client, bool received = false);
  // A connection turned away from the waiting room (TURNED AWAY): giving
  // way from now; `may_turn_away` whether another may be.
  void add_turned_away(const std::shared_ptr<RegisteredConnection>& connection);
  bool may_turn_away();
  // Its socket closed (its descriptor is free): its place, or its place
  // among those giving way, is free from now, though its object may live on
  // until the work it awaits comes back (a store read, a move to the answer
  // files); the registry's other calls about it do nothing from then on.
  void closed(RegisteredConnection& connection);
  // From the connection's destructor (as `closed`, if it was not).
  void remove(RegisteredConnection& connection);
  // Its requests name `client` from now on (a token's subject).
  void name_client(RegisteredConnection& connection, std::string client);

  // A connection of `client` waits in the waiting room for a place, or no
  // longer does (placed, turned away, or the server stops): the client
  // counts among those the places are shared by (CLIENTS).
  void wait_for_place(const std::string& client);
  void stop_waiting_for_place(const std::string& client);
  // Whether `client` holds less than its equal part: a place made for it
  // keeps it within, and may come from an answer being taken (MAKING ROOM,
  // 6).
  bool within_part(const std::string& client);

  // The connection waits for a request (again): idle, or with bytes of it
  // received already (`received`: a pipelined request); one that waits
  // already keeps its place. Bytes of the request came: it is no longer
  // idle.
  void begin_waiting(RegisteredConnection& connection, bool received = false);
  void begin_arriving(RegisteredConnection& connection);
  // The connection's request is complete: false when it was chosen to make
  // room meanwhile, and must close instead of answering.
  [[nodiscard]] bool end_waiting(RegisteredConnection& connection);

  // A write of the connection's answer starts, its client is taking the
  // answer until `until` (as of now), the write ended (either way).
  void begin_writing(RegisteredConnection& connection, Clock::time_point until);
  void taking(RegisteredConnection& connection, Clock::time_point until);
  void end_writing(RegisteredConnection& connection);

  // The connection's complete request waits for what another request's end
  // gives it (`answer_taking_until`: its answer began, and its client is
  // taking it until then), and no longer waits: false when it was chosen to
  // make room meanwhile, and must give way instead of going on.
  void begin_parking(RegisteredConnection& connection, std::optional<Clock::time_point> answer_taking_until);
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
  // For a client waiting to be accepted (see MAKING ROOM; `for_client`: the
  // client it is, when known, for whom the last resort may be taken):
  // `free` when a place is free or a connection was chosen to give way;
  // else `resume` is
  // kept and called once (with the mutex held) when that may have changed
  // (a connection ended, began to wait, write or be parked, named its
  // client, or will stop taking its answer sooner than it said), and, when
  // a connection may pass its grace or stop taking meanwhile, the answer
  // says when. `short_of_descriptors`: the server has no descriptor left for
  // the new client, whatever the limit: a connection gives way as at the
  // limit, and `resume` is called once it has ended (its descriptor is
  // free), or when one may give way.
  Room make_room(std::function<void()> resume, bool short_of_descriptors = false,
                 const std::string* for_client = nullptr);
  // Drops the resume callback: the accepting side stops or goes.
  void stop_resuming();

  std::vector<std::shared_ptr<RegisteredConnection>> open_connections();

 private:
  using Queue = registry_detail::Queue;
  using ByTakingUntil = registry_detail::ByTakingUntil;
  // The clients that hold places, most first.
  using ByHeld = std::set<std::pair<std::size_t, RegistryClient*>, std::greater<>>;
  struct Candidate;

  // Under mutex_: calls (and drops) the resume callback.
  void resume_locked();
  // Under mutex_: the connection's place frees (closed, remove).
  void end_locked(RegisteredConnection& connection);
  // Under mutex_: moves the connection to `place` (listed last there, from
  // now), unless it gives way.
  void move_locked(RegisteredConnection& connection, ConnectionPlace place);
  // Under mutex_: lists or unlists the connection as its place says; the
  // queues it is in (its client's, the server's), if any.
  void list_locked(RegisteredConnection& connection);
  void unlist_locked(RegisteredConnection& connection);
  std::pair<Queue*, Queue*> queues_of(RegisteredConnection& connection);
  // Under mutex_: the client of `key`, or a new one; counts a connection
  // in or out of a client (a client that holds none and waits for none
  // goes).
  RegistryClient& client_locked(const std::string& key);
  void hold_locked(RegistryClient& client);
  void let_go_locked(RegistryClient& client);
  void forget_if_idle_locked(RegistryClient& client);
  // Under mutex_: a client's equal part of the places (CLIENTS).
  std::size_t part_locked() const;
  // Under mutex_: the connection that gives way, if any (see MAKING ROOM;
  // `last_resort`: class 6 may be taken); `ask_again_at` is the first time
  // one of those looked at may.
  Candidate choose_locked(Clock::time_point now, bool last_resort,
                          std::vector<std::shared_ptr<RegisteredConnection>>& looked_at,
                          std::optional<Clock::time_point>& ask_again_at);

  std::mutex mutex_;
  std::list<std::weak_ptr<RegisteredConnection>> open_;            // guarded by mutex_
  std::map<std::string, std::unique_ptr<RegistryClient>> clients_;  // guarded by mutex_
  ByHeld by_held_;                                                  // guarded by mutex_
  // Every client's connections by place (guarded by mutex_), as each
  // client's.
  Queue idle_;
  Queue kept_idle_;   // those of idle_ that had an answer
  Queue fresh_idle_;  // the others
  Queue arriving_;
  ByTakingUntil answering_;
  Queue queued_;
  std::size_t held_ = 0;        // guarded by mutex_; the places held, but by those giving way
  std::size_t giving_way_ = 0;  // guarded by mutex_
  std::size_t turned_away_ = 0;  // guarded by mutex_
  std::uint64_t answers_begun_ = 0;  // guarded by mutex_
  std::function<void()> resume_;  // guarded by mutex_
  bool resume_on_end_ = false;    // guarded by mutex_: resume_ waits for a connection's end
  const std::size_t limit_;
  const Clock::duration grace_;
  const Clock::duration idle_grace_;
  const Clock::duration fresh_idle_grace_;
  const std::function<Clock::time_point()> now_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_
