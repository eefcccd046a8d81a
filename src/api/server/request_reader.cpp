// <utility> first: Asio's headers use std::exchange without including it.
#include <utility>

#include "api/server/request_reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "api/server/http_session.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 8192;

// A request the parser refused (as opposed to a connection that ended or
// timed out while it was read).
bool is_malformed_request(const error_code& ec) {
  return ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

RequestReader::RequestReader(HttpSession& session) : session_(session), idle_timer_(session.stream_.get_executor()) {}

void RequestReader::start() { state_.head_deadline = Clock::now() + session_.host_.options().head_timeout; }

void RequestReader::await_request() {
  // A pipelined request is read in a handler's turn of its own: the answer
  // before may have been written at once, inside the call that read the
  // request before it, and a client's many pipelined requests must not
  // nest a call each.
  if (buffer_.size() > 0) {
    asio::post(session_.stream_.get_executor(), [this, self = session_.shared_from_this()] {
      if (!session_.closed()) read_head();
    });
    return;
  }
  state_.reading = Reading::kIdle;
  if (session_.shutting_down()) return session_.close_now();
  auto& stream = session_.stream_;
  stream.expires_never();
  idle_timer_.expires_at(state_.first_request ? state_.head_deadline
                                              : Clock::now() + session_.host_.options().idle_timeout);
  idle_timer_.async_wait([this, self = session_.shared_from_this()](error_code ec) {
    if (!ec && state_.reading == Reading::kIdle) session_.close_now();
  });
  stream.async_read_some(buffer_.prepare(kReadChunk),
                         [this, self = session_.shared_from_this()](error_code ec, std::size_t bytes) {
                           on_first_bytes(ec, bytes);
                         });
}

void RequestReader::on_first_bytes(error_code ec, std::size_t bytes) {
  idle_timer_.cancel();
  if (ec && (bytes = bytes_left_by_cancel(ec)) == 0) return session_.close_now();
  buffer_.commit(bytes);
  // No longer idle: a request arrives.
  session_.registry_->begin_arriving(session_);
  if (!state_.first_request) state_.head_deadline = Clock::now() + session_.host_.options().head_timeout;
  read_head();
}

void RequestReader::read_head() {
  state_.reading = Reading::kHead;
  session_.stream_.expires_at(state_.head_deadline);
  state_.head_scanned = 0;
  gather_head();
}

// The head is gathered whole before it is parsed (request_framing.h): a line
// that a bare LF ends is refused as soon as it is in. The parser takes only
// CRLF line ends, and once it waits for more it waits for the CRLF CRLF
// that ends the head, which a client that ends its lines with LF alone
// never sends: it would hold the connection until the head's time limit.
void RequestReader::gather_head() {
  for (;;) {
    const auto data = buffer_.cdata();
    const std::string_view buffered(static_cast<const char*>(data.data()), data.size());
    switch (find_head_end(buffered, state_.head_scanned)) {
      case HeadEnd::kComplete:
        return parse_head();
      case HeadEnd::kBareLineFeed:
        session_.stream_.expires_never();
        stop();
        return session_.answer_and_close(plain_text_answer(400, "Bad request: a line ends in a bare LF"));
      case HeadEnd::kIncomplete:
        break;
    }
    // Past the limit the parser answers for it (431).
    if (buffered.size() > kHeaderLimit) return parse_head();
    state_.head_scanned = buffered.size();
    if (!state_.giving_way) break;
    if (!take_bytes_left()) return session_.close_now();
  }
  session_.stream_.async_read_some(buffer_.prepare(kReadChunk), [this, self = session_.shared_from_this()](
                                                                    error_code ec, std::size_t bytes) {
    if (ec && (bytes = bytes_left_by_cancel(ec)) == 0) {
      session_.stream_.expires_never();
      return session_.close_now();  // time limit, end of stream, reset
    }
    buffer_.commit(bytes);
    gather_head();
  });
}

void RequestReader::parse_head() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The body limit is applied once the head is in (see on_head), so that a
  // declared length over it never cuts the head short.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  http::async_read_header(session_.stream_, buffer_, *parser_,
                          [this, self = session_.shared_from_this()](error_code ec, std::size_t bytes) {
                            on_head(ec, bytes);
                          });
}

void RequestReader::on_head(error_code ec, std::size_t) {
  session_.stream_.expires_never();
  stop();
  if (ec == http::error::header_limit) {
    return session_.answer_and_close(plain_text_answer(431, "Request header fields too large"));
  }
  if (ec == http::error::bad_version && names_another_http_version(request_line())) {
    return session_.answer_and_close(plain_text_answer(505, "HTTP version not supported"));
  }
  if (is_malformed_request(ec)) return session_.answer_and_close(plain_text_answer(400, "Bad request"));
  if (ec) return session_.close_now();  // time limit, end of stream, reset
  const auto& request = parser_->get();
  head_.version = request.version();
  if (head_.version != 10 && head_.version != 11) {
    head_.version = 11;
    return session_.answer_and_close(plain_text_answer(505, "HTTP version not supported"));
  }
  switch (framing()) {
    case RequestFraming::kUsable:
      break;
    case RequestFraming::kFaulty:
      return session_.answer_and_close(plain_text_answer(400, "Bad request"));
    case RequestFraming::kUnknownCoding:
      return session_.answer_and_close(plain_text_answer(501, "Transfer coding not implemented"));
  }
  head_.head_request = request.method() == http::verb::head;
  head_.keep_alive = request.keep_alive();
  if (parser_->is_done()) return session_.dispatch(false);
  const auto declared_length = parser_->content_length();
  if (declared_length && *declared_length > kRequestBodyLimit) {
    // Not read: the answer goes out and the connection closes.
    head_.close_after_answer = true;
    return session_.dispatch(true);
  }
  parser_->body_limit(kRequestBodyLimit);
  state_.reading = Reading::kBody;
  // The whole body within its time limit, however it trickles in: else a
  // client holds the connection and its buffers for as long as it likes.
  session_.stream_.expires_after(session_.host_.options().body_timeout);
  parser_->eager(true);
  const auto expect = request.find(http::field::expect);
  if (head_.version == 11 && expect != request.end() &&
      ascii_equal_ignoring_case(expect->value(), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(session_.stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [this, self = session_.shared_from_this()](error_code write_error, std::size_t) {
                        if (write_error) return session_.close_now();
                        read_body();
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
void RequestReader::read_body() {
  error_code ec;
  for (;;) {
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
      return session_.answer_and_close(
          plain_text_answer(400, "Bad request: a chunk line or the trailer exceeds 65536 bytes"));
    }
    if (parser_->is_done()) return on_body(ec);
    if (!state_.giving_way) break;
    if (!take_bytes_left()) return session_.close_now();
  }
  session_.stream_.async_read_some(buffer_.prepare(kReadChunk), [this, self = session_.shared_from_this()](
                                                                    error_code read_error, std::size_t bytes) {
    // Time limit, end of stream, reset; or cancelled to give way, and
    // nothing came before.
    if (read_error && (bytes = bytes_left_by_cancel(read_error)) == 0) return on_body(read_error);
    buffer_.commit(bytes);
    read_body();
  });
}

void RequestReader::body_ended() {
  session_.stream_.expires_never();
  stop();
  session_.drain_timer_.cancel();
}

void RequestReader::on_body(error_code ec) {
  body_ended();
  if (ec == http::error::body_limit) {
    head_.close_after_answer = true;
    return session_.dispatch(true);
  }
  if (is_malformed_request(ec)) {
    return session_.answer_and_close(plain_text_answer(400, "Bad request: the body cannot be read"));
  }
  if (ec) return session_.close_now();
  session_.dispatch(false);
}

// A connection chosen to give way while its request was arriving (or before
// any came): its read is cancelled, and what that read brought, with what
// the socket holds until nothing more is there, decides, on the strand.
// Nothing, or a request still incomplete: the connection is closed
// unanswered. A request complete by then, one whose bytes were in before
// the close, is answered 503 with Retry-After by
// HttpSession::request_complete, as a request waiting for its share is.
// Either way the request is never served: its client may send it again.
void RequestReader::give_way() {
  state_.giving_way = true;
  session_.stream_.cancel();
}

// What a read cancelled to give way leaves in the socket (bytes that came
// before the choice, not yet handled): taken at once into buffer_'s space
// as a read's, so that a request sent whole is answered, not dropped.
std::size_t RequestReader::bytes_left_by_cancel(error_code ec) {
  if (ec != asio::error::operation_aborted || !state_.giving_way) return 0;
  return bytes_in_socket();
}

std::size_t RequestReader::bytes_in_socket() {
  const asio::mutable_buffer space = buffer_.prepare(kReadChunk);
  const ssize_t got =
      ::recv(session_.stream_.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// Giving way, the connection closes once the socket holds nothing more of
// the request: its last look for bytes is the moment before its close, so
// that a request whose bytes are in by then is answered 503, not dropped.
bool RequestReader::take_bytes_left() {
  const std::size_t bytes = bytes_in_socket();
  buffer_.commit(bytes);
  return bytes > 0;
}

void RequestReader::request_served() {
  state_.first_request = false;
  parser_.reset();
}

void RequestReader::release() {
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

bool RequestReader::holds_large_body() const {
  return parser_.has_value() && parser_->get().body().capacity() >= kLargeBody;
}

// How the head just read names its target, host and credentials and frames
// its body (request_framing.h). A coding list judged to end in "chunked"
// must also be what the parser reads as chunked.
RequestFraming RequestReader::framing() const {
  const auto& request = parser_->get();
  const auto [first, end] = request.equal_range(http::field::transfer_encoding);
  std::vector<std::string_view> codings;
  for (auto field = first; field != end; ++field) codings.push_back(field->value());
  const RequestFraming judged = judge_request_framing(RequestHead{
      .version = head_.version,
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
std::string_view RequestReader::request_line() const {
  const auto data = buffer_.cdata();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

}  // namespace marnivole
