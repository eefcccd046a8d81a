// <utility> first: Asio's headers use std::exchange without including it.
#include <utility>

#include "api/server/share_wait.h"

#include <sys/socket.h>

#include <cerrno>

#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "api/budget/memory_budget.h"
#include "api/server/http_session.h"

namespace marnivole {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

// The most a client may send past its request while that request waits
// (a pipelined request, kept for after the answer): a head's limit.
constexpr std::size_t kKeptWhileWaiting = 64 * 1024;

}  // namespace

ShareWait::ShareWait(HttpSession& session) : session_(session), timer_(session.stream_.get_executor()) {}

// The producer's call ended without its share of the memory budget: wait
// for it, holding no thread and none of the budget, then call again; past
// the wait's time limit a request whose answer has not begun is answered
// 503 with Retry-After (a stream in progress waits on). A client that goes
// meanwhile leaves the queue at once.
void ShareWait::await() {
  // When the server drains, a request whose answer has not begun gets no
  // share any more; a stream in progress waits as long as the drain lets it.
  const bool begun = session_.writer_.state().stream_started;
  if ((session_.shutting_down() || session_.host_.stopping()) && !begun) return session_.writer_.answer_busy();
  state_.awaiting = true;
  // A request whose answer has not begun is refused past the time limit; a
  // stream in progress waits for its next share as long as it takes: only
  // its own client's write rule cuts an answer that began (and the drain's
  // limit, http_session.h).
  if (!begun) {
    timer_.expires_after(session_.host_.options().memory_wait);
    timer_.async_wait([this, self = session_.shared_from_this()](error_code ec) {
      if (!ec) time_out();
    });
  }
  watch_client();
  // Its answer begun, it goes on being looked at: a client that takes it
  // while it waits is not taken back (connection_registry.h).
  session_.registry_->begin_parking(
      session_, begun ? std::optional(session_.writer_.look_while_parked()) : std::nullopt);
  session_.host_.budget()->wait(*session_.share_, [self = session_.shared_from_this(),
                                                   work = asio::make_work_guard(session_.stream_.get_executor())]() mutable {
    asio::post(work.get_executor(), [self = std::move(self)] { self->wait_.on_granted(); });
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
void ShareWait::watch_client() {
  auto& socket = session_.stream_.socket();
  socket.async_wait(tcp::socket::wait_read, [this, self = session_.shared_from_this()](error_code ec) {
    if (!state_.awaiting || ec == asio::error::operation_aborted) return;
    if (ec) return cut();
    auto& socket = session_.stream_.socket();
    char byte = 0;
    const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) return;
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return cut();
    if (peeked > 0) {
      auto& kept = session_.reader_.buffer();
      error_code read_error;
      const std::size_t available = socket.available(read_error);
      if (read_error) return cut();
      if (kept.size() + available > kKeptWhileWaiting) return;
      const std::size_t read = socket.read_some(kept.prepare(available), read_error);
      if (read_error) return cut();
      kept.commit(read);
    }
    watch_client();
  });
}

void ShareWait::stop_watching_client() {
  error_code ignored;
  session_.stream_.socket().cancel(ignored);
}

void ShareWait::cut() {
  if (!state_.awaiting) return;
  session_.writer_.give_up();
  session_.reset_now();
}

void ShareWait::end() {
  state_.awaiting = false;
  timer_.cancel();
  stop_watching_client();
}

void ShareWait::leave_queue() {
  if (!state_.awaiting || !session_.host_.budget()->cancel(*session_.share_)) return;
  end();
}

// Chosen to make room while its request waits for its share (its grant, if
// it came meanwhile, is not used: the share lets it go when the connection
// ends): the wait ends as one past its time limit does, but without waiting
// for the client: a request whose answer has not begun is answered 503 with
// Retry-After when the socket takes that answer at once, and the connection
// closes (else it is reset); a stream in progress is reset.
void ShareWait::give_way() {
  if (state_.awaiting) {
    session_.host_.budget()->cancel(*session_.share_);
    end();
  }
  session_.writer_.give_up();
  if (session_.closed()) return;
  if (session_.writer_.state().stream_started) return session_.reset_now();
  session_.answer_busy_at_once(BusyBound::kConnections);
}

// The grant, the wait's time limit and the choice to make room each end the
// wait; the registry's place says which came first (end_parking): a
// request chosen to give way is answered by close_to_make_room, whatever
// came after.
void ShareWait::on_granted() {
  if (!state_.awaiting) return;  // answered 503 meanwhile
  const bool go_on = session_.registry_->end_parking(session_);
  end();
  if (!go_on) return;
  if (session_.closed()) return session_.writer_.give_up();
  session_.writer_.call_producer();
}

void ShareWait::time_out() {
  // Granted meanwhile: the grant is on its way.
  if (!state_.awaiting || !session_.host_.budget()->cancel(*session_.share_)) return;
  const bool go_on = session_.registry_->end_parking(session_);
  end();
  if (go_on) session_.writer_.answer_busy();
}

}  // namespace marnivole
