// <utility> first: Asio's headers use std::exchange without including it.
#include <utility>

#include "api/server/http_server.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/routes/memory_budget.h"
#include "api/server/client_key.h"
#include "api/server/connection_registry.h"
#include "api/server/fault_guarded_executor.h"
#include "api/server/request_framing.h"
#include "api/server/request_handlers.h"
#include "api/server/signal_actions_guard.h"
#include "api/server/socket_progress.h"
#include "api/server/streamed_body.h"
#include "api/server/write_pace.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr std::size_t kHeaderLimit = 64 * 1024;
// How many clients the accepting loop takes in one turn of its strand.
constexpr int kAcceptBatch = 64;
constexpr std::size_t kReadChunk = 8192;
// A request body or an answer this large, once freed, is worth handing back
// to the operating system (see Server::return_freed_memory_soon); a block
// this large is mapped on its own (serve_http).
constexpr std::size_t kLargeBody = 256 * 1024;
// How often a write that waits for its client looks at what the client has
// taken (write_pace.h): often enough that a client reading along is never
// seen as stalled (HttpServerOptions::make_room_stall), and that the write
// time limit is kept to within this.
constexpr std::chrono::milliseconds kLongestProgressLook{250};
constexpr std::chrono::milliseconds kShortestProgressLook{10};

std::size_t online_cpus() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

// The date header's value (IMF-fixdate), recomputed once per second per
// thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                  kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    cached_second = now;
  }
  return text;
}

// Statuses whose answers carry no body and no content-length.
bool status_has_no_body(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

void push_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

// The status line and header fields of an answer (`streamed`: its body is
// written as it is made, chunked on HTTP/1.1, delimited by the close on
// HTTP/1.0).
std::string answer_head(const HttpAnswer& answer, unsigned version, bool keep_alive, bool streamed) {
  std::string head;
  head.reserve(160);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  push_decimal(head, answer.status);
  head += ' ';
  const http::status status = http::int_to_status(answer.status);
  if (status != http::status::unknown) head += http::obsolete_reason(status);
  head += "\r\n";
  if (!answer.content_type.empty()) {
    head += "content-type: ";
    head += answer.content_type;
    head += "\r\n";
  }
  if (streamed) {
    if (version != 10) head += "transfer-encoding: chunked\r\n";
  } else if (!status_has_no_body(answer.status)) {
    head += "content-length: ";
    push_decimal(head, answer.body_size());
    head += "\r\n";
  }
  if (!answer.allow.empty()) {
    head += "allow: ";
    head += answer.allow;
    head += "\r\n";
  }
  for (const auto& [name, value] : answer.fields) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!keep_alive) {
    head += "connection: close\r\n";
  } else if (version == 10) {
    head += "connection: keep-alive\r\n";
  }
  head += "date: ";
  head += http_date();
  head += "\r\n\r\n";
  return head;
}

// The path-and-query part of a request target: an origin-form target as it
// is; of an absolute-form target ("http://host/p?q") the part from the
// first "/" after the authority ("/" when there is none).
std::string origin_form(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  const std::size_t path = target.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) return "/";
  if (target[path] == '?') return "/" + std::string(target.substr(path));
  return std::string(target.substr(path));
}

// A request the parser refused (as opposed to a connection that ended or
// timed out while it was read).
bool is_malformed_request(const error_code& ec) {
  return ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Server;
class Session;

// The parser of a request. Fields of a chunked body's trailer are dropped:
// a trailer is never read as part of the head, so nothing sent there (a
// credential, a second Host or Authorization) counts.
class RequestParser final : public http::request_parser<http::string_body> {
 private:
  void on_field_impl(http::field name, std::string_view name_text, std::string_view value, error_code&) override {
    if (is_header_done()) return;
    get().insert(name, name_text, value);
  }
};

// Where what escapes a connection's work goes (fault_guarded_executor.h):
// to the connection, which ends (Session::on_fault).
class SessionFaults final : public FaultSink {
 public:
  // Before the connection's first operation.
  void attach(std::weak_ptr<Session> session) { session_ = std::move(session); }
  void fault() noexcept override;

 private:
  std::weak_ptr<Session> session_;
};

// One connection. Registered (connection_registry.h) from its acceptance to
// its end: the registry is shared by the server and every session, since a
// session may outlive the server's own object when serving failed and the
// io_context destroys its pending handlers.
class Session : public RegisteredConnection, public std::enable_shared_from_this<Session> {
 public:
  // `socket` runs on a strand guarded by `faults` (Server::accept).
  Session(Server& server, std::shared_ptr<ConnectionRegistry> registry, tcp::socket socket,
          std::shared_ptr<SessionFaults> faults, std::string peer_client, std::chrono::milliseconds write_timeout)
      : server_(server),
        registry_(std::move(registry)),
        faults_(std::move(faults)),
        peer_client_(std::move(peer_client)),
        stream_(std::move(socket)),
        drain_timer_(stream_.get_executor()),
        share_timer_(stream_.get_executor()),
        pace_(write_timeout, Clock::now()),
        progress_timer_(stream_.get_executor()) {}
  ~Session() override;

  void start();
  void close_to_make_room(ConnectionPlace place) override;
  void begin_drain() override;
  // Something of the connection threw: on_fault, on its strand.
  void fault() noexcept;

 private:
  enum class Phase : std::uint8_t { kIdle, kReadingHead, kReadingBody, kBusy, kClosing, kClosed };

  void on_shutdown();
  void on_fault();
  void await_request();
  void on_first_bytes(error_code ec, std::size_t bytes);
  void read_head();
  void gather_head();
  void parse_head();
  void on_head(error_code ec, std::size_t bytes);
  void read_body();
  void body_ended();
  void on_body(error_code ec);
  void dispatch(bool body_over_limit);
  void write_answer(HttpAnswer answer);
  void write(std::vector<asio::const_buffer> buffers, std::move_only_function<void(error_code)> written);
  void look_at_progress_soon();
  bool look_at_client();
  void on_written(bool keep_alive, error_code ec);
  void keep_share(std::size_t bytes);
  void look_at_share();
  // A streamed answer (streamed_body.h), on the strand.
  void start_stream(bool keep_alive);
  void produce_piece();
  void call_producer();
  void await_share();
  void watch_client();
  void on_client_gone();
  void end_share_wait();
  void leave_share_queue();
  void give_way_while_waiting_for_share();
  void give_way_while_arriving();
  std::size_t bytes_left_by_cancel(error_code ec);
  void answer_busy_at_once();
  void stop_watching_client();
  void on_share_granted();
  void on_share_timeout();
  void answer_busy();
  HttpAnswer busy_answer();
  void on_piece(BodyPiece piece);
  void write_piece(std::string text, bool more);
  void on_piece_written(bool more, error_code ec);
  void set_reset_on_close(bool reset);
  void reset_now();
  void answer_and_close(HttpAnswer answer);
  bool request_complete();
  RequestFraming framing() const;
  std::string_view request_line() const;
  // An executor of one of the server's pools whose jobs end this
  // connection, not the pool's thread, when they throw.
  FaultGuardedExecutor<asio::thread_pool::executor_type> guarded(asio::thread_pool& pool) const {
    return {pool.get_executor(), faults_};
  }
  void release_buffers();
  bool holds_large_body() const;
  void graceful_close();
  void drain();
  void close_now();

  Server& server_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<SessionFaults> faults_;
  // The client its peer's address names (client_key.h): a request's share
  // counts for it unless the request names a subject.
  const std::string peer_client_;
  beast::tcp_stream stream_;
  // Bounds, once the server drains, the wait for a body still arriving.
  asio::steady_timer drain_timer_;
  // The request's share of the memory budget (memory_budget.h), while its
  // answer is made and written; the time limit of a wait for it.
  std::shared_ptr<MemoryShare> share_;
  asio::steady_timer share_timer_;
  bool awaiting_share_ = false;
  // The producer's call ended without its share while a piece was being
  // written: the wait begins once that piece is out.
  bool share_after_write_ = false;
  // What the share held when the frame last looked (after a piece).
  std::size_t share_seen_ = 0;
  // The write under way and what follows it; what the system took of it so
  // far, and of the writes before; the write rule (look_at_client).
  bool write_waits_ = false;
  std::move_only_function<void(error_code)> written_;
  std::uint64_t write_accepted_ = 0;
  std::uint64_t sent_ = 0;
  WritePace pace_;
  asio::steady_timer progress_timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::kIdle;
  // The request was handed on to be answered (a blocking call), or its
  // answer's write began: a fault can no longer be answered. And whether
  // the connection faulted already.
  bool answer_begun_ = false;
  bool faulted_ = false;
  // Chosen to give way at the limit before its request was complete
  // (give_way_while_arriving): no further read is begun.
  bool giving_way_ = false;
  bool shutting_down_ = false;
  bool first_request_ = true;
  bool large_body_served_ = false;
  std::size_t head_scanned_ = 0;  // of the buffered head, by gather_head
  bool close_after_answer_ = false;
  bool head_request_ = false;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  Clock::time_point head_deadline_;
  HttpAnswer answer_;
  std::string answer_head_;
  // The streamed answer in progress (its producer is in answer_ while no
  // piece is being made): whether it is, whether its head went out (with the
  // first piece), the keep-alive decided with its head, whether a piece is
  // being made or written, the piece and chunk head being written, and the
  // piece made meanwhile.
  bool streaming_ = false;
  bool stream_started_ = false;
  bool stream_keep_alive_ = false;
  bool producing_ = false;
  bool writing_ = false;
  std::string piece_;
  std::string chunk_head_;
  bool has_waiting_piece_ = false;
  bool waiting_more_ = false;
  std::string waiting_piece_;
  std::size_t streamed_bytes_ = 0;  // of the pieces written so far
};

class Server final : public ServerControl {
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
        budget_(options.memory_budget == 0 ? nullptr : std::make_shared<MemoryBudget>(options.memory_budget)),
        registry_(std::make_shared<ConnectionRegistry>(options.max_connections, options.make_room_grace,
                                                       options.make_room_stall)) {}

  ~Server() override {
    {
      std::lock_guard lock(control_mutex_);
      control_closed_ = true;
    }
    registry_->stop_resuming();
    // A wait left when serving failed holds its connection.
    if (budget_) budget_->cancel_all();
    readers_.join();
    quick_readers_.join();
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

  void start_accepting() {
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
  void return_freed_memory_soon() {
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

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  const ServerState& state() const { return state_; }
  const HttpServerOptions& options() const { return options_; }
  asio::thread_pool& blocking() { return blocking_; }
  asio::thread_pool& readers() { return readers_; }
  asio::thread_pool& quick_readers() { return quick_readers_; }
  const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }


  // Runs the io_context on this thread; records the first failure and stops
  // the io_context so that every other thread returns too. What a
  // connection's work throws ends that connection and never gets here
  // (Session::on_fault); only the server's own steps (accepting, signals,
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
  // (fault_guarded_executor.h); at the limit, a place is made for each
  // client that waits (connection_registry.h). Then waits for the next
  // client, or, when no place can be made yet, for one to be. So a flood of
  // new connections is taken at the pace of this loop alone, not of a
  // handler's turn (and a thread's wake-up) for each.
  void accept() {
    if (stopped_) return;
    // One accepting loop: whatever of a turn before is still to come (a
    // resume, a timer, a wait) finds its turn over.
    const std::uint64_t turn = ++accept_turn_;
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
      if (!registry_->has_room()) {
        if (!client_waits()) return wait_for_a_client(turn);
        const ConnectionRegistry::Room room = registry_->make_room([this, turn] {
          asio::post(control_, [this, turn] {
            if (turn == accept_turn_) accept();
          });
        });
        if (!room.free) {
          if (room.ask_again_at) accept_again_at(*room.ask_again_at);
          return;
        }
      }
      auto faults = std::make_shared<SessionFaults>();
      tcp::socket socket(asio::any_io_executor(FaultGuardedExecutor(asio::make_strand(io_), faults)));
      error_code ec;
      acceptor_.accept(socket, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return wait_for_a_client(turn);
      // A connection that ended in the backlog: the next one.
      if (ec == asio::error::connection_aborted) continue;
      // Out of descriptors: again shortly rather than spin.
      if (ec) return accept_again_soon();
      start_session(std::move(socket), std::move(faults));
    }
    // More may wait: the next batch once the strand has done what else it
    // has to (a stop, a signal).
    asio::post(control_, [this, turn] {
      if (turn == accept_turn_) accept();
    });
  }

  // Whether a client waits in the listen backlog now.
  bool client_waits() {
    pollfd waiting{acceptor_.native_handle(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

  void wait_for_a_client(std::uint64_t turn) {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this, turn](error_code ec) {
      if (stopped_ || ec == asio::error::operation_aborted) return;
      if (ec) return accept_again_soon();
      if (turn == accept_turn_) accept();
    });
  }

  // A connection that cannot even be set up is dropped (closed with its
  // socket); accepting goes on.
  void start_session(tcp::socket socket, std::shared_ptr<SessionFaults> faults) noexcept {
    try {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const tcp::endpoint peer = socket.remote_endpoint(ignored);
      std::string client = peer_client_key(peer.address());
      auto session = std::make_shared<Session>(*this, registry_, std::move(socket), std::move(faults), client,
                                               options_.write_timeout);
      registry_->add(session, std::move(client));
      session->start();
    } catch (...) {
    }
  }

  // After a failed accept: again shortly rather than spin.
  void accept_again_soon() { accept_again_at(Clock::now() + std::chrono::milliseconds(50)); }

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
    retry_timer_.cancel();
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
  std::shared_ptr<MemoryBudget> budget_;  // null: no budget
  bool stopped_ = false;       // on control_
  bool trim_pending_ = false;  // on control_
  std::uint64_t accept_turn_ = 0;  // on control_
  std::atomic<bool> stopping_{false};
  std::shared_ptr<ConnectionRegistry> registry_;
  std::mutex control_mutex_;  // guards control_closed_ and every request_stop post
  bool control_closed_ = false;
  std::mutex mutex_;  // guards failure_
  std::optional<std::string> failure_;
};

Session::~Session() { registry_->remove(*this); }

void SessionFaults::fault() noexcept {
  if (std::shared_ptr<Session> session = session_.lock()) session->fault();
}

void Session::start() {
  faults_->attach(weak_from_this());
  shutting_down_ = server_.stopping();
  head_deadline_ = Clock::now() + server_.options().head_timeout;
  await_request();
}

// As it was chosen (the registry's place, which its handlers read too, so
// that a request completed or a share granted meanwhile is not served):
// chosen while its request was still arriving or after its answer, it
// closes; chosen while its request waits for its share, it gives way as a
// wait past its time limit does (503 when nothing of its answer went out);
// chosen while its answer's write had stalled, it is reset while that
// answer is under way, so that the client never takes the cut answer for a
// whole one and the unsent rest is dropped at once (an answer written whole
// meanwhile is not cut: the connection closes).
void Session::close_to_make_room(ConnectionPlace place) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), place] {
    if (self->phase_ == Phase::kClosed) return;
    if (place == ConnectionPlace::kParked) return self->give_way_while_waiting_for_share();
    if (place == ConnectionPlace::kWaiting) return self->give_way_while_arriving();
    if (place == ConnectionPlace::kWriting && (self->write_waits_ || self->streaming_)) return self->reset_now();
    self->close_now();
  });
}

void Session::fault() noexcept {
  try {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->on_fault(); });
  } catch (...) {
    // Nothing can be posted: the connection ends with its last reference.
  }
}

// Whatever escaped the connection's work ends the connection, and only it:
// with a 500 while nothing of an answer is under way (the request, whole or
// not, is not read further), else at once, reset, so that the client never
// takes a cut answer for a whole one; so does a second fault.
void Session::on_fault() {
  if (phase_ == Phase::kClosed) return;
  if (std::exchange(faulted_, true) || answer_begun_ || phase_ == Phase::kClosing) return reset_now();
  stream_.expires_never();
  drain_timer_.cancel();
  phase_ = Phase::kBusy;
  answer_and_close(plain_text_answer(500, "Internal Server Error"));
}

void Session::begin_drain() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->on_shutdown(); });
}

void Session::on_shutdown() {
  shutting_down_ = true;
  if (phase_ == Phase::kIdle) return stream_.cancel();
  // A request waiting for its share is answered 503 now (a stream in
  // progress waits on, within the time limit below).
  if (awaiting_share_ && !stream_started_) return on_share_timeout();
  // A body still arriving would hold the drain for as long as the client
  // keeps it back, for ever if it stalls: it gets one head time limit from
  // now, then the connection closes unanswered (the request never reached
  // the service). A head being read has its own time limit already.
  if (phase_ == Phase::kReadingBody) {
    drain_timer_.expires_after(server_.options().head_timeout);
    drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->phase_ == Phase::kReadingBody) self->close_now();
    });
  }
  // A streamed answer goes on (a reader that stops is cut by the write time
  // limit), but one that a slow reader would stretch without end gets one
  // write time limit from now to finish, then is cut.
  if (streaming_) {
    drain_timer_.expires_after(server_.options().write_timeout);
    drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->streaming_) self->reset_now();
    });
  }
}

void Session::await_request() {
  answer_begun_ = false;
  registry_->begin_waiting(*this);
  if (buffer_.size() > 0) return read_head();  // a pipelined request
  phase_ = Phase::kIdle;
  if (shutting_down_) return close_now();
  stream_.expires_at(first_request_ ? head_deadline_ : Clock::now() + server_.options().idle_timeout);
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Session::on_first_bytes, shared_from_this()));
}

void Session::on_first_bytes(error_code ec, std::size_t bytes) {
  if (ec && (bytes = bytes_left_by_cancel(ec)) == 0) return close_now();
  buffer_.commit(bytes);
  if (!first_request_) head_deadline_ = Clock::now() + server_.options().head_timeout;
  read_head();
}

void Session::read_head() {
  phase_ = Phase::kReadingHead;
  stream_.expires_at(head_deadline_);
  head_scanned_ = 0;
  gather_head();
}

// The head is gathered whole before it is parsed (request_framing.h): a line
// that a bare LF ends is refused as soon as it is in. The parser takes only
// CRLF line ends, and once it waits for more it waits for the CRLF CRLF
// that ends the head, which a client that ends its lines with LF alone
// never sends: it would hold the connection until the head's time limit.
void Session::gather_head() {
  const auto data = buffer_.cdata();
  const std::string_view buffered(static_cast<const char*>(data.data()), data.size());
  switch (find_head_end(buffered, head_scanned_)) {
    case HeadEnd::kComplete:
      return parse_head();
    case HeadEnd::kBareLineFeed:
      stream_.expires_never();
      phase_ = Phase::kBusy;
      return answer_and_close(plain_text_answer(400, "Bad request: a line ends in a bare LF"));
    case HeadEnd::kIncomplete:
      break;
  }
  // Past the limit the parser answers for it (431).
  if (buffered.size() > kHeaderLimit) return parse_head();
  head_scanned_ = buffered.size();
  if (giving_way_) return close_now();
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t bytes) {
    if (ec && (bytes = self->bytes_left_by_cancel(ec)) == 0) {
      self->stream_.expires_never();
      return self->close_now();  // time limit, end of stream, reset
    }
    self->buffer_.commit(bytes);
    self->gather_head();
  });
}

void Session::parse_head() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The body limit is applied once the head is in (see on_head), so that a
  // declared length over it never cuts the head short.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  http::async_read_header(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_head, shared_from_this()));
}

void Session::on_head(error_code ec, std::size_t) {
  stream_.expires_never();
  phase_ = Phase::kBusy;
  if (ec == http::error::header_limit) return answer_and_close(plain_text_answer(431, "Request header fields too large"));
  if (ec == http::error::bad_version && names_another_http_version(request_line())) {
    return answer_and_close(plain_text_answer(505, "HTTP version not supported"));
  }
  if (is_malformed_request(ec)) return answer_and_close(plain_text_answer(400, "Bad request"));
  if (ec) return close_now();  // time limit, end of stream, reset
  const auto& request = parser_->get();
  version_ = request.version();
  if (version_ != 10 && version_ != 11) {
    version_ = 11;
    return answer_and_close(plain_text_answer(505, "HTTP version not supported"));
  }
  switch (framing()) {
    case RequestFraming::kUsable:
      break;
    case RequestFraming::kFaulty:
      return answer_and_close(plain_text_answer(400, "Bad request"));
    case RequestFraming::kUnknownCoding:
      return answer_and_close(plain_text_answer(501, "Transfer coding not implemented"));
  }
  head_request_ = request.method() == http::verb::head;
  keep_alive_ = request.keep_alive();
  if (parser_->is_done()) return dispatch(false);
  const auto declared_length = parser_->content_length();
  if (declared_length && *declared_length > kRequestBodyLimit) {
    // Not read: the answer goes out and the connection closes.
    close_after_answer_ = true;
    return dispatch(true);
  }
  parser_->body_limit(kRequestBodyLimit);
  phase_ = Phase::kReadingBody;
  // The whole body within its time limit, however it trickles in: else a
  // client holds the connection and its buffers for as long as it likes.
  stream_.expires_after(server_.options().body_timeout);
  parser_->eager(true);
  const auto expect = request.find(http::field::expect);
  if (version_ == 11 && expect != request.end() && ascii_equal_ignoring_case(expect->value(), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code write_error, std::size_t) {
                        if (write_error) return self->close_now();
                        self->read_body();
                      });
    return;
  }
  read_body();
}

// The body is parsed as it arrives. What the parser must have whole before
// it takes any of it, a chunk's size line (with its extensions) or the
// trailer (from the last chunk's line to the empty line), is bounded as a
// head is: it is offered at most kHeaderLimit bytes at a time, and one that
// does not fit them is refused, 400, and the connection closes.
void Session::read_body() {
  error_code ec;
  while (!parser_->is_done()) {
    const std::size_t offered = std::min(buffer_.size(), kHeaderLimit);
    if (offered == 0) break;
    const std::size_t used = parser_->put(asio::buffer(buffer_.data().data(), offered), ec);
    buffer_.consume(used);
    if (ec && ec != http::error::need_more) return on_body(ec);
    ec = {};
    if (used != 0) continue;
    if (offered < kHeaderLimit) break;
    body_ended();
    return answer_and_close(plain_text_answer(400, "Bad request: a chunk line or the trailer exceeds 65536 bytes"));
  }
  if (parser_->is_done()) return on_body(ec);
  if (giving_way_) return close_now();
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code read_error,
                                                                                  std::size_t bytes) {
    if (read_error) return self->on_body(read_error);  // time limit, end of stream, reset
    self->buffer_.commit(bytes);
    self->read_body();
  });
}

void Session::body_ended() {
  stream_.expires_never();
  phase_ = Phase::kBusy;
  drain_timer_.cancel();
}

void Session::on_body(error_code ec) {
  body_ended();
  if (ec == http::error::body_limit) {
    close_after_answer_ = true;
    return dispatch(true);
  }
  if (is_malformed_request(ec)) return answer_and_close(plain_text_answer(400, "Bad request: the body cannot be read"));
  if (ec) return close_now();
  dispatch(false);
}

void Session::dispatch(bool body_over_limit) {
  if (!request_complete()) return;
  auto& message = parser_->get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = origin_form(message.target());
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  if (!body_over_limit) request.body = std::move(message.body());
  large_body_served_ = request.body && request.body->capacity() >= kLargeBody;

  const RouteLookup lookup = server_.state().router.find(request.method, target_path(request.target));
  // A share for the requests the application service answers (they alone
  // read run history); its wait, if any, is between the answer's pieces.
  if (lookup.handler == RouteHandler::kEffect || lookup.handler == RouteHandler::kMcp) {
    share_ = request_share(server_.budget(), peer_client_);
    request.memory = share_;
  }
  if (lookup.outcome == RouteLookup::Outcome::kNotFound) {
    HttpAnswer answer;
    answer.status = 404;
    return write_answer(std::move(answer));
  }
  if (lookup.outcome == RouteLookup::Outcome::kMethodNotAllowed) {
    HttpAnswer answer;
    answer.status = 405;
    answer.allow = lookup.allow;
    return write_answer(std::move(answer));
  }
  HandlerOutcome outcome = handle_request(server_.state(), lookup.handler, std::move(request), lookup.match);
  // A request that named a subject (its share counts for it, request_gate.h)
  // makes the connection that subject's (client_key.h).
  if (share_) registry_->name_client(*this, share_->client());
  if (HttpAnswer* answer = std::get_if<HttpAnswer>(&outcome)) return write_answer(std::move(*answer));

  // The service may block: run it on the blocking pool, answer here (a
  // service that runs on the I/O thread has answered already). The work
  // guard keeps the I/O threads serving until the answer is back.
  auto work = asio::make_work_guard(stream_.get_executor());
  answer_begun_ = true;
  asio::post(guarded(server_.blocking()), [self = shared_from_this(), call = std::move(std::get<BlockingCall>(outcome)),
                                           work = std::move(work)]() mutable {
    HttpAnswer answer = call_answer(call);
    asio::post(work.get_executor(), [self = std::move(self), answer = std::move(answer)]() mutable {
      self->write_answer(std::move(answer));
    });
  });
}

void Session::write_answer(HttpAnswer answer) {
  answer_begun_ = true;
  answer_ = std::move(answer);
  // A 1xx status as the final answer leaves the client waiting for another:
  // close the connection after it.
  const bool keep_alive =
      keep_alive_ && !close_after_answer_ && !shutting_down_ && !server_.stopping() && answer_.status >= 200;
  const bool streamed = static_cast<bool>(answer_.body_producer);
  if (streamed && !head_request_ && !status_has_no_body(answer_.status)) return start_stream(keep_alive);
  // What the request read to make it is gone: its share covers the answer
  // alone until it is written.
  keep_share(answer_.body.capacity() + answer_.body_tail.capacity());
  answer_head_ = answer_head(answer_, version_, keep_alive, streamed);
  std::vector<asio::const_buffer> buffers = {asio::buffer(answer_head_)};
  if (!head_request_ && !status_has_no_body(answer_.status)) {
    buffers.push_back(asio::buffer(answer_.body));
    buffers.push_back(asio::buffer(answer_.static_body.data(), answer_.static_body.size()));
    buffers.push_back(asio::buffer(answer_.body_tail));
  }
  write(std::move(buffers), [self = shared_from_this(), keep_alive](error_code ec) { self->on_written(keep_alive, ec); });
}

// The request's share of the memory budget shrinks to `bytes` (it holds
// nothing else in memory now).
void Session::keep_share(std::size_t bytes) {
  if (!share_) return;
  share_seen_ = share_->held();
  share_->keep(bytes);
  look_at_share();
}

// What the share held when the frame last looked, against what it holds
// now: a large part given back was freed into the allocator's arenas, whose
// free pages go back to the system soon.
void Session::look_at_share() {
  const std::size_t held = share_->held();
  if (share_seen_ >= held + kLargeBody) server_.return_freed_memory_soon();
  share_seen_ = held;
}

// One write of an answer (or of a piece of one), under the write rule
// (write_pace.h): the client must take what it is sent at the pace of
// kWriteSlice bytes a write time limit, else it has stopped reading (or
// reads too slowly to be served): the write is cancelled, and the
// connection closes (in `written`) and frees its place.
// What the client has taken is read off the connection's send queue while
// the write waits, not off the write itself: the system takes more of it
// only once a large part of its send buffer (megabytes, as it grows) has
// gone, which a client reading along slowly takes far longer than the limit
// to empty. Each byte the client takes is progress (connection_registry.h):
// a write that makes none for a while has stalled, and its connection may
// be closed to make room.
void Session::write(std::vector<asio::const_buffer> buffers, std::move_only_function<void(error_code)> written) {
  registry_->begin_writing(*this);
  written_ = std::move(written);
  write_waits_ = true;
  write_accepted_ = 0;
  stream_.expires_never();
  look_at_client();
  auto accepted = [self = this](const error_code& ec, std::size_t bytes) -> std::size_t {
    self->write_accepted_ = bytes;
    return asio::transfer_all()(ec, bytes);
  };
  asio::async_write(stream_, std::move(buffers), std::move(accepted),
                    [self = shared_from_this()](error_code ec, std::size_t bytes) {
                      self->write_waits_ = false;
                      self->write_accepted_ = 0;
                      self->sent_ += bytes;
                      self->progress_timer_.cancel();
                      self->registry_->end_writing(*self);
                      std::exchange(self->written_, nullptr)(ec);
                    });
  look_at_progress_soon();
}

// While the write waits: what the client takes, looked at now and then; one
// that falls behind the write rule ends the write.
void Session::look_at_progress_soon() {
  const auto& options = server_.options();
  const auto every = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::min(options.make_room_stall, options.write_timeout) / 4),
                                kShortestProgressLook, kLongestProgressLook);
  progress_timer_.expires_after(every);
  progress_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || !self->write_waits_) return;
    if (self->look_at_client()) return self->stream_.cancel();
    self->look_at_progress_soon();
  });
}

// What the client has taken of all that was sent on the connection (each
// byte is progress), and the window it offers, seen by the write rule
// (write_pace.h): true when a write waits and the client is behind it.
bool Session::look_at_client() {
  const int socket = stream_.socket().native_handle();
  const WritePace::Verdict verdict = pace_.look({.sent = sent_ + write_accepted_,
                                                 .queued = send_queue_bytes(socket),
                                                 .window = peer_window_bytes(socket),
                                                 .write_waits = write_waits_},
                                                Clock::now());
  if (verdict.progress) registry_->wrote(*this);
  return verdict.behind;
}

void Session::on_written(bool keep_alive, error_code ec) {
  // The request (and with it its body) is gone by now, and the answer goes
  // next: a large one was built from about as much memory as it holds (a
  // streamed one from its pieces and the reads that made them).
  const bool large_answer =
      answer_.body.capacity() + answer_.body_tail.capacity() + std::exchange(streamed_bytes_, 0) >= kLargeBody;
  if (std::exchange(large_body_served_, false) || large_answer) server_.return_freed_memory_soon();
  if (ec) return close_now();
  if (!keep_alive) return graceful_close();
  first_request_ = false;
  parser_.reset();
  // Moved out, not assigned over: a string given a short one keeps its
  // buffer, and an idle connection would hold its last answer's memory.
  std::exchange(answer_, HttpAnswer());
  share_.reset();
  share_seen_ = 0;
  await_request();
}

// Each piece is made on a reader pool whatever the service
// (streamed_body.h). The next piece is asked for as soon as one goes to the
// socket, so that making it overlaps its sending, but no further: at most
// one piece is written and one waits, and a client that stops reading stops
// the producer. The head goes out with the first piece, so that a producer
// that fails before it is answered as any failure is, and a body that comes
// whole in its first piece is an ordinary answer with its length.
void Session::start_stream(bool keep_alive) {
  streaming_ = true;
  stream_started_ = false;
  stream_keep_alive_ = keep_alive && version_ != 10;
  produce_piece();
}

void Session::produce_piece() {
  producing_ = true;
  if (share_ && share_->wanted() != 0) {
    // A share waits holding nothing: once the piece being written is out.
    if (writing_) {
      share_after_write_ = true;
      return;
    }
    return await_share();
  }
  call_producer();
}

// A large read's pieces are made on the readers of large reads, the others
// (and every first call, which measures) on the quick ones.
void Session::call_producer() {
  asio::thread_pool& pool = share_ && !share_->heavy() ? server_.quick_readers() : server_.readers();
  produce_body_piece(guarded(pool), stream_.get_executor(), std::exchange(answer_.body_producer, nullptr),
                     [self = shared_from_this()](BodyPiece piece) { self->on_piece(std::move(piece)); });
}

// The producer's call ended without its share of the memory budget
// (memory_budget.h): wait for it, holding no thread and none of the budget,
// then call again; past the wait's time limit the request is answered 503
// with Retry-After (or, were its answer begun, reset). A client that goes
// meanwhile leaves the queue at once.
void Session::await_share() {
  // When the server drains, a request whose answer has not begun gets no
  // share any more; a stream in progress waits as long as the drain lets it.
  if ((shutting_down_ || server_.stopping()) && !stream_started_) return answer_busy();
  awaiting_share_ = true;
  share_timer_.expires_after(server_.options().memory_wait);
  share_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->on_share_timeout();
  });
  watch_client();
  registry_->begin_parking(*this);
  server_.budget()->wait(*share_, [self = shared_from_this(), work = asio::make_work_guard(stream_.get_executor())]() mutable {
    asio::post(work.get_executor(), [self = std::move(self)] { self->on_share_granted(); });
  });
}

// While the request waits for its share, nothing is written or read on its
// connection but this: whether the client has reset it. What a client sends
// meanwhile, a pipelined request, is kept for after the answer, up to a
// head's limit; past it the connection is no longer watched. The end of
// what the client sends (it shut its side for writing, as a client that
// sends "connection: close" may, or closed) is no client gone: it may still
// read its answer, which it is given as any other (a client that closed
// resets the connection once that answer reaches it); the connection is no
// longer watched.
void Session::watch_client() {
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (!self->awaiting_share_ || ec == asio::error::operation_aborted) return;
    if (ec) return self->on_client_gone();
    char byte = 0;
    const ssize_t peeked = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) return;
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return self->on_client_gone();
    if (peeked > 0) {
      error_code read_error;
      const std::size_t available = self->stream_.socket().available(read_error);
      if (read_error) return self->on_client_gone();
      if (self->buffer_.size() + available > kHeaderLimit) return;
      const std::size_t read = self->stream_.socket().read_some(self->buffer_.prepare(available), read_error);
      if (read_error) return self->on_client_gone();
      self->buffer_.commit(read);
    }
    self->watch_client();
  });
}

void Session::stop_watching_client() {
  error_code ignored;
  stream_.socket().cancel(ignored);
}

void Session::on_client_gone() {
  if (!awaiting_share_) return;
  producing_ = false;
  streaming_ = false;
  reset_now();
}

// The request no longer waits for its share (given, given up, or taken back
// with its place): whether it goes on is the registry's to say
// (end_parking), before this.
void Session::end_share_wait() {
  awaiting_share_ = false;
  share_timer_.cancel();
  stop_watching_client();
}

// A connection that ends while its request waits for its share leaves the
// queue (granted meanwhile, the grant finds it closed).
void Session::leave_share_queue() {
  if (!awaiting_share_ || !server_.budget()->cancel(*share_)) return;
  end_share_wait();
}

// Chosen to make room while its request waits for its share (its grant, if
// it came meanwhile, is not used: the share lets it go when the connection
// ends): the wait ends as one past its time limit does, but without waiting
// for the client: a request whose answer has not begun is answered 503 with
// Retry-After when the socket takes that answer at once, and the connection
// closes (else it is reset); a stream in progress is reset.
void Session::give_way_while_waiting_for_share() {
  if (awaiting_share_) {
    server_.budget()->cancel(*share_);
    end_share_wait();
  }
  producing_ = false;
  streaming_ = false;
  if (phase_ == Phase::kClosed) return;
  if (stream_started_) return reset_now();
  answer_busy_at_once();
}

// A connection chosen to give way while its request was arriving (or before
// any came): its read is cancelled, and what that read brought decides, on
// this strand. Nothing, or a request still incomplete: the connection is
// closed unanswered. A request complete by then, one sent as the connection
// opened whose bytes were in before they were handled, is answered 503 with
// Retry-After by request_complete, as a request waiting for its share is.
void Session::give_way_while_arriving() {
  giving_way_ = true;
  stream_.cancel();
}

// What a read cancelled to give way leaves in the socket (bytes that came
// before the choice, not yet handled): taken at once into buffer_'s space
// as a read's, so that a request sent whole is answered, not dropped.
std::size_t Session::bytes_left_by_cancel(error_code ec) {
  if (ec != asio::error::operation_aborted || !giving_way_) return 0;
  const asio::mutable_buffer space = buffer_.prepare(kReadChunk);
  const ssize_t got = ::recv(stream_.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// 503 with Retry-After and the connection closed, none of the request's
// answer sent yet: its place is counted free already, so the answer goes
// out only if the socket takes it at once, else the connection is reset.
void Session::answer_busy_at_once() {
  const HttpAnswer busy = busy_answer();
  const std::string text = answer_head(busy, version_, /*keep_alive=*/false, /*streamed=*/false) + busy.body_text();
  const ssize_t sent = ::send(stream_.socket().native_handle(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(text.size())) return reset_now();
  close_now();
}

// The grant, the wait's time limit and the choice to make room each end the
// wait; the registry's place says which came first (end_parking): a
// request chosen to give way is answered by close_to_make_room, whatever
// came after.
void Session::on_share_granted() {
  if (!awaiting_share_) return;  // answered 503 meanwhile
  const bool go_on = registry_->end_parking(*this);
  end_share_wait();
  if (!go_on) return;
  if (phase_ == Phase::kClosed) {
    producing_ = false;
    streaming_ = false;
    return;
  }
  call_producer();
}

void Session::on_share_timeout() {
  // Granted meanwhile: the grant is on its way.
  if (!awaiting_share_ || !server_.budget()->cancel(*share_)) return;
  const bool go_on = registry_->end_parking(*this);
  end_share_wait();
  if (go_on) answer_busy();
}

// The request's wait for its share ends unanswered: 503 with Retry-After
// (or the refusal its answer gives, HttpAnswer::refusal) when nothing of
// its answer went out yet, else the connection is reset.
void Session::answer_busy() {
  producing_ = false;
  streaming_ = false;
  if (phase_ == Phase::kClosed) return;
  if (stream_started_) return reset_now();
  write_answer(busy_answer());
}

// The answer of a request whose wait for its share ends unanswered: 503
// with Retry-After, or the refusal its answer gives (HttpAnswer::refusal),
// with Retry-After too.
HttpAnswer Session::busy_answer() {
  HttpAnswer busy = answer_.refusal ? answer_.refusal(busy_effect()) : effect_answer(busy_effect());
  busy.fields.emplace_back("retry-after", std::to_string(kMemoryBusyRetrySeconds));
  return busy;
}

void Session::on_piece(BodyPiece piece) {
  producing_ = false;
  if (phase_ == Phase::kClosed) return;
  // The producer gives back what it no longer holds as its pieces leave.
  if (share_) look_at_share();
  if (!piece.more) {
    streaming_ = false;
    if (stream_started_) return reset_now();
    return write_answer(effect_answer(std::move(piece.more.error())));
  }
  const bool more = *piece.more;
  if (!stream_started_ && !more) {
    streaming_ = false;
    HttpAnswer whole = std::move(answer_);
    whole.body = std::move(piece.text);
    return write_answer(std::move(whole));
  }
  if (more) answer_.body_producer = std::move(piece.producer);
  if (more && piece.text.empty()) return produce_piece();
  if (!writing_) return write_piece(std::move(piece.text), more);
  waiting_piece_ = std::move(piece.text);
  waiting_more_ = more;
  has_waiting_piece_ = true;
}

void Session::write_piece(std::string text, bool more) {
  writing_ = true;
  piece_ = std::move(text);
  streamed_bytes_ += piece_.size();
  // The buffers name the session's own texts, which live until the write
  // is done; the sequence itself is copied into the operation.
  std::vector<asio::const_buffer> buffers;
  if (!std::exchange(stream_started_, true)) {
    answer_head_ = answer_head(answer_, version_, stream_keep_alive_, true);
    buffers.push_back(asio::buffer(answer_head_));
    // Until an HTTP/1.0 body is whole, closing its connection must reset it:
    // an orderly close would end the body as if it were complete.
    if (version_ == 10) set_reset_on_close(true);
  }
  if (version_ == 10) {
    buffers.push_back(asio::buffer(piece_));
  } else {
    if (!piece_.empty()) {
      chunk_head_ = chunk_head(piece_.size());
      buffers.push_back(asio::buffer(chunk_head_));
      buffers.push_back(asio::buffer(piece_));
      buffers.push_back(asio::buffer(kChunkEnd.data(), kChunkEnd.size()));
    }
    if (!more) buffers.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
  }
  write(std::move(buffers), [self = shared_from_this(), more](error_code ec) { self->on_piece_written(more, ec); });
  if (more && !producing_) produce_piece();
}

void Session::on_piece_written(bool more, error_code ec) {
  writing_ = false;
  stream_.expires_never();
  // Moved out, as an answer is (on_written): the piece's buffer goes now.
  std::exchange(piece_, std::string());
  if (ec) {
    // The client stopped reading (the time limit closed the socket) or went.
    streaming_ = false;
    share_after_write_ = false;
    return reset_now();
  }
  if (std::exchange(has_waiting_piece_, false)) return write_piece(std::move(waiting_piece_), waiting_more_);
  if (std::exchange(share_after_write_, false)) return await_share();
  if (more) return;  // the next piece is on its way
  streaming_ = false;
  if (version_ == 10) set_reset_on_close(false);
  on_written(stream_keep_alive_, ec);
}

// With it, closing the socket resets the connection instead of closing it in
// order.
void Session::set_reset_on_close(bool reset) {
  error_code ignored;
  stream_.socket().set_option(asio::socket_base::linger(reset, 0), ignored);
}

// Ends the connection with a reset instead of an orderly close: the client
// must not take what it got of a cut answer for the whole of it, and a close
// ends an HTTP/1.0 answer as if it were complete.
void Session::reset_now() {
  leave_share_queue();
  phase_ = Phase::kClosed;
  drain_timer_.cancel();
  set_reset_on_close(true);
  stream_.close();
}

// How the head just read names its target, host and credentials and frames
// its body (request_framing.h). A coding list judged to end in "chunked"
// must also be what the parser reads as chunked.
RequestFraming Session::framing() const {
  const auto& request = parser_->get();
  const auto [first, end] = request.equal_range(http::field::transfer_encoding);
  std::vector<std::string_view> codings;
  for (auto field = first; field != end; ++field) codings.push_back(field->value());
  const RequestFraming judged = judge_request_framing(RequestHead{
      .version = version_,
      .target = request.target(),
      .host_fields = request.count(http::field::host),
      .authorization_fields = request.count(http::field::authorization),
      .transfer_encodings = codings,
      .has_content_length = request.find(http::field::content_length) != request.end(),
  });
  if (judged == RequestFraming::kUsable && !codings.empty() && !parser_->chunked()) return RequestFraming::kFaulty;
  return judged;
}

// The first line of the head being read, without its line end.
std::string_view Session::request_line() const {
  const auto data = buffer_.cdata();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// The request is complete: from now on the connection is not closed to make
// room, unless it was chosen for that while the request was still arriving
// (then it is answered 503 with Retry-After and closed, and false).
bool Session::request_complete() {
  if (registry_->end_waiting(*this)) return true;
  answer_ = HttpAnswer{};  // the previous request's, if any: not this one's refusal
  answer_busy_at_once();
  return false;
}

void Session::answer_and_close(HttpAnswer answer) {
  if (!request_complete()) return;
  close_after_answer_ = true;
  head_request_ = false;
  keep_alive_ = false;
  write_answer(std::move(answer));
}

// Its answer is out: while it lingers, the connection may be closed at once
// to make room.
void Session::graceful_close() {
  phase_ = Phase::kClosing;
  registry_->begin_waiting(*this);
  if (holds_large_body()) server_.return_freed_memory_soon();
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(server_.options().close_linger);
  release_buffers();
  drain();
}

// What the request and its answer held: nothing of it is needed once the
// connection closes, and a lingering close may take a while.
void Session::release_buffers() {
  parser_.reset();
  std::exchange(answer_, HttpAnswer());
  if (!awaiting_share_) share_.reset();
  answer_head_ = std::string();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void Session::drain() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->close_now();
    self->drain();
  });
}

// Whether the request being read holds a large body (freed with the session
// or by release_buffers).
bool Session::holds_large_body() const {
  return parser_.has_value() && parser_->get().body().capacity() >= kLargeBody;
}

void Session::close_now() {
  leave_share_queue();
  if (phase_ != Phase::kClosed && holds_large_body()) server_.return_freed_memory_soon();
  phase_ = Phase::kClosed;
  drain_timer_.cancel();
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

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
