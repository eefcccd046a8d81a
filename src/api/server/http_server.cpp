// <utility> first: Asio's headers use std::exchange without including it.
#include <utility>

#include "api/server/http_server.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/budget/memory_budget.h"
#include "api/server/answer_writer.h"
#include "api/server/client_key.h"
#include "api/server/connection_registry.h"
#include "api/server/fault_guarded_executor.h"
#include "api/server/http_session.h"
#include "api/server/signal_actions_guard.h"
#include "api/server/socket_progress.h"
#include "api/server/waiting_room.h"
#include "api/server/wake_thread.h"

namespace marnivole {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// How many clients the accepting loop takes in one turn of its strand, and
// how soon it tries again after an accept failed for want of resources.
constexpr int kAcceptBatch = 64;
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr std::size_t kDiskWorkThreads = 2;

// The last resort takes answers whose clients took a byte within the
// writers' stall of each other as taken alike, told by writers that look
// at them as seldom as kLongestProgressLook.
static_assert(ConnectionRegistry::kGivingWayOrder.back().after_graces &&
              ConnectionRegistry::kGivingWayOrder.back().grace == kTakingStall + kLongestProgressLook);

// The text of what a step of the server threw.
std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unexpected failure while serving";
  }
}

std::size_t online_cpus() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

// The listener of the server: accepts connections (each an HttpSession,
// http_session.h) within the connection limit, owns the pools and the
// memory budget its sessions use, and drains when told to stop.
class Server final : public ServerControl, public SessionHost {
 public:
  Server(asio::io_context& io, const ServerState& state, const HttpServerOptions& options,
         std::size_t blocking_threads, std::size_t reader_threads)
      : io_(io),
        state_(state),
        options_(options),
        control_(asio::make_strand(io)),
        acceptor_(control_),
        retry_timer_(control_),
        trim_timer_(control_),
        signals_(control_),
        blocking_(blocking_threads),
        readers_(reader_threads),
        quick_readers_(reader_threads),
        disk_work_(kDiskWorkThreads),
        budget_(options.memory_budget == 0 ? nullptr : std::make_shared<MemoryBudget>(options.memory_budget)),
        registry_(std::make_shared<ConnectionRegistry>(options.max_connections, options.giving_way)) {
    // The answer files' holes are punched on the disk work's threads, not
    // on a connection's (answer_files.h, PUNCHES).
    if (options.answer_files) {
      options.answer_files->punch_elsewhere(
          [this](std::move_only_function<void()> punch) { disk_work_.post(DiskWork::kFirst, std::move(punch)); });
    }
    // What a share let go or a place freed needs is done on a thread of its
    // own, where what fails fails the server (wake_thread.h); last, once
    // everything it reaches is there.
    woken_.emplace([this] { on_wake(); }, [this](std::exception_ptr error) { fail(failure_text(error)); });
    if (budget_) budget_->release_elsewhere([this]() noexcept { woken_->wake(); });
  }

  ~Server() override {
    {
      std::lock_guard lock(control_mutex_);
      control_closed_ = true;
    }
    registry_->stop_resuming();
    // A wait left when serving failed holds its connection.
    if (budget_) {
      budget_->cancel_all();
      budget_->release_elsewhere(nullptr);
    }
    woken_.reset();
    readers_.join();
    quick_readers_.join();
    // The holes still waiting are punched here, before the disk work ends.
    if (options_.answer_files) options_.answer_files->punch_elsewhere(nullptr);
    disk_work_.join();
    blocking_.join();
  }

  std::expected<void, std::string> adopt(ListeningSocket& listener) {
    error_code ec;
    acceptor_.assign(listener.is_ipv6() ? tcp::v6() : tcp::v4(), listener.fd(), ec);
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) return std::unexpected(ec.message());
    listener.release();
    return {};
  }

  std::expected<void, std::string> watch_signals() {
    error_code ec;
    signals_.add(SIGINT, ec);
    if (!ec) signals_.add(SIGTERM, ec);
    if (ec) return std::unexpected("could not install the signal handler: " + ec.message());
    signals_.async_wait([this](error_code wait_error, int) {
      if (wait_error != asio::error::operation_aborted) stop();
    });
    return {};
  }

  // Until the server stops, the I/O threads run whatever waits: the loop
  // may wait for a resume alone, which comes through the wake thread, with
  // no handler of the I/O threads under way meanwhile.
  void start_accepting() {
    serving_.emplace(io_.get_executor());
    asio::post(control_, [this] { accept(); });
  }

  // A large body or answer goes back to the system when freed (a mapping of
  // its own, see serve_http), but the smaller blocks of a request's work are
  // freed into the allocator's arenas, which keep the pages for reuse; after
  // a flood of large requests (one per connection, up to the connection
  // limit) the process would keep that peak, and a later flood served by
  // other threads' arenas would add to it. So once a large body or answer
  // was let go, the free pages of every arena go back to the system, at most
  // once a second (off the I/O threads). Safe from any thread.
  void return_freed_memory_soon() override {
    asio::post(control_, [this] {
      if (stopped_ || trim_pending_) return;
      trim_pending_ = true;
      trim_timer_.expires_after(std::chrono::seconds(1));
      trim_timer_.async_wait([this](error_code ec) {
        trim_pending_ = false;
        if (!ec) asio::post(blocking_, [] { malloc_trim(0); });
      });
    });
  }

  // Under `control_mutex_`: the server, told to stop, may end and go with
  // its io_context while the caller is still inside the post (releasing its
  // copy of the strand); the destructor waits for that.
  void request_stop() override {
    std::lock_guard lock(control_mutex_);
    if (control_closed_) return;
    asio::post(control_, [this] { stop(); });
  }

  bool stopping() const override { return stopping_.load(std::memory_order_acquire); }
  const ServerState& state() const override { return state_; }
  const HttpServerOptions& options() const override { return options_; }
  asio::thread_pool& blocking() override { return blocking_; }
  asio::thread_pool& readers() override { return readers_; }
  asio::thread_pool& quick_readers() override { return quick_readers_; }
  DiskWorkQueue& disk_work() override { return disk_work_; }
  const std::shared_ptr<MemoryBudget>& budget() const override { return budget_; }
  const std::shared_ptr<AnswerFiles>& answer_files() const override { return options_.answer_files; }

  // Runs the io_context on this thread; records the first failure and stops
  // the io_context so that every other thread returns too. What a
  // connection's work throws ends that connection and never gets here
  // (HttpSession::fault); only the server's own steps (accepting, signals,
  // the drain) can fail the whole server.
  void run_io() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& error) {
        fail(error.what());
      } catch (...) {
        fail("unexpected failure while serving");
      }
    }
  }

  void fail(std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(text);
    }
    io_.stop();
  }

  std::optional<std::string> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  // Takes the clients that wait in the listen backlog, a batch a turn of
  // the control strand, each accepted at once (the listener does not block)
  // on a strand of its own, guarded by its own fault sink
  // (fault_guarded_executor.h). At the limit, every client waiting in the
  // backlog is first taken into the waiting room while it has room
  // (waiting_room.h), so that each is seen and counts among the clients the
  // places are shared by, and those that waited there `room_wait` are turned
  // away; then a place is made (connection_registry.h, MAKING ROOM)
  // for the client whose turn it is, those that stay within their part
  // first, and that client's oldest connection is placed. When no place can
  // be made yet, the loop waits for one to be made (the registry's resume,
  // or the time it names), for the room's oldest wait to end and, while the
  // backlog was left empty, for another client to come. So a flood of new
  // connections is taken at the pace of this loop alone, not of a
  // handler's turn (and a thread's wake-up) for each, and one client's many
  // connections keep no other client's first one waiting behind them. An
  // accept that fails for want of descriptors (or memory) is tried again
  // shortly, at the limit as below it, and, with none in the room to
  // place, makes room as below it.
  void accept() {
    if (stopped_) return;
    // One accepting loop: whatever of a turn before is still to come (a
    // resume, a timer, a wait) finds its turn over.
    const std::uint64_t turn = ++accept_turn_;
    // Called where nothing may fail (connection_registry.h, ENDS): the turn
    // is handed to the wake thread, which resumes the loop.
    auto resume = [this, turn]() noexcept {
      resume_turn_.store(turn, std::memory_order_release);
      woken_->wake();
    };
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
      if (!registry_->has_room()) {
        // One reading of the clock for the turn: the waits it turns away
        // and the time it looks again agree (room_look_again_at).
        const Clock::time_point now = Clock::now();
        const Backlog backlog = accept_into_waiting_room(now);
        turn_away_expired(now);
        const std::optional<std::string> client = next_client();
        if (!client) {
          if (backlog == Backlog::kNoDescriptor) return make_room_for_a_descriptor(resume);
          if (backlog == Backlog::kFailed) return accept_again_soon();
          return wait_for_a_client();
        }
        const ConnectionRegistry::Room room =
            registry_->make_room(resume, /*short_of_descriptors=*/false, &*client);
        if (!room.free) {
          std::optional<Clock::time_point> again =
              room_look_again_at(now, room.ask_again_at, *waiting_.oldest_came() + options_.room_wait,
                                 registry_->may_turn_away());
          // The backlog still holds what could not be accepted: again
          // shortly, never on the listener, which stays readable.
          if (backlog == Backlog::kNoDescriptor || backlog == Backlog::kFailed) {
            again = std::min(again.value_or(Clock::time_point::max()), now + kAcceptRetry);
          }
          if (again) accept_again_at(*again);
          if (backlog == Backlog::kEmpty) wait_for_a_client();
          return;
        }
        start_session(place(*client));
        continue;
      }
      if (const std::optional<std::string> client = next_client()) {
        start_session(place(*client));
        continue;
      }
      std::optional<Accepted> next;
      switch (accept_one(next)) {
        case Backlog::kTaken:
          start_session(std::move(*next));
          continue;
        case Backlog::kEmpty:
          return wait_for_a_client();
        case Backlog::kEnded:
          continue;
        case Backlog::kNoDescriptor:
          return make_room_for_a_descriptor(resume);
        case Backlog::kFailed:
          return accept_again_soon();
      }
    }
    // More may wait: the next batch once the strand has done what else it
    // has to (a stop, a signal).
    asio::post(control_, [this, turn] {
      if (turn == accept_turn_) accept();
    });
  }

  // Out of descriptors (the process's or the system's): a connection gives
  // way as at the limit, and the client is accepted once it has ended; when
  // none may yet, again when one may, or shortly (the descriptors may be
  // held by something else than connections).
  void make_room_for_a_descriptor(ConnectionRegistry::Resume resume) {
    const ConnectionRegistry::Room room = registry_->make_room(std::move(resume), /*short_of_descriptors=*/true);
    if (!room.free) {
      accept_again_at(std::min(room.ask_again_at.value_or(Clock::time_point::max()), Clock::now() + kAcceptRetry));
    }
  }

  // Woken (wake_thread.h): the shares of the budget let go are released,
  // and the accepting loop, resumed in its turn, goes on.
  void on_wake() {
    if (budget_) budget_->release_let_go();
    const std::uint64_t turn = resume_turn_.exchange(0, std::memory_order_acq_rel);
    if (turn == 0) return;
    asio::post(control_, [this, turn] {
      if (turn == accept_turn_) accept();
    });
  }

  // A connection accepted, on its strand, with its fault sink and its
  // peer's client key.
  struct Accepted {
    tcp::socket socket;
    std::shared_ptr<SessionFaults> faults;
    std::string client;
  };

  // What accepting one from the backlog came to.
  enum class Backlog : std::uint8_t {
    kTaken,         // a connection
    kEmpty,         // none waits
    kEnded,         // one that ended in the backlog: the next one
    kNoDescriptor,  // none free, the process's or the system's
    kFailed,        // out of memory for the socket: again shortly
  };

  Backlog accept_one(std::optional<Accepted>& accepted) {
    auto faults = std::make_shared<SessionFaults>();
    tcp::socket socket(asio::any_io_executor(FaultGuardedExecutor(asio::make_strand(io_), faults)));
    error_code ec;
    acceptor_.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Backlog::kEmpty;
    if (ec == asio::error::connection_aborted) return Backlog::kEnded;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
      // The system refuses the descriptor before it looks at the backlog:
      // with no client waiting there, the failure is no client's, and
      // nothing gives way for it (the next client to come meets it again).
      pollfd listener{acceptor_.native_handle(), POLLIN, 0};
      return ::poll(&listener, 1, 0) == 0 ? Backlog::kEmpty : Backlog::kNoDescriptor;
    }
    if (ec) return Backlog::kFailed;
    error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    std::string client = peer_client_key(peer.address());
    accepted.emplace(Accepted{std::move(socket), std::move(faults), std::move(client)});
    return Backlog::kTaken;
  }

  // No place is free: the clients waiting in the backlog wait in the
  // waiting room instead, every one that comes (from `now`); in a full room
  // the newest of the client holding most in all gives way (it may be the
  // one taken; waiting_room.h), as long as connections that give way there
  // can be turned away (connection_registry.h, TURNED AWAY). Answers what
  // ended the taking: kEmpty (the backlog was left empty: a client that
  // comes may be taken in too), kNoDescriptor or kFailed (as accept_one),
  // or kTaken: the room is full and none may be turned away (more may wait).
  Backlog accept_into_waiting_room(Clock::time_point now) {
    for (;;) {
      if (waiting_.full() && !registry_->may_turn_away()) return Backlog::kTaken;
      std::optional<Accepted> next;
      const Backlog got = accept_one(next);
      if (got == Backlog::kEnded) continue;
      if (got != Backlog::kTaken) return got;
      const std::string client = next->client;
      registry_->wait_for_place(client);
      std::optional<Accepted> given_way = waiting_.take(
          client, std::move(*next), now, [this](const std::string& key) { return registry_->places_held(key); },
          [](Accepted& waiting) { return receive_queue_holds_bytes(waiting.socket.native_handle()); });
      if (given_way) turn_away_from_room(std::move(*given_way));
    }
  }

  // The connections that waited in the room `room_wait` by `now` are turned
  // away, the oldest first, as many as may be (the next once one of those
  // turned away has ended, which resumes this loop).
  void turn_away_expired(Clock::time_point now) {
    while (registry_->may_turn_away()) {
      std::optional<Accepted> expired = waiting_.expired(now, options_.room_wait);
      if (!expired) return;
      turn_away_from_room(std::move(*expired));
    }
  }

  void turn_away_from_room(Accepted accepted) {
    registry_->stop_waiting_for_place(accepted.client);
    turn_away(std::move(accepted));
  }

  // The client of the waiting room placed next: the first in turn within
  // its part of the places, else the first in turn; none when the room is
  // empty.
  std::optional<std::string> next_client() {
    return waiting_.next_client([this](const std::string& client) { return registry_->room_in_part(client); });
  }

  // The oldest connection of `client` leaves the waiting room to be placed.
  Accepted place(const std::string& client) {
    std::optional<Accepted> placed = waiting_.next_of(client);
    registry_->stop_waiting_for_place(client);
    return std::move(*placed);
  }

  // One wait at a time for a client to come; it calls the accepting loop
  // whatever the turn, which is over by then or does no harm.
  void wait_for_a_client() {
    if (std::exchange(awaiting_client_, true)) return;
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      awaiting_client_ = false;
      if (stopped_ || ec == asio::error::operation_aborted) return;
      if (ec) return accept_again_soon();
      accept();
    });
  }

  // A connection that cannot even be set up is dropped (closed with its
  // socket); accepting goes on.
  void start_session(Accepted accepted) noexcept {
    try {
      error_code ignored;
      accepted.socket.set_option(tcp::no_delay(true), ignored);
      // A request sent as the connection opened is often in by now (the
      // client waited in the backlog or the waiting room): its connection
      // is not idle.
      const bool received = receive_queue_holds_bytes(accepted.socket.native_handle());
      auto session = std::make_shared<HttpSession>(*this, registry_, std::move(accepted.socket),
                                                   std::move(accepted.faults), accepted.client);
      registry_->add(session, std::move(accepted.client), received);
      session->start();
    } catch (...) {
    }
  }

  // A connection that gave way in the waiting room: read for a moment, so
  // that a request sent as it opened is answered 503 with Retry-After.
  void turn_away(Accepted accepted) noexcept {
    try {
      auto session = std::make_shared<HttpSession>(*this, registry_, std::move(accepted.socket),
                                                   std::move(accepted.faults), std::move(accepted.client));
      registry_->add_turned_away(session);
      session->start_turned_away(kTurnedAwayRead);
    } catch (...) {
    }
  }

  // After a failed accept: again shortly rather than spin.
  void accept_again_soon() { accept_again_at(Clock::now() + kAcceptRetry); }

  void accept_again_at(Clock::time_point when) {
    retry_timer_.expires_at(when);
    retry_timer_.async_wait([this, turn = accept_turn_](error_code wait_error) {
      if (!wait_error && turn == accept_turn_) accept();
    });
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true, std::memory_order_release);
    error_code ignored;
    acceptor_.close(ignored);
    // The waits of the room end with it: its clients no longer count among
    // those the places are shared by.
    waiting_.clear([this](Accepted waiting) { registry_->stop_waiting_for_place(waiting.client); });
    retry_timer_.cancel();
    serving_.reset();
    trim_timer_.cancel();
    signals_.cancel(ignored);
    registry_->stop_resuming();
    for (const std::shared_ptr<RegisteredConnection>& connection : registry_->open_connections()) {
      connection->begin_drain();
    }
  }

  asio::io_context& io_;
  const ServerState& state_;
  const HttpServerOptions& options_;
  asio::strand<asio::io_context::executor_type> control_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  asio::steady_timer trim_timer_;
  asio::signal_set signals_;
  asio::thread_pool blocking_;
  // The pieces of streamed answers are made here, so that the reads of run
  // history never take the threads of the other requests: those of large
  // reads (MemoryShare::heavy) and those without a share on `readers_`,
  // the others (and the first call of each, which measures) on
  // `quick_readers_`, so that a small read never waits behind large ones.
  asio::thread_pool readers_;
  asio::thread_pool quick_readers_;
  // The disk work of the answer files (disk_work_queue.h): slices read
  // back and holes punched first, texts moved there after.
  DiskWorkQueue disk_work_;
  std::shared_ptr<MemoryBudget> budget_;  // null: no budget
  bool stopped_ = false;       // on control_
  bool trim_pending_ = false;  // on control_
  std::uint64_t accept_turn_ = 0;  // on control_
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> serving_;  // on control_
  // The turn the registry last resumed (0: none since the wake thread
  // looked).
  std::atomic<std::uint64_t> resume_turn_{0};
  bool awaiting_client_ = false;   // on control_: an acceptor wait is under way
  WaitingRoom<Accepted> waiting_{kWaitingRoomCapacity};  // on control_
  std::atomic<bool> stopping_{false};
  std::shared_ptr<ConnectionRegistry> registry_;
  std::mutex control_mutex_;  // guards control_closed_ and every request_stop post
  bool control_closed_ = false;
  std::mutex mutex_;  // guards failure_
  std::optional<std::string> failure_;
  // Started last, stopped first (it reaches the members above).
  std::optional<WakeThread> woken_;
};

}  // namespace

std::expected<void, std::string> serve_http(ListeningSocket listener, const ServerState& state,
                                            const HttpServerOptions& options,
                                            const std::function<void(ServerControl&)>& on_serving) {
  const std::size_t io_threads = options.io_threads != 0 ? options.io_threads : online_cpus();
  const std::size_t blocking_threads =
      options.blocking_threads != 0 ? options.blocking_threads : std::max<std::size_t>(4, 2 * online_cpus());
  const std::size_t reader_threads =
      options.reader_threads != 0 ? options.reader_threads : std::max<std::size_t>(2, online_cpus() / 2);

  // A fixed bound, unlike the allocator's own, which grows with the blocks
  // freed (see the header comment); fixing it also keeps the allocator from
  // raising its bound on the free memory an arena's end may keep.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBody));

  std::optional<SignalActionsGuard> signal_actions;
  if (options.watch_signals) signal_actions.emplace();
  try {
    asio::io_context io(static_cast<int>(io_threads));
    Server server(io, state, options, blocking_threads, reader_threads);
    if (auto adopted = server.adopt(listener); !adopted) return adopted;
    if (options.watch_signals) {
      if (auto watched = server.watch_signals(); !watched) return watched;
    }
    server.start_accepting();
    if (on_serving) on_serving(server);

    std::vector<std::thread> threads;
    std::optional<std::string> start_failure;
    try {
      for (std::size_t i = 1; i < io_threads; ++i) threads.emplace_back([&server] { server.run_io(); });
    } catch (const std::exception& error) {
      start_failure = std::string("could not start the server threads: ") + error.what();
      server.request_stop();
    }
    server.run_io();
    for (std::thread& thread : threads) thread.join();
    if (start_failure) return std::unexpected(std::move(*start_failure));
    if (std::optional<std::string> failure = server.failure()) return std::unexpected(std::move(*failure));
    return {};
  } catch (const std::exception& error) {
    return std::unexpected(std::string("could not start the server: ") + error.what());
  }
}

}  // namespace marnivole
