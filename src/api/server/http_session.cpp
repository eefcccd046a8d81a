// <utility> first: Asio's headers use std::exchange without including it.
#include <utility>

#include "api/server/http_session.h"

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "api/server/answer_head.h"
#include "api/server/handler_outcome.h"
#include "api/server/request_handlers.h"
#include "api/server/share_call.h"
#include "api/server/socket_progress.h"

namespace marnivole {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr std::size_t kDrainChunk = 8192;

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

}  // namespace

void SessionFaults::fault() noexcept {
  if (std::shared_ptr<HttpSession> session = session_.lock()) session->fault();
}

HttpSession::HttpSession(SessionHost& host, std::shared_ptr<ConnectionRegistry> registry, tcp::socket socket,
                         std::shared_ptr<SessionFaults> faults, std::string peer_client)
    : host_(host),
      registry_(std::move(registry)),
      faults_(std::move(faults)),
      peer_client_(std::move(peer_client)),
      stream_(std::move(socket)),
      drain_timer_(stream_.get_executor()),
      reader_(*this),
      writer_(*this, host.options().write_timeout, host.options().make_room_stall),
      wait_(*this) {}

HttpSession::~HttpSession() { registry_->remove(*this); }

void HttpSession::start() {
  {
    std::lock_guard lock(socket_mutex_);
    socket_fd_ = stream_.socket().native_handle();
  }
  faults_->attach(weak_from_this());
  shutting_down_ = host_.stopping();
  reader_.start();
  await_request();
}

// The timer first: once started, the connection's handlers may run on
// another thread, and they use the timer too.
void HttpSession::start_turned_away(std::chrono::steady_clock::duration grace) {
  drain_timer_.expires_after(grace);
  drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec && !self->closed()) self->reader_.give_way();
  });
  start();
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
void HttpSession::close_to_make_room(ConnectionStage stage) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), stage] {
    if (self->closed()) return;
    if (stage == ConnectionStage::kParked) return self->wait_.give_way();
    if (stage == ConnectionStage::kWaiting) return self->reader_.give_way();
    const AnswerWriter::State& writing = self->writer_.state();
    if (stage == ConnectionStage::kWriting && (writing.write_waits || writing.streaming)) return self->reset_now();
    self->close_now();
  });
}

// A peek, never a read: what it sees stays for the connection's own reader.
bool HttpSession::request_came() {
  std::lock_guard lock(socket_mutex_);
  return socket_fd_ >= 0 && receive_queue_holds_bytes(socket_fd_);
}

// Bytes its client has not taken (in the send queue: an answer cut, or one
// that gives way or ends with the server) go with a reset: closed in order,
// the kernel would go on holding them for a client that may never read,
// beyond every bound of the server's, and a client could take what it got
// of a cut answer for the whole of it.
void HttpSession::close_socket(bool reset) {
  reader_.end_wait();
  std::lock_guard lock(socket_mutex_);
  socket_fd_ = -1;
  if (!reset && send_queue_bytes(stream_.socket().native_handle()).value_or(0) != 0) reset = true;
  error_code ignored;
  if (reset) {
    set_reset_on_close(true);
  } else {
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  stream_.close();
}

void HttpSession::fault() noexcept {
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
void HttpSession::on_fault() {
  if (closed()) return;
  if (std::exchange(faulted_, true) || answer_begun_ || lifecycle_ == Lifecycle::kClosing) return reset_now();
  stream_.expires_never();
  drain_timer_.cancel();
  reader_.stop();
  answer_and_close(plain_text_answer(500, "Internal Server Error"));
}

void HttpSession::begin_drain() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->on_shutdown(); });
}

void HttpSession::on_shutdown() {
  shutting_down_ = true;
  const RequestReader::Reading reading = reader_.state().reading;
  if (reading == RequestReader::Reading::kIdle) return stream_.cancel();
  // A request waiting for its share is answered 503 now (a stream in
  // progress waits on, within the time limit below).
  if (wait_.state().awaiting && !writer_.state().stream_started) return wait_.time_out();
  // A body still arriving would hold the drain for as long as the client
  // keeps it back, for ever if it stalls: it gets one head time limit from
  // now, then the connection closes unanswered (the request never reached
  // the service). A head being read has its own time limit already.
  if (reading == RequestReader::Reading::kBody) {
    drain_timer_.expires_after(host_.options().head_timeout);
    drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->reader_.state().reading == RequestReader::Reading::kBody) self->close_now();
    });
  }
  // An answer being written or streamed goes on (a reader that stops is cut
  // by the write pace), but one that a slow reader would stretch without end
  // gets one write time limit from now to be taken whole, then is cut.
  if (writer_.state().streaming || writer_.state().write_waits) {
    drain_timer_.expires_after(host_.options().write_timeout);
    drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && (self->writer_.state().streaming || self->writer_.state().write_waits)) self->reset_now();
    });
  }
}

void HttpSession::await_request() {
  answer_begun_ = false;
  registry_->begin_waiting(*this,
                           /*received=*/reader_.buffer().size() > 0 || writer_.state().next_request_came);
  reader_.await_request();
}

void HttpSession::dispatch(bool body_over_limit) {
  if (!request_complete()) return;
  auto& message = reader_.parser().get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = origin_form(message.target());
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  if (!body_over_limit) request.body = std::move(message.body());
  large_body_served_ = request.body && request.body->capacity() >= kLargeBody;

  const ServerState& state = host_.state();
  const RouteLookup lookup = state.router.find(request.method, target_path(request.target));
  // A share for the requests the application service answers (they alone
  // read run history); its wait, if any, is between the answer's pieces.
  if (lookup.handler == RouteHandler::kEffect || lookup.handler == RouteHandler::kMcp) {
    share_ = request_share(host_.budget(), peer_client_);
    if (share_) {
      // Its calls reach this request's share alone (share_call.h): given
      // way, its answer is reset; asked to move (answer_writer.h, MOVING),
      // its writer moves what waits, and a share that has moved on since
      // (its request served) has nothing of this one's to move.
      share_->set_give_way(share_call<HttpSession>(
          weak_from_this(), share_, [](HttpSession& self) { self.give_back_share(); }, [](MemoryShare&) {}));
      if (host_.answer_files()) {
        share_->set_mover(share_call<HttpSession>(
            weak_from_this(), share_, [](HttpSession& self) { self.writer_.move_out(); },
            [](MemoryShare& asked) { asked.moved(false); }));
      }
    }
    request.memory = share_;
  }
  if (lookup.outcome == RouteLookup::Outcome::kNotFound) {
    HttpAnswer answer;
    answer.status = 404;
    return writer_.write_answer(std::move(answer));
  }
  if (lookup.outcome == RouteLookup::Outcome::kMethodNotAllowed) {
    HttpAnswer answer;
    answer.status = 405;
    answer.allow = lookup.allow;
    return writer_.write_answer(std::move(answer));
  }
  HandlerOutcome outcome = handle_request(state, lookup.handler, std::move(request), lookup.match);
  // A request that named a subject (its share counts for it, request_gate.h)
  // makes the connection that subject's (client_key.h).
  if (share_) registry_->name_client(*this, share_->client());
  if (HttpAnswer* answer = std::get_if<HttpAnswer>(&outcome)) return writer_.write_answer(std::move(*answer));

  // The service may block: run it on the blocking pool, answer here (a
  // service that runs on the I/O thread has answered already). The work
  // guard keeps the I/O threads serving until the answer is back.
  auto work = asio::make_work_guard(stream_.get_executor());
  answer_begun_ = true;
  asio::post(guarded(host_.blocking()), [self = shared_from_this(), call = std::move(std::get<BlockingCall>(outcome)),
                                         work = std::move(work)]() mutable {
    HttpAnswer answer = call_answer(call);
    asio::post(work.get_executor(), [self = std::move(self), answer = std::move(answer)]() mutable {
      self->writer_.write_answer(std::move(answer));
    });
  });
}

bool HttpSession::request_complete() {
  if (registry_->end_waiting(*this)) return true;
  writer_.answer_served();  // the previous request's answer, if any: not this one's refusal
  answer_busy_at_once(BusyBound::kConnections);
  return false;
}

void HttpSession::answer_and_close(HttpAnswer answer) {
  if (!request_complete()) return;
  RequestReader::Head& head = reader_.head();
  head.close_after_answer = true;
  head.head_request = false;
  head.keep_alive = false;
  writer_.write_answer(std::move(answer));
}

void HttpSession::on_answer_written(bool keep_alive, bool large_answer, error_code ec) {
  if (std::exchange(large_body_served_, false) || large_answer) host_.return_freed_memory_soon();
  if (ec || writer_.state().client_ended) return close_now();
  if (!keep_alive) return graceful_close();
  reader_.request_served();
  writer_.answer_served();
  share_.reset();
  await_request();
}

// 503 with Retry-After, none of the request's answer sent yet: its place is
// counted free already, so the answer goes out only if the socket takes it
// at once, and the connection is reset behind it. Closed in order, its
// socket would stay with the kernel until the client's system acknowledged
// the close, which it may put off (a delayed acknowledgment), and a flood
// of refused clients would leave as many sockets behind, beyond the cap,
// as it is refused in that while. The reset follows the answer: a client's
// system that has the 503 keeps it for its reader, which then meets the
// reset where an orderly close would have ended the connection (the 503 is
// delimited by its length, never by the close).
void HttpSession::answer_busy_at_once(BusyBound bound) {
  const HttpAnswer busy = writer_.busy_answer(bound);
  const std::string text =
      answer_head(busy, reader_.head().version, /*keep_alive=*/false, /*streamed=*/false) + busy.body_text();
  static_cast<void>(
      ::send(stream_.socket().native_handle(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
  if (reader_.holds_large_body()) host_.return_freed_memory_soon();
  reset_now();
}

// Chosen once its answer was not taken: the answer is cut, as one that
// gives way at the connection limit is.
void HttpSession::give_back_share() {
  if (closed()) return;
  writer_.give_up();
  reset_now();
}

// With it, closing the socket resets the connection instead of closing it in
// order.
void HttpSession::set_reset_on_close(bool reset) {
  error_code ignored;
  stream_.socket().set_option(asio::socket_base::linger(reset, 0), ignored);
}

// Ends the connection with a reset instead of an orderly close: the client
// must not take what it got of a cut answer for the whole of it, and a close
// ends an HTTP/1.0 answer as if it were complete.
void HttpSession::reset_now() {
  wait_.leave_queue();
  lifecycle_ = Lifecycle::kClosed;
  drain_timer_.cancel();
  close_socket(/*reset=*/true);
  registry_->closed(*this);
}

// Its answer is out: while it lingers, the connection may be closed at once
// to make room.
void HttpSession::graceful_close() {
  lifecycle_ = Lifecycle::kClosing;
  registry_->begin_waiting(*this);
  if (reader_.holds_large_body()) host_.return_freed_memory_soon();
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // The linger's limit is a timer of the session's, not the stream's (whose
  // expiry would close the socket by itself): a lingering connection is
  // idle, and may be looked at (request_came).
  stream_.expires_never();
  drain_timer_.expires_after(host_.options().close_linger);
  drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec && !self->closed()) self->close_now();
  });
  release_buffers();
  drain();
}

// What the request and its answer held: nothing of it is needed once the
// connection closes, and a lingering close may take a while.
void HttpSession::release_buffers() {
  reader_.release();
  writer_.release();
  if (!wait_.state().awaiting) share_.reset();
}

// Reads (and drops) what the client still sends while the connection
// lingers, so that the client sees the answer, not a reset.
void HttpSession::drain() {
  beast::flat_buffer& buffer = reader_.buffer();
  buffer.clear();
  stream_.async_read_some(buffer.prepare(kDrainChunk), [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->close_now();
    self->drain();
  });
}

void HttpSession::close_now() {
  wait_.leave_queue();
  if (!closed() && reader_.holds_large_body()) host_.return_freed_memory_soon();
  lifecycle_ = Lifecycle::kClosed;
  drain_timer_.cancel();
  close_socket(/*reset=*/false);
  registry_->closed(*this);
}

}  // namespace marnivole
