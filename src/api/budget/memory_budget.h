// The server's one memory budget: the bytes that requests hold to read
// records and build their answers, summed over every request at once, stay
// under `limit` (MARNIVOLE_SERVER_MEMORY_BUDGET_MIB, http_server.h), and
// are shared fairly between the clients that read. It bounds the making of
// answers: an answer made and waiting for its client holds its room only
// until a read needs it, then moves to the answer files (see MOVING), so
// that no client's pace holds memory another client's read needs.
//
// WHAT IS CHARGED. The reads that grow with what a run has recorded: the
// run-history reads (api/runs/run_event_batches.h: the event stream and
// poll, the inspection lists and lookups, the resume contract, the
// scheduler timeline of one run; also through the MCP tools, which stream
// them as the routes do, and the syscalls). Such a reader measures what it will read
// before it reads it (the store measures without loading a payload) and
// holds a share that covers what it then holds at any one moment: while it
// reads, the rows and the text it makes of them (run_event_read_share); in
// between, only what it still has in memory (the text it has yet to hand
// out, a row a view keeps). A streamed answer's share so shrinks as its
// pieces leave (MemoryShare::keep) and grows again before its next read
// (MemoryShare::hold); a whole answer's share shrinks to the answer once it
// is made, and is given back once it is written (or its connection ends,
// or it moved). Every other request (health, claims, submissions, results,
// the run view...) is bounded by its own limits, holds nothing of the
// budget and never waits here.
//
// THE TWO PARTS. A share is what its reader holds (hold, keep: the read
// under way, what the producer keeps between its calls) and what its writer
// holds (the frame's exact bytes of the answer in memory: a whole answer,
// the piece being written and one made meanwhile). A piece made passes from
// the reader's part to the writer's (hand_to_writer), never growing the
// whole, and the writer's part shrinks as its bytes go (keep_writing). A
// hold weighs the reader's part asked beside what the writer holds: the
// next read of a stream is made while its piece before is written.
//
// SMALL AND LARGE. A share that asks for at most limit / kSmallShareDivisor
// in all is small (a tiny run's events, a short page); any other is large,
// and stays large once it has held more, however little it keeps (a large
// read whose share has shrunk to the text its client has yet to take is a
// large read still: many of them, stalled, would fill the reserve).
// The large shares together hold at most limit - limit / kSmallReserveDivisor:
// the rest, the reserve, is the small shares' own, so a small read is let in
// at once whatever the large ones hold or wait for, its own client's
// included. A small share is granted when the small shares fit in the
// reserve with it, whatever its client holds or waits for; or else when
// the budget has room for it and no large share waits before it (so that a
// stream of small reads cannot keep a large one out). A large share is
// granted when it fits beside what is taken within the large part; one
// larger than the large part once no other large share is held, beside the
// small shares' reserve only (while it is held, the budget holds at most it
// and the reserve).
//
// CLIENTS. Every share counts for a client (set_client: the subject of
// a bearer token, else the peer's address; api/server/client_key.h). A
// client holds at most limit / kClientPartDivisor at once, but for one read
// that alone needs more (two such never fit together), and but for small
// shares in the reserve: the shares of one client together, unless it holds
// nothing else. A share that would take its client past its part waits
// behind the client's own shares: it lets every other client's waits pass,
// and keeps the later waits of its own client behind it (but for small ones
// the reserve has room for). A wait held back by anything else (room, or
// the order of its class) holds back no other wait of its client but as it
// holds back every client's. (A share of no client, as in tests, is a
// client of its own without a part.)
//
// ORDER. Every wait takes a turn when it begins (`wait`; a `hold` is
// weighed as a wait queued now, with the turn such a wait would take): the
// budget's turn, one past the turn of its latest grant; or, when its client
// already had a wait or a grant of that turn or later, one past its
// client's latest turn. So a client has at most one wait a turn, and its
// waits keep their order of arrival. A share of no client takes the
// budget's turn. Room goes first to the wait of the earliest turn; within a
// turn, to the client that holds least, then to the wait that began first.
// So, by this order, a wait is passed only by waits of earlier turns, or of
// its own turn whose clients hold less or that began before it: the waits
// of its turn or earlier already in line, and at most one wait of each
// other client for each turn from the budget's turn at its start to its
// own, whatever its own client holds: a round, not a line that grows while
// it waits. A stream's wait for its next piece keeps its place as any
// wait does: it holds nothing while it waits (`wait` gave back what it
// held), and it took the budget's turn, so a client that comes after it
// (new, or back after a while) takes that turn or a later one and waits
// behind it.
// A client that holds nothing and waits for nothing is forgotten, and
// loses or gains nothing by it: once its waits were granted, its latest
// turn is below the budget's turn (a client whose last waits were cancelled
// comes back at the budget's turn: it got nothing for them). A `hold`
// counts as a grant, and moves the turns on, only when it is granted.
// Within a client, waits are granted in order of arrival within each class
// (a small share never passes an earlier small one of its client, a large
// share never an earlier large one), a small one passes large ones as said,
// and a wait held back only by its own client's part lets the others pass.
// In that order, the first wait of a class that does not fit holds back the
// waits of its class after it (a large one also bounds the small ones after
// it to their reserve), so that the first large wait gets the room that
// frees up.
//
// WAITING. MemoryShare::hold never blocks: when the budget has no room it
// answers false, the reader's call ends without a piece (nothing has been
// sent, or everything made so far has been), and the HTTP frame waits for
// the share asynchronously: the wait is a queued callback here, no thread
// waits, neither an I/O thread nor a blocking one. A share waits holding
// nothing: `wait` gives back what it held (the frame waits only once the
// pieces it made are written, and a reader asks to grow only when it holds
// nothing else in memory). Once granted, the frame asks for the next piece.
// A wait of a request whose answer has not begun, past the frame's time
// limit, or whose connection gives way at the connection limit, is
// cancelled and answered 503 with Retry-After (a stream in progress waits
// on: only its own client's write rule cuts it); a wait whose client has
// reset its connection is cancelled at once (the connection ends).
//
// MOVING. An answer whose bytes wait for its client holds its room for its
// client's pace alone; so the first wait in order that the budget has no
// room for (held back by room, not by its client's part) has such shares
// move (set_movable: the writer's part while its answer waits for its
// client, the reader's while no call of the reader runs): first the share
// whose client has gone longest without taking a byte of its answer
// (set_taken_at: its writer says when its client last took one, in steps
// of kTakenStep), and of those alike the one that may move the most, then
// the next, until those moving (and giving way) hold what the wait lacks.
// So the answers of clients that are behind move before those of clients
// that take along (took bytes within the last step or so), whose own move
// would cost them the disk's round trip for bytes they take at once: a
// client that keeps up moves only when no answer behind can cover what
// the wait lacks. Asked once (set_mover: its owner moves what waits on its
// client to the answer files, api/budget/answer_files.h, and writes its
// answer from there, the same bytes), a share holds only what stayed in
// memory once it has moved (`moved`). For a large wait only large shares
// move, unless the whole budget is what it lacks; for one larger than the
// large shares' part, every other large share that may (what it lacks is
// all they hold, so the answers of clients that keep up move too).
// A share whose bytes the files refused (their bound, its client's part of
// them, a full disk) stays as it is, and is asked again only once it holds
// new bytes. A share nobody needs the room of never moves: a client that
// keeps up pays nothing. So a read waits for reads being made, for answers
// that cannot move, and for what its client's part keeps, not for answers
// waiting on their clients.
//
// GIVING WAY. Where nothing more can move, room may still be taken back,
// but only from an answer whose client is behind the write rule's own
// measure (the frame says so: set_taking; api/server/write_pace.h: what
// the client took, what its system may hold unread counted, is behind the
// pace by more than the rule allows): the one of the client that holds
// most, the largest of it first, is told to give way (set_give_way: its
// connection is reset, its answer lost, and its share goes), then the next,
// until the shares moving and giving way hold what the wait lacks. A share whose client the write
// rule keeps, and one whose frame gave no way to give way, is never taken
// back: an answer is cut only by its own client's write rule.
//
// NO DEADLOCK. A waiting share holds nothing (`wait` gives back both its
// parts: the frame waits once its writes are done), so waits never hold
// room that another wait needs. Every share held belongs
// to a request that goes on without waiting here: a read under way
// (bounded work on the reader threads, which never wait for the budget), an
// answer or the text of its last read waiting for its client (it moves
// when a wait needs the room; what cannot move is bounded by the write time
// limit: each part must be taken in time, else the connection ends), or a
// reader that holds its read share between two reads (it reads on as soon
// as its client has taken the piece before). Each ends, or gives back all but what
// its next read needs, within bounded time, and asks again only as a wait
// queued now; so room goes back. The first large wait in order then gets
// in once the large shares granted before it have ended or shrunk and the
// small ones beyond the reserve (which stop growing while it waits) have
// ended; the first small one once the reserve has room. A wait held back by
// its client's part gets in once that client's other shares have. By the
// order, a wait is passed by the waits of its turn or earlier already in
// line, by at most one grant of each other client per turn up to its own,
// and by small shares the reserve has room for, which the time limits of
// the waits before their answers began bound. So every wait is granted, or
// timed out before its answer began.
//
// COST. Each operation costs O(log n) in the waits and shares it weighs,
// whatever their number, and O(log n) more for each wait it grants and
// each share it takes back; the order above is kept in an index, not made
// by sorting each time. Each client's waits by turn, summed up so that its
// first small and first large wait, and the first its part holds back, are
// found in O(log n); the first small and the first large wait of each
// client that its part does not hold back, in order; and the small waits
// that ask less than every earlier small wait of their client (the first
// the reserve has room for is one of them), summed up by the least they
// ask: the first of each client in order, the later ones by turn and
// arrival. Walking the order, the budget meets only the waits that may go
// or hold back a class: before the first held back by room, each wait its
// client's part does not hold back either goes or holds back its class,
// and a client held back by its part is skipped whole (but for its small
// waits the reserve has room for). A client's holding changes its place in
// every turn, but only three of its waits are keyed by it, however many it
// has: its first small and its first large wait, and its later small wait
// (of those that ask less than every earlier one) of the one turn whose
// such waits the walk weighs by their clients' holdings. The walk does so
// when the first wait the reserve has room for is one of them: it finds
// their turn in O(log n), and the first of that turn in O(log n) when it
// is the turn weighed before, else once that turn's are keyed anew
// (O(log n) each, once each time the walk comes to a turn: as the waits of
// a turn go one after another, the walk weighs that turn again and again).
// The shares that may be taken back are ordered as GIVING WAY says, each
// client's first among the others' and the rest behind it, so that each
// taken back costs O(log n); the shares that may move, by when their
// clients last took a byte and what may move of each, so that each asked
// costs O(log n). A writer looks at its client every few tens of
// milliseconds while a write waits (write_pace.h), and tells the share what
// it saw only when it took bytes in a later step than the share last heard
// (set_taken_at compares the steps without the lock): the budget's lock
// once a step (kTakenStep) a connection whose client takes along, never for
// one whose client takes nothing.
//
// A caller that gathers a body whole in one call (the checkpoint syscall,
// or an MCP tool whose route answers whole, answering a run read inside the
// server) cannot wait between pieces: it
// turns the request's share into a gathering one (`gathering`, may_wait
// false), which a reader refuses at once with busy_effect when the budget
// has no room, and which, covering the answer gathered, is held until that
// answer is written.
//
// LETTING GO. A share goes where its last holder lets it go (request_share
// makes every share, held by shared pointers): on whatever thread, inside a
// destructor, under another lock. Releasing it there would allocate (the
// index) and run other shares' callbacks (the waits it grants), either of
// which may throw, and a throw there ends the process. So a share let go
// is only linked, by a link of its own, to the budget's shares to release,
// and the owner is told (`release_elsewhere`: a wake that allocates
// nothing and never throws); the owner releases them (`release_let_go`)
// where a failure shows (the server's wake thread, which fails the server).
// Until then a share let go holds what it held, and its wait, if any,
// stays in line. The budget alone (no owner told, as in its tests)
// releases a share at once, on the thread that lets it go. A share with
// nothing to release (it holds nothing, nothing of it moves or may be
// taken back: most requests' by the time their answer is with the system)
// while no share waits (its release would grant nothing) is in none of
// the budget's orders: it is deleted at once, where it is let go, and its
// owner is not woken for it.
//
// Thread-safety: a budget and its shares may be used from any thread; a
// share by one thread at a time (the reader's, then the frame's): its
// client and its mode are set before its first hold. `granted`
// callbacks run on the thread that gives the room back (the caller of
// `wait`, of a share's calls, of `release_let_go`), never under the
// budget's lock: they should only post.
#ifndef MARNIVOLE_API_BUDGET_MEMORY_BUDGET_H_
#define MARNIVOLE_API_BUDGET_MEMORY_BUDGET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/budget/summary_tree.h"
#include "api/routes/api_effect.h"

namespace marnivole {

class AnswerFiles;
class MemoryBudget;

inline constexpr std::size_t kSmallShareDivisor = 64;
inline constexpr std::size_t kSmallReserveDivisor = 8;
inline constexpr std::size_t kClientPartDivisor = 2;
// The steps in which the shares that may move are ranked by when their
// clients last took a byte (MOVING).
inline constexpr std::chrono::steady_clock::duration kTakenStep = std::chrono::seconds(1);

// One request's part of the budget (made by request_share); gives back
// everything it holds once it is let go (see LETTING GO).
class MemoryShare : public std::enable_shared_from_this<MemoryShare> {
 public:
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;

  // Its reader's part (see THE TWO PARTS) holds at least `bytes`: true
  // when it does (it did already, or it was granted them as a wait queued
  // now would be); false when not, and then `wanted` is `bytes` until a
  // wait grants them (a gathering share wants nothing).
  bool hold(std::size_t bytes);
  // Its reader's part holds at most `bytes`: gives back the rest (never
  // waits).
  void keep(std::size_t bytes);
  // Up to `bytes` of the reader's part pass to the writer's (a piece made,
  // or a whole answer, handed to the frame); its writer's part holds at most
  // `bytes` (what the frame still holds in memory).
  void hand_to_writer(std::size_t bytes);
  void keep_writing(std::size_t bytes);
  // Both parts, and each.
  std::size_t held() const;
  std::size_t reading() const;
  std::size_t writing() const;
  std::size_t wanted() const;  // 0 when it holds what it asked for
  bool may_wait() const noexcept { return may_wait_; }
  // This share, from now on a gathering one (see the header comment).
  std::shared_ptr<MemoryShare> gathering();
  // The client it counts for (api/server/client_key.h); none: a client of
  // its own, without a part.
  void set_client(std::string client);
  std::string client() const;
  // Whether its reader's work is large (api/runs/run_event_batches.h): the
  // frame then makes its pieces on the pool of large reads.
  void set_heavy(bool heavy) noexcept { heavy_.store(heavy, std::memory_order_relaxed); }
  bool heavy() const noexcept { return heavy_.load(std::memory_order_relaxed); }
  // MOVING. How its owner moves what it holds to the answer files when a
  // wait needs the room: called once per move asked for, on whichever
  // thread asks, outside the budget's lock; it should only post. Without
  // it, the share never moves.
  void set_mover(std::function<void()> mover);
  // Which of its parts may move now: the writer's while its answer waits
  // for its client, the reader's while no call of the reader runs.
  void set_movable(bool writer, bool reader);
  // The move asked for has ended, its parts set to what stayed in memory
  // (`stayed`: something did, which the files refused: not asked again
  // until its parts change).
  void moved(bool stayed);
  // What the reader keeps between its calls, moved to `files` by the
  // share's owner while no call runs: answers the bytes it still keeps in
  // memory (the reader's part is then kept to them).
  using KeptMover = std::function<std::size_t(AnswerFiles& files, std::string_view client)>;
  void set_kept_mover(KeptMover mover);
  KeptMover kept_mover() const;
  // How the share gives way when its room is taken back (see GIVING WAY):
  // called once, on whichever thread takes it back, outside the budget's
  // lock; it should only post. Without it, the share is never taken back.
  void set_give_way(std::function<void()> give_way);
  // Whether its answer's client keeps up with the write rule (true until
  // said otherwise): false when behind it, what its system may hold unread
  // counted.
  void set_taking(bool taking);
  // MOVING. When its answer's client last took a byte of it, as its writer
  // saw (or when the answer began): the shares that may move are asked
  // from the one whose client took its last byte the longest ago, in steps
  // of kTakenStep (none heard: as long ago as can be). Cheap when the step
  // is the one the share last heard: called by its owner's thread, it then
  // takes no lock.
  void set_taken_at(std::chrono::steady_clock::time_point at);

 private:
  friend class MemoryBudget;
  friend std::shared_ptr<MemoryShare> request_share(const std::shared_ptr<MemoryBudget>& budget, std::string client);
  MemoryShare(std::shared_ptr<MemoryBudget> budget, bool may_wait);

  std::shared_ptr<MemoryBudget> budget_;
  // Let go, the next share let go after it (see LETTING GO): under the
  // budget's lock.
  MemoryShare* next_let_go_ = nullptr;
  bool may_wait_;
  std::atomic<bool> heavy_{false};
  // Under the budget's lock. held_ is reading_ + writing_.
  std::size_t held_ = 0;
  std::size_t reading_ = 0;
  std::size_t writing_ = 0;
  std::size_t wanted_ = 0;  // of the reader's part
  bool large_ = false;  // it has held more than a small share
  std::string client_;
  std::function<void()> give_way_;
  bool taking_ = true;
  std::uint64_t stopped_taking_ = 0;  // when, in the budget's count
  // The step (kTakenStep) in which its client last took a byte; written
  // under the budget's lock by its owner's thread alone, so that thread
  // may read it without.
  std::int64_t taken_step_ = 0;
  std::function<void()> mover_;
  KeptMover kept_mover_;
  bool writer_movable_ = false;
  bool reader_movable_ = false;
  bool move_refused_ = false;      // what it held stayed: not asked until its parts change
  std::size_t moving_ = 0;         // what it was asked to move, until moved()
  std::size_t movable_listed_ = 0;  // its key in the budget's movable index
  std::int64_t movable_listed_step_ = 0;  // (what may move, the step)
  bool movable_listed_large_ = false;  // and which
  bool giving_way_ = false;           // told to give way
  // Where the take-back's order holds it: what it holds, ~stopped_taking_
  // (none: it may not be taken back).
  std::optional<std::pair<std::size_t, std::uint64_t>> take_back_rank_;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit);

  std::size_t limit() const noexcept { return limit_; }
  // The largest small share, the small shares' reserve, a client's part.
  std::size_t small_share() const noexcept { return small_share_; }
  std::size_t reserve() const noexcept { return reserve_; }
  std::size_t client_part() const noexcept { return client_part_; }
  std::size_t taken() const;
  std::size_t waits() const;
  // What the shares asked to move held when asked, until they have moved
  // (MOVING): room the budget counts as coming.
  std::size_t moving() const;

  // Waits until `share` holds what it wants, holding nothing meanwhile (what
  // it held is given back now): `granted` is called once, at once when it
  // is granted (or wants nothing), else by the thread that gives the room
  // back. The share must stay alive until then or until `cancel`.
  void wait(MemoryShare& share, std::move_only_function<void()> granted);
  // Ends the wait of `share`: true when it was waiting (`granted` is then
  // never called), false when it was not.
  bool cancel(MemoryShare& share);
  // Drops every wait without calling it (the server's end).
  void cancel_all();

  // LETTING GO. From now on, a share let go is released by the owner:
  // `wake` is called (under the budget's lock: it should only wake the
  // owner's thread) and the owner calls `release_let_go` there. Empty: the
  // shares let go meanwhile are released now, on this thread, and each
  // later one at once, on the thread that lets it go.
  void release_elsewhere(std::move_only_function<void() noexcept> wake);
  // Releases the shares let go, in the order let go: their room goes back
  // and the waits that may go are granted, their callbacks called here
  // (what one throws comes out of this call; the shares not yet released
  // stay for the next).
  void release_let_go();

 private:
  friend class MemoryShare;
  friend std::shared_ptr<MemoryShare> request_share(const std::shared_ptr<MemoryBudget>& budget, std::string client);
  using Granted = std::vector<std::move_only_function<void()>>;

  // A share's last holder lets it go (its shared pointer's deleter): linked
  // to those to release, or, the budget alone, released and deleted now;
  // with nothing to release, deleted now.
  static void let_go(MemoryShare* share) noexcept;
  // Under mutex_: `share` holds nothing and is in no index of what may
  // move or be taken back, and no share waits.
  bool nothing_to_release(const MemoryShare& share) const;

  // A wait's place in the order (see ORDER): its turn, what its client
  // holds (a share of no client: what it holds itself), its arrival.
  struct OrderKey {
    std::uint64_t turn = 0;
    std::size_t holds = 0;
    std::uint64_t arrival = 0;
    auto operator<=>(const OrderKey&) const = default;
  };
  struct Wait {
    MemoryShare* share = nullptr;
    std::move_only_function<void()> granted;
    std::uint64_t turn = 0;
    std::uint64_t arrival = 0;
    std::size_t asked = 0;  // what it holds once granted
    bool small = false;
    bool record = false;  // one of Account::records (see there)
  };
  // A client's waits by turn, summed up so that the first of a class, the
  // first its part holds back and the first small one below a size are
  // found in O(log n).
  struct QueuedWait {
    std::size_t asked = 0;
    bool small = false;
    Wait* wait = nullptr;
  };
  struct QueueSummary {
    std::size_t most_asked = 0;
    std::size_t least_small = SIZE_MAX;  // SIZE_MAX: no small wait
    bool has_large = false;
  };
  struct QueueTraits {
    static QueueSummary of(const QueuedWait& wait);
    static QueueSummary join(const QueueSummary& low, const QueueSummary& high);
  };
  using ClientQueue = SummaryTree<std::uint64_t, QueuedWait, QueueSummary, QueueTraits>;
  // The small waits that may be the first the reserve has room for, summed
  // up by the least they ask: each client's first by its place in the
  // order, the others by turn and arrival alone (their clients' holdings
  // weighed only among those of one turn), so that the first the reserve
  // has room for is found in O(log n) and a client's holding moves one.
  struct ReserveTraits {
    static std::size_t of(Wait* wait) { return wait->asked; }
    static std::size_t join(std::size_t low, std::size_t high) { return low < high ? low : high; }
  };
  using ReserveOrder = SummaryTree<OrderKey, Wait*, std::size_t, ReserveTraits>;
  using LaterRecords = SummaryTree<std::pair<std::uint64_t, std::uint64_t>, Wait*, std::size_t, ReserveTraits>;
  // A share that may be taken back: the client's holding first, then what
  // the share holds, then the one that stopped being taken first.
  struct TakeBackKey {
    std::size_t holds = 0;
    std::size_t held = 0;
    std::uint64_t not_stopped = 0;  // ~stopped_taking_: the earlier, the higher
    MemoryShare* share = nullptr;
    auto operator<=>(const TakeBackKey&) const = default;
  };
  // What a client holds, how many of its shares wait, and one past the
  // latest turn of its waits and grants; kept while it holds or waits.
  struct Account {
    std::size_t taken = 0;
    std::size_t waits = 0;
    std::uint64_t next_turn = 0;
    // Its waits; among its small ones, those that ask less than every
    // earlier one (the first the reserve has room for is one of them),
    // by turn: the first of them in first_records_, keyed by
    // `keyed_taken`, the others in later_records_.
    ClientQueue queue;
    std::map<std::uint64_t, Wait*> records;
    Wait* first_record = nullptr;
    std::size_t keyed_taken = 0;
    // Its first small and first large wait, in small_heads_ and
    // large_heads_ when its part holds back neither.
    std::optional<OrderKey> small_head;
    std::optional<OrderKey> large_head;
    // Its shares that may be taken back, by what they hold and when they
    // stopped being taken; the first of them in take_back_.
    std::map<std::pair<std::size_t, std::uint64_t>, MemoryShare*> not_taking;
    std::optional<TakeBackKey> take_back_entry;
  };
  // What a walk of the waits in order found (see first_that_may_go).
  struct Scan {
    bool goes = false;                 // a wait may go:
    Wait* wait = nullptr;              // this one (null: the newcomer)
    MemoryShare* held_back = nullptr;  // the first held back by room
  };
  // A `hold` weighed as a wait queued now.
  struct Newcomer {
    MemoryShare* share = nullptr;
    std::size_t bytes = 0;
    std::uint64_t turn = 0;
    std::uint64_t arrival = 0;
  };

  // Under mutex_: a share's standing as a candidate for room changed (what
  // it holds, its client, whether it is taken, whether it may give way);
  // and a client's holding changed. Every order of candidates for room kept
  // beside the waits hears both and keeps itself: the take-back's now, and
  // so any other (shares chosen by another measure, each in O(log n)).
  void share_changed(MemoryShare& share);
  void client_changed(const std::string& client);
  // Under mutex_: the share's place among its client's shares that may be
  // taken back (a share of no client: in take_back_); true when it moved.
  bool rank_for_take_back(MemoryShare& share);
  // Under mutex_: sets what `share` holds, keeping the sums; set_parts
  // sets each part (held_ their sum).
  void set_held(MemoryShare& share, std::size_t bytes);
  void set_parts(MemoryShare& share, std::size_t reading, std::size_t writing);
  // Under mutex_: what `share` holds in all once its reader holds `wanted`
  // (at least what it holds).
  static std::size_t asked(const MemoryShare& share, std::size_t wanted) noexcept;
  // Under mutex_: what of `share` may move now, and its place in the
  // movable index (MOVING) kept to it.
  static std::size_t movable(const MemoryShare& share) noexcept;
  void count_movable(MemoryShare& share);
  // Under mutex_: the account of the share's client (none for a share of
  // no client, or a client that holds nothing and waits for nothing).
  const Account* account(const MemoryShare& share) const;
  Account* account(const MemoryShare& share);
  Account& open_account(const MemoryShare& share);
  void close_account_if_idle(const std::string& client);
  // Under mutex_: the share's wait starts or ends (its client's count).
  void count_wait(const MemoryShare& share, bool waits);
  // Under mutex_: the turn a wait of `share` queued now takes (see ORDER),
  // and the taking of it by its client (a wait, or a `hold` granted).
  std::uint64_t turn_of_new_wait(const MemoryShare& share) const;
  void take_turn(const MemoryShare& share, std::uint64_t turn);
  // Under mutex_: whether `share` may hold `bytes` in all by its client's
  // part.
  bool client_fits(const MemoryShare& share, std::size_t bytes) const;
  // Under mutex_: whether `bytes` is small and fits in the reserve beside
  // the other small shares.
  bool fits_reserve(const MemoryShare& share, std::size_t bytes) const;
  // Under mutex_: whether `share` may hold `bytes` in all, by the rules of
  // its class, when `large_waits` (a large wait before it is held back).
  bool fits(const MemoryShare& share, std::size_t bytes, bool large_waits) const;
  // Under mutex_: the place in the order of a wait, or of the newcomer.
  OrderKey key_of(const Wait& wait) const;
  OrderKey key_of(const Newcomer& newcomer) const;
  // Under mutex_: a wait enters or leaves the index.
  void index_wait(Wait& wait);
  void unindex_wait(Wait& wait);
  // Under mutex_: the wait of a client, or of a share of no client, that
  // its part holds back first (none when none is).
  const Wait* first_held_back_by_part(const Account& client) const;
  // Under mutex_: puts the client's first small and first large wait in
  // small_heads_ and large_heads_ as they stand, keyed by its holding.
  void place_heads(Account& client);
  // Under mutex_: a wait becomes one of its client's records (in
  // later_records_ until place_first_record); its client's first record
  // placed in first_records_ as it stands, keyed by its holding.
  void add_record(Account& client, Wait& wait);
  void place_first_record(Account& client);
  // Under mutex_: a record that is not its client's first enters or leaves
  // later_records_ (and tied_, of its turn); that of `client` in tied_.
  void later_insert(const Account& client, Wait& wait);
  void later_erase(const Account& client, const Wait& wait);
  Wait* tied_record(const Account& client) const;
  // Under mutex_: the first small wait in order that asks at most `room`
  // (none: null).
  Wait* first_in_reserve(std::size_t room) const;
  // Under mutex_: grants the waits that may go, in order (their callbacks,
  // to be called after the lock is let go, are added to `granted`); when
  // `newcomer` is given, it takes part as a wait queued now for `bytes`,
  // and the answer is whether it was granted them.
  bool grant_waits(Granted& granted, MemoryShare* newcomer = nullptr, std::size_t bytes = 0);
  // Under mutex_: the first wait that may go, in the order of the header
  // comment, and the first held back by room.
  Scan first_that_may_go(const Newcomer* newcomer) const;
  // Under mutex_: what `wait` lacks of free room (of its class's part:
  // the large shares' for a large one; for one larger than that part, all
  // the other large shares hold).
  std::size_t lacking(const MemoryShare& wait) const;
  // Under mutex_: asks shares to move, in the movable index's order, until
  // those moving and giving way cover what `wait` lacks (see MOVING); then,
  // when nothing more can move, tells shares whose clients are behind the
  // write rule to give way (see GIVING WAY); their calls are added to
  // `calls`.
  void make_room_for(const MemoryShare& wait, Granted& calls);
  void take_back_for(std::size_t lacking, Granted& calls);
  // Under mutex_: the wait of `share` leaves (its callback is moved to
  // `dropped`, if given); false when it did not wait.
  bool drop_wait(MemoryShare& share, std::move_only_function<void()>* dropped);
  void release(MemoryShare& share);

  mutable std::mutex mutex_;
  const std::size_t limit_;
  const std::size_t small_share_;
  const std::size_t reserve_;
  const std::size_t client_part_;
  std::size_t taken_ = 0;
  std::size_t large_taken_ = 0;  // by the shares holding more than small_share_
  std::unordered_map<std::string, Account> accounts_;
  std::uint64_t turn_ = 0;  // one past the turn of the latest grant
  std::uint64_t arrivals_ = 0;  // waits begun, counted
  // THE INDEX. Every wait; the first small and the first large wait of each
  // client (a share of no client: its own) that its client's part does not
  // hold back, in order; the small waits that may be the first the reserve
  // has room for: each client's first in order, the others by turn and
  // arrival. A scan of the waits in order meets only these (see
  // first_that_may_go), so that a client held back by its part is skipped
  // whole.
  std::unordered_map<const MemoryShare*, Wait> waits_;
  std::map<OrderKey, Wait*> small_heads_;
  std::map<OrderKey, Wait*> large_heads_;
  ReserveOrder first_records_;
  LaterRecords later_records_;
  // The later records of one turn keyed by their clients' holdings: of the
  // turn the walk last weighed so (first_in_reserve), made anew when it
  // weighs another.
  mutable ReserveOrder tied_;
  mutable std::uint64_t tied_turn_ = UINT64_MAX;
  // The shares whose answers are not taken and that may give way, holding
  // something: for each client, its first in the take-back's order (a
  // share of no client: itself); what the shares told to give way still
  // hold.
  std::set<TakeBackKey> take_back_;
  std::size_t freeing_ = 0;
  // The shares that may move, small and large apart, the first to be asked
  // first (MOVING): by the step in which their clients last took a byte,
  // then by what may move of each, the most first (alike, the one of the
  // higher address); what the shares asked to move held when asked, until
  // they have moved.
  struct MovableKey {
    std::int64_t taken_step = 0;
    std::size_t bytes = 0;
    MemoryShare* share = nullptr;
    bool operator<(const MovableKey& other) const {
      if (taken_step != other.taken_step) return taken_step < other.taken_step;
      if (bytes != other.bytes) return bytes > other.bytes;
      return std::greater<>()(share, other.share);
    }
  };
  using Movable = std::set<MovableKey>;
  Movable movable_small_;
  Movable movable_large_;
  std::size_t moving_ = 0;
  std::uint64_t stops_ = 0;  // shares that stopped being taken, counted
  // The shares let go and not yet released, the first let go first; who is
  // told of each (empty: none, each is released at once).
  MemoryShare* let_go_first_ = nullptr;
  MemoryShare* let_go_last_ = nullptr;
  std::move_only_function<void() noexcept> wake_;
};

// A share of `budget` for one request of `client` (none: a client of its
// own); null without a budget.
std::shared_ptr<MemoryShare> request_share(const std::shared_ptr<MemoryBudget>& budget, std::string client = {});

// The answer of a request whose share the budget has no room for: 503
// {"code":"MARNIVOLE_SERVER_BUSY","message":...}; the frame adds
// Retry-After (kMemoryBusyRetrySeconds).
ApiEffectResponse busy_effect();
inline constexpr int kMemoryBusyRetrySeconds = 5;

}  // namespace marnivole

#endif  // MARNIVOLE_API_BUDGET_MEMORY_BUDGET_H_
