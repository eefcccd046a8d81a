// The reading side of one connection: its requests, one at a time. It waits
// for the first bytes of the next request (a pipelined one is read at once),
// gathers the head whole before it parses it, judges how the head frames
// the request (request_framing.h), and reads the body as it arrives, each
// within its time limit (http_server.h). A complete request goes to the
// session to be served (HttpSession::dispatch); a head or body that the door
// refuses is answered and the connection closes (answer_and_close); a
// connection that ends, times out or is reset while a request arrives
// closes unanswered (close_now).
//
// Thread-safety: on the connection's strand.
#ifndef MARNIVOLE_API_SERVER_REQUEST_READER_H_
#define MARNIVOLE_API_SERVER_REQUEST_READER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/server/request_framing.h"

namespace marnivole {

class HttpSession;

// The parser of a request. Fields of a chunked body's trailer are dropped:
// a trailer is never read as part of the head, so nothing sent there (a
// credential, a second Host or Authorization) counts.
class RequestParser final : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 private:
  void on_field_impl(boost::beast::http::field name, std::string_view name_text, std::string_view value,
                     boost::beast::error_code&) override {
    if (is_header_done()) return;
    get().insert(name, name_text, value);
  }
};

class RequestReader {
 public:
  using Clock = std::chrono::steady_clock;

  // What the reader does: nothing (a request is being served, or the
  // connection closes), wait for a next request's first bytes (idle: nothing
  // of it received), read a head, read a body.
  enum class Reading : std::uint8_t { kNone, kIdle, kHead, kBody };
  struct State {
    Reading reading = Reading::kNone;
    bool first_request = true;  // no answer was written whole yet
    // Chosen to give way at the limit before its request was complete
    // (give_way): no read waits any more; what the socket holds is taken,
    // and then the connection closes.
    bool giving_way = false;
    Clock::time_point head_deadline{};
    std::size_t head_scanned = 0;  // of the buffered head, by gather_head
  };
  // What the head of the request being served says of its answer.
  struct Head {
    unsigned version = 11;
    bool keep_alive = false;
    bool head_request = false;
    bool close_after_answer = false;
  };

  explicit RequestReader(HttpSession& session);

  // The first request's head time limit starts now.
  void start();
  // Reads the next request: one already in the buffer (pipelined) in a
  // handler's turn of its own, else once its first bytes come (within the
  // idle time limit, or the first request's head time limit); a connection
  // that drains closes instead.
  void await_request();
  // Chosen to give way while a request arrives (or before any came): the
  // read is cancelled, and what it brought, with what the socket holds up to
  // the close (take_bytes_left), decides.
  void give_way();
  // The request is no longer read (it is served, or refused).
  void stop() { state_.reading = Reading::kNone; }
  // The connection closes: the wait for a request's first bytes ends (its
  // time limit no longer holds the connection).
  void end_wait() { idle_timer_.cancel(); }
  // Its answer was written and the connection is kept: the next request is
  // a later one.
  void request_served();
  // What the request holds: nothing of it is needed once the connection
  // closes.
  void release();
  // Whether the request being read holds a large body (freed with the
  // session or by release).
  bool holds_large_body() const;

  const State& state() const { return state_; }
  Head& head() { return head_; }
  RequestParser& parser() { return *parser_; }
  // What the client sent past its request (a pipelined one), kept while
  // that request's answer waits (share_wait.h).
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  void on_first_bytes(boost::beast::error_code ec, std::size_t bytes);
  void read_head();
  void gather_head();
  void parse_head();
  void on_head(boost::beast::error_code ec, std::size_t bytes);
  void read_body();
  void body_ended();
  void on_body(boost::beast::error_code ec);
  // What a read cancelled to give way leaves in the socket, read into the
  // buffer's space; what the socket holds now, read so; the latter
  // committed to the buffer (false: nothing came).
  std::size_t bytes_left_by_cancel(boost::beast::error_code ec);
  std::size_t bytes_in_socket();
  bool take_bytes_left();
  RequestFraming framing() const;
  std::string_view request_line() const;

  HttpSession& session_;
  State state_;
  Head head_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // The time limit of the wait for a request's first bytes. It is a timer
  // of the reader's, not the stream's, whose expiry would close the socket
  // by itself: an idle connection's socket closes only through the session
  // (close_now), never beside the registry's look at its receive queue
  // (HttpSession::request_came).
  boost::asio::steady_timer idle_timer_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_REQUEST_READER_H_
