// The open connections of the HTTP server, the limit on their number, and
// which one gives way when a new client arrives at the limit.
//
// PLACES. A place is one of the `limit` connections that may be open at
// once. Places are shared by client (client_key.h: the peer's address from
// a connection's acceptance, the subject of a verified bearer token once a
// request names one, `name_client`): a client's equal part is the limit
// over the clients that hold places or wait for one in the waiting room
// (`wait_for_place`), and at least one. A client is *within its part* while
// it holds at most its part, *beyond* it while it holds more. So a client
// that opens sockets faster than it uses them takes its own places back,
// and costs no other client a request or an answer; many users behind one
// address (a proxy) are one client, unless their requests name subjects of
// their own.
//
// STAGES. A connection is at one stage at a time, a value that the registry
// keeps and that both its choice and the connection's own handlers read:
// - *waiting*: no complete request, from its start or the end of an answer
//   until its next request is complete: *idle* while nothing of a next
//   request was received (between requests, before the first one, or
//   lingering after its last answer), else a request is *arriving* (bytes
//   of it came: `begin_arriving`, `add` when they were in at its
//   acceptance, or the registry's own look at its receive queue before it
//   would close it as idle, `RegisteredConnection::request_came`);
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
//   and it goes to no other stage.
// A connection writing, or parked with its answer begun, is *taking* its
// answer until the time its writer last reported (AnswerTaking,
// write_pace.h: its client took bytes a moment ago, or is at or above the
// write pace); its writer also reports when its client last took a byte.
//
// MAKING ROOM. At the limit, a client waiting to be accepted gets a place by
// `make_room`: a connection that does no work gives way, chosen by the ways
// of kGivingWayOrder, tried in its order (the README's table "Fairness by
// client" lists the same rows), the first that finds one giving way. Each
// way is a function of the registry that says what it takes, and answers
// what it found and what it saw (a connection that will pass its grace, a
// reason to look no further); the list says, for each, from whose
// connections it takes (each way honours it), its graces, and whether it
// waits for the graces of the ways before it; within a way, the clients
// holding most go first, then the connection that has waited longest
// (each way says its own order). A request being served never gives way,
// and no answer of a client within its part gives way at all: only the
// write rule (write_pace.h) ends it. A client beyond its part loses an answer being
// taken only by the last resort, one at a time. So no number of clients
// keeps a newcomer out for longer than it takes to end one answer, but a
// flood over as many clients as places or more, each holding one (none is
// beyond its part then: only their idle connections and requests give way,
// and a newcomer beside as many answers being taken as places waits until
// the write rule or their clients end one). When no way has a candidate,
// the new client waits in the accepting side's waiting room until one
// ends, waits, stops taking its answer or is parked, or its wait there
// ends (waiting_room.h).
//
// The chosen connection is told to close (`close_to_make_room`, with the
// stage it was chosen at), and the new client is accepted at once, its
// place counted as free while that connection closes (at most
// kMostGivingWay at a time). A request that arrives on a connection chosen
// to give way (one sent as its idle connection closes) is never served:
// `end_waiting` answers false, and the connection answers it 503 with
// Retry-After or closes unanswered, so that its client may send it again.
// A connection idle in the registry's books whose request has come (in its
// receive queue, read or not) is never closed as one that sent nothing: it
// is arriving from then on.
//
// TURNED AWAY. A connection that gives way in the waiting room before it was
// placed (`add_turned_away`) is open as one chosen to give way while idle:
// it holds no place, and is read for kTurnedAwayRead only, so that a
// request sent as it opened is answered 503 with Retry-After
// (`end_waiting` answers false), any other closed unanswered. At most
// kMostTurnedAway are open at once (`may_turn_away`); one that ends
// resumes the accepting side.
//
// COST. Each way finds its choice through an index: every group of clients
// holding alike keeps its clients in the order of each way's key (a
// client's oldest idle connection, its soonest-stopping answer, ...), so a
// way looks at the first client of each group it takes from at most,
// whatever the number of clients; the groups are as many as the distinct numbers of
// places held (d clients holding d distinct numbers hold d(d+1)/2 places
// at least: fewer groups than the square root of twice the limit). An idle
// candidate is looked at closely (`request_came`, a look at its receive
// queue, its connection referenced until the choice ends): the one chosen,
// and each found to have its request in, which moves to arriving and is not
// looked at so again.
//
// ENDS. A connection's end (`closed`, `remove`: its destructor's) allocates
// nothing and runs nothing that may throw: its lists and its client's keys
// let go of entries, never make them (a key that changes moves its own
// entry), a client that moves to another group moves its own entries, and
// a group that is new is taken from the spare groups (enough are kept for
// any way the places may be held), and the resume callback may not throw.
//
// Thread-safety: every member function may be called from any thread (one
// mutex). `close_to_make_room` and `begin_drain` are called without the
// mutex held, `request_came` and the resume callback with it held; each
// must only post work or look.
#ifndef MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_
#define MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_

#include <array>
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
struct RegistryClient;

enum class ConnectionStage : std::uint8_t { kWaiting, kServing, kWriting, kParked, kGivingWay };

// How many connections may be closing to make room at once: their places
// count as free meanwhile.
inline constexpr std::size_t kMostGivingWay = 16;
// How many connections turned away from the waiting room may be open at
// once, and how long each is read (see TURNED AWAY).
inline constexpr std::size_t kMostTurnedAway = 16;
inline constexpr std::chrono::milliseconds kTurnedAwayRead{10};

// From whose connections a way of giving way takes (MAKING ROOM).
enum class GivingWayWhose : std::uint8_t {
  kBeyondElseAll,  // the clients beyond their part; every client when none is
  kBeyond,         // the clients beyond their part
  kAny,            // any client
};

namespace registry_detail {

using Clock = std::chrono::steady_clock;
// An order's key: a time, then a serial that makes it unique.
using Key = std::pair<Clock::time_point, std::uint64_t>;
// Connections of a client in the order of a key.
using Connections = std::set<std::pair<Key, RegisteredConnection*>>;
// Connections of a client in the order of the registry's count (of
// answers begun, and of requests served).
using ByOrder = std::set<std::pair<std::uint64_t, RegisteredConnection*>>;
// Clients of a group in the order of a key.
using Clients = std::set<std::pair<Key, RegistryClient*>>;

// The orders in which a group of clients holding alike keeps its clients,
// each by the key of one of their connections.
enum ClientOrder : std::uint8_t {
  kByOldestIdle,      // its oldest idle connection
  kByOldestFresh,     // its oldest idle connection that never had an answer
  kByOldestKept,      // its oldest idle connection that had an answer
  kByOldestArriving,  // its oldest request arriving
  kBySoonestStopping, // its answer whose taking ends first
  kByNewestParked,    // its newest request parked before its answer began (the last is the newest)
  kByOldestTaken,     // its answer whose client has gone longest without taking a byte
  kClientOrders,
};

// Where a connection is listed in its client's lists and the server's.
struct Listing {
  Connections* waiting_in = nullptr;  // idle, arriving or queued
  std::optional<Connections::iterator> waiting;
  std::optional<Connections::iterator> fresh;
  std::optional<Connections::iterator> kept;
  std::optional<Connections::iterator> answering;
  std::optional<Connections::iterator> taken;
  std::optional<ByOrder::iterator> begun;
  std::optional<ByOrder::iterator> served;
};

}  // namespace registry_detail

// A client of the registry and its connections by stage (the registry's
// bookkeeping).
struct RegistryClient {
  std::string key;
  std::size_t held = 0;     // its places: its connections, but those giving way
  std::size_t waiting = 0;  // its connections waiting in the waiting room
  registry_detail::Connections idle;       // waiting, nothing of a request received: by since
  registry_detail::Connections fresh;      // those of idle that never had an answer
  registry_detail::Connections kept;       // those of idle that had an answer
  registry_detail::Connections arriving;   // waiting, a request arriving: by since
  registry_detail::Connections queued;     // parked before their answer began: by since
  registry_detail::Connections answering;  // writing, or parked with their answer begun: by taking until
  // Answers begun (writing, parked, or their next piece being made): by
  // when their client last took a byte, the newest begun first of those
  // alike; and by when they began.
  registry_detail::Connections taken;
  registry_detail::ByOrder begun;
  registry_detail::ByOrder served;  // serving, no answer begun yet: by when
  // Its keys in its group's orders, as listed there.
  std::array<std::optional<registry_detail::Key>, registry_detail::kClientOrders> keys;
};

// A connection as the registry sees it; its bookkeeping is the registry's.
class RegisteredConnection {
 public:
  virtual ~RegisteredConnection() = default;
  // Closes the connection to make room, soon: it was chosen at `stage`
  // (kWaiting, kWriting or kParked). Called without the mutex held.
  virtual void close_to_make_room(ConnectionStage stage) = 0;
  // Tells the connection that the server drains (called without the mutex
  // held).
  virtual void begin_drain() = 0;
  // Whether bytes of a request are in the connection's receive queue, read
  // or not, as the registry is about to close it as idle (with the mutex
  // held: a look, no more).
  virtual bool request_came() = 0;

 private:
  friend class ConnectionRegistry;
  std::weak_ptr<RegisteredConnection> self_;
  // Its place among the open connections: none until it is added (and
  // none again when its adding failed).
  std::optional<std::list<std::weak_ptr<RegisteredConnection>>::iterator> open_place_;
  RegistryClient* client_ = nullptr;  // none once giving way
  std::uint64_t serial_ = 0;
  ConnectionStage stage_ = ConnectionStage::kServing;
  bool received_ = false;     // waiting: bytes of a request came
  bool kept_ = false;         // it had an answer: it waits again
  bool begun_ = false;        // parked: its answer began
  bool ended_ = false;        // its socket closed: it holds no place
  bool turned_away_ = false;  // giving way from its acceptance (TURNED AWAY)
  // When its answer began, in the registry's count (0: none began since
  // its request did); when its request began to be served, in the same
  // count (0: none since it last waited).
  std::uint64_t answer_begun_ = 0;
  std::uint64_t served_from_ = 0;
  // Since when it is at its stage (waiting, parked); until when it is
  // taking its answer, and when its client last took a byte of it.
  registry_detail::Clock::time_point since_{};
  registry_detail::Clock::time_point taking_until_{};
  registry_detail::Clock::time_point last_took_{};
  registry_detail::Listing listing_;
};

class ConnectionRegistry {
  struct Look;
  struct Seen;

 public:
  using Clock = registry_detail::Clock;
  // Called once the accepting side may make a place (see make_room): under
  // the mutex, and from a connection's end, so it must not throw.
  using Resume = std::move_only_function<void() noexcept>;

  // What a writer says of its answer's client (write_pace.h, TAKING).
  struct AnswerTaking {
    Clock::time_point until;      // it is taking the answer until then
    Clock::time_point last_took;  // it last took a byte then (the greatest time: it took all it was sent)
    friend bool operator==(const AnswerTaking&, const AnswerTaking&) = default;
  };

  // A way of giving way, as the order lists it (MAKING ROOM).
  struct GivingWay {
    // The way: what it takes, looked for as `whose` says.
    Seen (ConnectionRegistry::*look_for)(const GivingWay& way, Look& look);
    GivingWayWhose whose;
    // How long a connection does what the way takes before it may give way
    // (for the last resort: within how long of each other two answers' last
    // bytes taken count as taken alike); the grace instead, when set, for a
    // connection whose client holds its whole part or more.
    Clock::duration grace;
    std::optional<Clock::duration> whole_part_grace;
    // Tried only when no way before it has a connection that will give way
    // once its grace has passed.
    bool after_graces;
  };
  using GivingWayOrder = std::array<GivingWay, 7>;

  // `limit` at least 1; `order`: the ways of giving way and their graces;
  // `now` reads the clock (a fake one in tests).
  explicit ConnectionRegistry(std::size_t limit, const GivingWayOrder& order = kGivingWayOrder,
                              std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // A connection accepted from a peer of `client`: waiting from now, idle
  // unless bytes of a request were `received` already. Should it fail, the
  // connection was never added (`remove` does nothing).
  void add(const std::shared_ptr<RegisteredConnection>& connection, std::string client, bool received = false);
  // A connection turned away from the waiting room (TURNED AWAY): giving
  // way from now; `may_turn_away` whether another may be.
  void add_turned_away(const std::shared_ptr<RegisteredConnection>& connection);
  bool may_turn_away();
  // Its socket closed (its descriptor is free): its place, or its place
  // among those giving way, is free from now, though its object may live on
  // until the work it awaits comes back (a store read, a move to the answer
  // files); the registry's other calls about it do nothing from then on.
  void closed(RegisteredConnection& connection) noexcept;
  // From the connection's destructor (as `closed`, if it was not; nothing
  // for a connection never added).
  void remove(RegisteredConnection& connection) noexcept;
  // Its requests name `client` from now on (a token's subject).
  void name_client(RegisteredConnection& connection, std::string client);

  // A connection of `client` waits in the waiting room for a place, or no
  // longer does (placed, turned away, or the server stops): the client
  // counts among those the places are shared by (PLACES).
  void wait_for_place(const std::string& client);
  void stop_waiting_for_place(const std::string& client);
  // Whether a place made for `client` keeps it within its part (it holds
  // less than its part): such a place may come from the last resort.
  bool room_in_part(const std::string& client);
  // The places `client` holds.
  std::size_t places_held(const std::string& client);

  // The connection waits for a request (again): idle, or with bytes of it
  // received already (`received`: a pipelined request); one that waits
  // already keeps its stage. Bytes of the request came: it is no longer
  // idle.
  void begin_waiting(RegisteredConnection& connection, bool received = false);
  void begin_arriving(RegisteredConnection& connection);
  // The connection's request is complete: false when it was chosen to make
  // room meanwhile, and must close instead of answering.
  [[nodiscard]] bool end_waiting(RegisteredConnection& connection);

  // A write of the connection's answer starts, its client taking it as
  // `taking` says (as of now); what its writer says of its client since;
  // the write ended (either way).
  void begin_writing(RegisteredConnection& connection, AnswerTaking taking);
  void taking(RegisteredConnection& connection, AnswerTaking taking);
  void end_writing(RegisteredConnection& connection);

  // The connection's complete request waits for what another request's end
  // gives it (`answer`: its answer began, its client taking it as that
  // says), and no longer waits: false when it was chosen to make room
  // meanwhile, and must give way instead of going on.
  void begin_parking(RegisteredConnection& connection, std::optional<AnswerTaking> answer);
  [[nodiscard]] bool end_parking(RegisteredConnection& connection);

  ConnectionStage stage(RegisteredConnection& connection);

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
  // else `resume` is kept and called once (with the mutex held) when that
  // may have changed (a connection ended, began to wait, write or be parked,
  // named its client, or will stop taking its answer sooner than it said),
  // and, when a connection may pass its grace or stop taking meanwhile, the
  // answer says when. `short_of_descriptors`: the server has no descriptor
  // left for the new client, whatever the limit: a connection gives way as
  // at the limit, and `resume` is called once it has ended (its descriptor
  // is free), or when one may give way.
  Room make_room(Resume resume, bool short_of_descriptors = false, const std::string* for_client = nullptr);
  // Drops the resume callback: the accepting side stops or goes.
  void stop_resuming();

  std::vector<std::shared_ptr<RegisteredConnection>> open_connections();

 private:
  using Key = registry_detail::Key;
  using Connections = registry_detail::Connections;
  // A group of clients holding alike, in each of the orders its ways read.
  struct HeldGroup {
    std::size_t clients = 0;
    std::array<registry_detail::Clients, registry_detail::kClientOrders> by;
  };
  // The groups, the clients holding most first.
  using Groups = std::map<std::size_t, HeldGroup, std::greater<>>;

  // Under mutex_: calls (and drops) the resume callback.
  void resume_locked() noexcept;
  // Under mutex_: the connection's place frees (closed, remove).
  void end_locked(RegisteredConnection& connection) noexcept;
  // Under mutex_: moves the connection to `stage` (listed last there, from
  // now), unless it gives way.
  void move_locked(RegisteredConnection& connection, ConnectionStage stage);
  // Under mutex_: lists or unlists the connection as its stage says, its
  // client's keys following (unlisting allocates nothing: see ENDS).
  void list_locked(RegisteredConnection& connection);
  void unlist_locked(RegisteredConnection& connection) noexcept;
  // Under mutex_: the client's keys in its group's orders, as its lists say
  // now (allocating only for a key that appears).
  void rekey_locked(RegistryClient& client);
  // Under mutex_: the client, its keys with it, moves from the group of
  // `from` places to that of `to` (0: none), a new group taken from the
  // spare ones, a group left empty given back to them (see ENDS).
  void regroup_locked(RegistryClient& client, std::size_t from, std::size_t to) noexcept;
  // Under mutex_: the spare groups are enough for `held` places (topped up)
  // or no more than that (trimmed).
  void top_up_spares_locked(std::size_t held);
  void trim_spares_locked() noexcept;
  // Under mutex_: the client of `key`, or a new one; counts a place in or
  // out of a client (a client that holds none and waits for none goes).
  RegistryClient& client_locked(const std::string& key);
  void hold_locked(RegistryClient& client);
  void let_go_locked(RegistryClient& client) noexcept;
  void forget_if_idle_locked(RegistryClient& client) noexcept;
  // Under mutex_: a client's equal part of the places (PLACES).
  std::size_t part_locked() const;

  // Under mutex_: the connection that gives way, if any (MAKING ROOM), by
  // the ways of order_, tried in its order; when none, `ask_again_at` says
  // when one may pass its grace or stop taking its answer.
  RegisteredConnection* choose_locked(Look& look, std::optional<Clock::time_point>& ask_again_at);

  // The ways of giving way. Each, under mutex_, looks for its candidate
  // among the connections of `way.whose`, in its own order, with `way`'s
  // graces, and answers it with what it saw (Seen).
  //
  // An idle connection once it has idled its grace (a moment, in which the
  // server reads what a client sends as its connection opens): closed.
  Seen idle_beyond(const GivingWay& way, Look& look);
  // An answer whose client has not been taking it (write_pace.h, TAKING)
  // for its grace, the one that stopped first: reset. Never of a client
  // within its part.
  Seen stopped_answer_beyond(const GivingWay& way, Look& look);
  // A kept connection (one that had an answer) idle its grace: closed.
  Seen kept_idle_any(const GivingWay& way, Look& look);
  // A new connection that has sent nothing for its grace (its first request
  // may be on its way a while; a socket opened and kept idle holds its
  // place no longer): closed.
  Seen fresh_idle_any(const GivingWay& way, Look& look);
  // A request arriving (or arrived and not yet read) for its grace from its
  // first bytes: closed unanswered.
  Seen arriving_beyond(const GivingWay& way, Look& look);
  // A request parked before its answer began, the newest first (the one
  // that waited longest is nearest its turn), once parked its grace: 503
  // with Retry-After.
  Seen parked_beyond(const GivingWay& way, Look& look);
  // For a newcomer within its part once placed: of the clients holding most
  // that have an answer begun, the answer whose client has gone longest
  // without taking a byte (the newest of those taken alike: each took one
  // within the grace, or took all it was sent), once it is being written or
  // waits between two pieces (while its next piece is made it is waited
  // for, and so is, when its client takes all alike, a request of its
  // client's being served since that answer began, whose answer will be
  // the newest): reset, its share given back.
  Seen last_resort(const GivingWay& way, Look& look);

 public:
  // THE ORDER OF GIVING WAY: the first way with a candidate gives way. Each
  // row: the way, whose connections it looks at, its grace, its grace for a
  // client holding its whole part or more, and whether it waits for the
  // graces of the ways before it. The last resort's grace: the writers'
  // stall (HttpServerOptions::make_room_stall), in which a client that took
  // a byte counts as taking its answer, and their longest look at one
  // (kLongestProgressLook, answer_writer.h).
  static constexpr GivingWayOrder kGivingWayOrder{{
      {&ConnectionRegistry::idle_beyond, GivingWayWhose::kBeyondElseAll, std::chrono::milliseconds(10), std::nullopt,
       false},
      {&ConnectionRegistry::stopped_answer_beyond, GivingWayWhose::kBeyond, std::chrono::milliseconds(0), std::nullopt,
       false},
      {&ConnectionRegistry::kept_idle_any, GivingWayWhose::kAny, std::chrono::milliseconds(10), std::nullopt, false},
      {&ConnectionRegistry::fresh_idle_any, GivingWayWhose::kAny, std::chrono::milliseconds(1000),
       std::chrono::milliseconds(10), false},
      {&ConnectionRegistry::arriving_beyond, GivingWayWhose::kBeyondElseAll, std::chrono::milliseconds(10),
       std::nullopt, false},
      {&ConnectionRegistry::parked_beyond, GivingWayWhose::kBeyondElseAll, std::chrono::milliseconds(0), std::nullopt,
       false},
      {&ConnectionRegistry::last_resort, GivingWayWhose::kBeyond, std::chrono::milliseconds(350), std::nullopt, true},
  }};

 private:
  // Under mutex_: the groups a way of `whose` looks at, as a range of
  // groups_ (from begin); the grace `way` gives a connection of a client
  // holding `held` places.
  Groups::iterator groups_end(GivingWayWhose whose, const Look& look);
  static Clock::duration grace_of(const GivingWay& way, std::size_t held, const Look& look);
  // Under mutex_: of the groups `way` looks at, the idle connection first in
  // `order` (of its client's list `of`) across them, once past its grace.
  Seen oldest_idle_across(const GivingWay& way, Look& look, registry_detail::ClientOrder order,
                          Connections RegistryClient::*of);
  // Under mutex_: of the groups `way` looks at, holding most first, the
  // connection first in `order` (of its client's list `of`; the last of
  // each when `newest`), once past its grace.
  Seen first_past_grace(const GivingWay& way, Look& look, registry_detail::ClientOrder order,
                        Connections RegistryClient::*of, bool newest);
  // Under mutex_: the idle connection `idle` as the candidate, unless its
  // request came (in its receive queue, read or not): it is arriving from
  // now, and none is (the way looks at its next).
  void idle_candidate(RegisteredConnection* idle, Look& look, Seen& seen);
  // Under mutex_: `connection` as the candidate, once a reference to it is
  // held (one that can no longer be referenced is ending: the look stops,
  // and its end resumes the accepting side).
  void chosen(RegisteredConnection* connection, Look& look, Seen& seen);

  std::mutex mutex_;
  std::list<std::weak_ptr<RegisteredConnection>> open_;            // guarded by mutex_
  std::map<std::string, std::unique_ptr<RegistryClient>> clients_;  // guarded by mutex_
  Groups groups_;                                                   // guarded by mutex_
  // Guarded by mutex_: empty groups kept for ends (ENDS), keyed 1 to their
  // number.
  Groups spare_groups_;
  std::size_t held_ = 0;        // guarded by mutex_; the places held, but by those giving way
  std::size_t giving_way_ = 0;  // guarded by mutex_
  std::size_t turned_away_ = 0;  // guarded by mutex_
  std::uint64_t answers_begun_ = 0;  // guarded by mutex_
  std::uint64_t serials_ = 0;        // guarded by mutex_
  Resume resume_;               // guarded by mutex_
  bool resume_on_end_ = false;  // guarded by mutex_: resume_ waits for a connection's end
  const std::size_t limit_;
  const GivingWayOrder order_;
  const std::function<Clock::time_point()> now_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_CONNECTION_REGISTRY_H_
