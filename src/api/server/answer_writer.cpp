// <utility> first: Asio's headers use std::exchange without including it.
#include <utility>

#include "api/server/answer_writer.h"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>

#include "api/routes/memory_budget.h"
#include "api/server/answer_head.h"
#include "api/server/http_session.h"
#include "api/server/request_handlers.h"
#include "api/server/socket_progress.h"

namespace marnivole {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How often a write that waits for its client looks at what the client has
// taken (write_pace.h): often enough that a client reading along is seen
// taking its answer (HttpServerOptions::make_room_stall), and that the
// write time limit is kept to within this.
constexpr std::chrono::milliseconds kLongestProgressLook{250};
constexpr std::chrono::milliseconds kShortestProgressLook{10};

}  // namespace

AnswerWriter::AnswerWriter(HttpSession& session, std::chrono::milliseconds write_timeout,
                           std::chrono::milliseconds stall)
    : session_(session), pace_(write_timeout, stall, Clock::now()), progress_timer_(session.stream_.get_executor()) {}

void AnswerWriter::write_answer(HttpAnswer answer) {
  session_.answer_begun_ = true;
  answer_ = std::move(answer);
  const RequestReader::Head& head = session_.reader_.head();
  // A 1xx status as the final answer leaves the client waiting for another:
  // close the connection after it.
  const bool keep_alive = head.keep_alive && !head.close_after_answer && !session_.shutting_down() &&
                          !session_.host_.stopping() && answer_.status >= 200;
  const bool streamed = static_cast<bool>(answer_.body_producer);
  pace_.begin_answer();
  state_.answer_from = state_.sent;
  tell_share_taking(true);
  if (streamed && !head.head_request && !status_has_no_body(answer_.status)) return start_stream(keep_alive);
  // What the request read to make it is gone: its share covers the answer
  // alone until it is written.
  keep_share(answer_.body.capacity() + answer_.body_tail.capacity());
  answer_head_ = answer_head(answer_, head.version, keep_alive, streamed);
  std::vector<asio::const_buffer> buffers = {asio::buffer(answer_head_)};
  if (!head.head_request && !status_has_no_body(answer_.status)) {
    buffers.push_back(asio::buffer(answer_.body));
    buffers.push_back(asio::buffer(answer_.static_body.data(), answer_.static_body.size()));
    buffers.push_back(asio::buffer(answer_.body_tail));
  }
  write(std::move(buffers), [this, keep_alive](error_code ec) { on_written(keep_alive, ec); });
}

void AnswerWriter::keep_share(std::size_t bytes) {
  if (!session_.share_) return;
  state_.share_seen = session_.share_->held();
  session_.share_->keep(bytes);
  look_at_share();
}

// What the share held when the writer last looked, against what it holds
// now: a large part given back was freed into the allocator's arenas, whose
// free pages go back to the system soon.
void AnswerWriter::look_at_share() {
  const std::size_t held = session_.share_->held();
  if (state_.share_seen >= held + kLargeBody) session_.host_.return_freed_memory_soon();
  state_.share_seen = held;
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
// to empty. What it takes also says until when it is taking its answer
// (write_pace.h), which the registry hears (connection_registry.h): one
// that is no longer taking it may be closed to make room.
void AnswerWriter::write(std::vector<asio::const_buffer> buffers, std::move_only_function<void(error_code)> written) {
  written_ = std::move(written);
  state_.write_waits = true;
  state_.write_accepted = 0;
  session_.stream_.expires_never();
  // The send queue (whether the client took all that went before); the
  // window only once the answer passes a slice (see the header): most
  // writes are taken at once.
  const bool past_slice = state_.sent + asio::buffer_size(buffers) - state_.answer_from > kWriteSlice;
  state_.taking_told = look_at_client(/*with_window=*/past_slice, /*write_starts=*/true).taking_until;
  session_.registry_->begin_writing(session_, state_.taking_told);
  auto accepted = [this](const error_code& ec, std::size_t bytes) -> std::size_t {
    state_.write_accepted = bytes;
    return asio::transfer_all()(ec, bytes);
  };
  asio::async_write(session_.stream_, std::move(buffers), std::move(accepted),
                    [this, self = session_.shared_from_this()](error_code ec, std::size_t bytes) {
                      state_.write_waits = false;
                      state_.write_accepted = 0;
                      state_.sent += bytes;
                      progress_timer_.cancel();
                      session_.registry_->end_writing(session_);
                      tell_share_taking(true);
                      std::exchange(written_, nullptr)(ec);
                    });
  look_at_progress_soon();
}

// While a write waits, or the request is parked with its answer begun: what
// the client takes, looked at now and then; one that falls behind the write
// rule ends the write. A parked request whose client took all it was sent
// and showed that it reads is taking its answer for as long as it waits:
// it is not looked at further.
void AnswerWriter::look_at_progress_soon() {
  const auto& options = session_.host_.options();
  const auto every = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::min(options.make_room_stall, options.write_timeout) / 4),
                                kShortestProgressLook, kLongestProgressLook);
  progress_timer_.expires_after(every);
  progress_timer_.async_wait([this, self = session_.shared_from_this()](error_code ec) {
    const bool parked = session_.wait_.state().awaiting && state_.stream_started;
    if (ec || !(state_.write_waits || parked)) return;
    const WritePace::Verdict verdict = look_at_client(/*with_window=*/true);
    if (state_.write_waits && verdict.behind) return session_.stream_.cancel();
    tell_taking(verdict.taking_until);
    if (state_.write_waits) tell_share_taking(!pace_.short_of_pace());
    if (!state_.write_waits && verdict.taking_until == Clock::time_point::max()) return;
    look_at_progress_soon();
  });
}

Clock::time_point AnswerWriter::look_while_parked() {
  state_.taking_told = look_at_client(/*with_window=*/true).taking_until;
  if (state_.taking_told != Clock::time_point::max()) look_at_progress_soon();
  return state_.taking_told;
}

// What the client has taken of all that was sent on the connection, and
// the window it offers, seen by the write rule (write_pace.h): `behind`
// when a write waits and the client is behind it.
WritePace::Verdict AnswerWriter::look_at_client(bool with_window, bool write_starts) {
  const int socket = session_.stream_.socket().native_handle();
  const std::optional<std::uint64_t> queued = send_queue_bytes(socket);
  const std::optional<PeerReceive> peer = with_window ? peer_receive(socket) : std::nullopt;
  return pace_.look({.sent = state_.sent + state_.write_accepted,
                     .queued = queued,
                     .window = peer ? std::optional(peer->window) : std::nullopt,
                     .write_waits = state_.write_waits,
                     .acked = peer ? std::optional(peer->acked) : std::nullopt,
                     .write_starts = write_starts},
                    Clock::now());
}

void AnswerWriter::tell_share_taking(bool taking) {
  if (taking == state_.share_told_taking) return;
  state_.share_told_taking = taking;
  if (session_.share_) session_.share_->set_taking(taking);
}

void AnswerWriter::tell_taking(Clock::time_point until) {
  if (until == state_.taking_told) return;
  state_.taking_told = until;
  session_.registry_->taking(session_, until);
}

void AnswerWriter::on_written(bool keep_alive, error_code ec) {
  // The request (and with it its body) is gone by now, and the answer goes
  // next: a large one was built from about as much memory as it holds (a
  // streamed one from its pieces and the reads that made them).
  const bool large_answer =
      answer_.body.capacity() + answer_.body_tail.capacity() + std::exchange(state_.streamed_bytes, 0) >= kLargeBody;
  session_.on_answer_written(keep_alive, large_answer, ec);
}

void AnswerWriter::answer_served() {
  // Moved out, not assigned over: a string given a short one keeps its
  // buffer, and an idle connection would hold its last answer's memory.
  std::exchange(answer_, HttpAnswer());
  state_.share_seen = 0;
  state_.share_told_taking = true;  // as the next request's share starts
}

void AnswerWriter::release() {
  std::exchange(answer_, HttpAnswer());
  answer_head_ = std::string();
}

// Each piece is made on a reader pool whatever the service
// (streamed_body.h). Once a piece was written whole, the next piece is asked
// for as soon as one goes to the socket, so that making it overlaps its
// sending, but no further: at most one piece is written and one waits, and
// a client that stops reading stops the producer. Before (the first piece
// being written), the second waits for the first to be out: a client that
// never reads holds its first piece alone, of the memory budget too. The head goes out with the first piece, so that a producer
// that fails before it is answered as any failure is, and a body that comes
// whole in its first piece is an ordinary answer with its length.
void AnswerWriter::start_stream(bool keep_alive) {
  state_.streaming = true;
  state_.stream_started = false;
  state_.piece_taken = false;
  state_.stream_keep_alive = keep_alive && session_.reader_.head().version != 10;
  produce_piece();
}

void AnswerWriter::produce_piece() {
  state_.producing = true;
  if (session_.share_ && session_.share_->wanted() != 0) {
    // A share waits holding nothing: once the piece being written is out.
    if (state_.writing) {
      state_.share_after_write = true;
      return;
    }
    return session_.wait_.await();
  }
  call_producer();
}

// A large read's pieces are made on the readers of large reads, the others
// (and every first call, which measures) on the quick ones.
void AnswerWriter::call_producer() {
  const auto& share = session_.share_;
  asio::thread_pool& pool = share && !share->heavy() ? session_.host_.quick_readers() : session_.host_.readers();
  produce_body_piece(session_.guarded(pool), session_.stream_.get_executor(),
                     std::exchange(answer_.body_producer, nullptr),
                     [this, self = session_.shared_from_this()](BodyPiece piece) { on_piece(std::move(piece)); });
}

void AnswerWriter::answer_busy() {
  give_up();
  if (session_.closed()) return;
  if (state_.stream_started) return session_.reset_now();
  write_answer(busy_answer());
}

HttpAnswer AnswerWriter::busy_answer() {
  HttpAnswer busy = answer_.refusal ? answer_.refusal(busy_effect()) : effect_answer(busy_effect());
  busy.fields.emplace_back("retry-after", std::to_string(kMemoryBusyRetrySeconds));
  return busy;
}

void AnswerWriter::on_piece(BodyPiece piece) {
  state_.producing = false;
  if (session_.closed()) return;
  // The producer gives back what it no longer holds as its pieces leave.
  if (session_.share_) look_at_share();
  if (!piece.more) {
    state_.streaming = false;
    if (state_.stream_started) return session_.reset_now();
    return write_answer(effect_answer(std::move(piece.more.error())));
  }
  const bool more = *piece.more;
  if (!state_.stream_started && !more) {
    state_.streaming = false;
    HttpAnswer whole = std::move(answer_);
    whole.body = std::move(piece.text);
    return write_answer(std::move(whole));
  }
  if (more) answer_.body_producer = std::move(piece.producer);
  if (more && piece.text.empty()) return produce_piece();
  if (!state_.writing) return write_piece(std::move(piece.text), more);
  waiting_piece_ = std::move(piece.text);
  state_.waiting_more = more;
  state_.has_waiting_piece = true;
}

void AnswerWriter::write_piece(std::string text, bool more) {
  state_.writing = true;
  piece_ = std::move(text);
  state_.streamed_bytes += piece_.size();
  const unsigned version = session_.reader_.head().version;
  // The buffers name the writer's own texts, which live until the write is
  // done; the sequence itself is copied into the operation.
  std::vector<asio::const_buffer> buffers;
  if (!std::exchange(state_.stream_started, true)) {
    answer_head_ = answer_head(answer_, version, state_.stream_keep_alive, true);
    buffers.push_back(asio::buffer(answer_head_));
    // Until an HTTP/1.0 body is whole, closing its connection must reset it:
    // an orderly close would end the body as if it were complete.
    if (version == 10) session_.set_reset_on_close(true);
  }
  if (version == 10) {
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
  write(std::move(buffers), [this, more](error_code ec) { on_piece_written(more, ec); });
  if (more && !state_.producing && state_.piece_taken) produce_piece();
}

void AnswerWriter::on_piece_written(bool more, error_code ec) {
  state_.writing = false;
  session_.stream_.expires_never();
  // Moved out, as an answer is (answer_served): the piece's buffer goes now.
  std::exchange(piece_, std::string());
  if (ec) {
    // The client stopped reading (the time limit closed the socket) or went.
    state_.streaming = false;
    state_.share_after_write = false;
    return session_.reset_now();
  }
  state_.piece_taken = true;
  if (std::exchange(state_.has_waiting_piece, false)) {
    return write_piece(std::move(waiting_piece_), state_.waiting_more);
  }
  if (std::exchange(state_.share_after_write, false)) return session_.wait_.await();
  if (more) {
    // The next piece is on its way, or (after the first) asked for now.
    if (!state_.producing) produce_piece();
    return;
  }
  state_.streaming = false;
  if (session_.reader_.head().version == 10) session_.set_reset_on_close(false);
  on_written(state_.stream_keep_alive, ec);
}

}  // namespace marnivole
