// <utility> first: Asio's headers use std::exchange without including it.
#include <utility>

#include "api/server/answer_writer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "api/budget/memory_budget.h"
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
// taken, at the most (kLongestProgressLook, answer_writer.h, is the least).
constexpr std::chrono::milliseconds kShortestProgressLook{10};
// The first look once every byte of an answer is with the system (TAKEN
// WHOLE); each next one comes twice as long after, up to the look of any
// write that waits.
constexpr std::chrono::milliseconds kFirstTakenLook{1};

// A slice of the answer files written at once: what the client's system
// has room for, within these. A slice is not counted in the memory budget
// (it is read back only once the client has room for it, and goes as soon
// as the socket took it): one per connection at most, small enough that
// the budget still bounds the server's memory when every reader of the
// files reads at full speed.
constexpr std::size_t kLeastFileSlice = 16 * 1024;
constexpr std::size_t kMostFileSlice = 64 * 1024;

// Hands the system what its send buffer has room for of `buffers` now,
// without waiting: the bytes it took (none when it has no room), or the
// failure of the connection in `ec`.
std::size_t send_now(int socket, const std::vector<asio::const_buffer>& buffers, error_code& ec) {
  std::vector<iovec> pieces;
  pieces.reserve(std::min<std::size_t>(buffers.size(), IOV_MAX));
  for (const asio::const_buffer& buffer : buffers) {
    if (pieces.size() == IOV_MAX) break;
    pieces.push_back({const_cast<void*>(buffer.data()), buffer.size()});
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = pieces.size();
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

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
  state_.closes = !keep_alive;
  tell_share_taking(true);
  if (streamed && !head.head_request && !status_has_no_body(answer_.status)) return start_stream(keep_alive);
  OutgoingBytes bytes;
  bytes.add(answer_head(answer_, head.version, keep_alive, streamed));
  state_.answer_bytes = answer_.body.capacity() + answer_.body_tail.capacity();
  // The body's memory passes from the reader to the writer (the head is the
  // frame's own, a few hundred bytes, as for any answer).
  const std::size_t body_memory = text_memory(answer_.body) + text_memory(answer_.body_tail);
  if (!head.head_request && !status_has_no_body(answer_.status)) {
    bytes.add(std::exchange(answer_.body, std::string()));
    bytes.add_view(answer_.static_body);
    bytes.add(std::exchange(answer_.body_tail, std::string()));
  }
  // What the request read to make it is gone: its share covers the answer
  // alone until it is written.
  if (session_.share_) {
    session_.share_->hand_to_writer(body_memory);
    session_.share_->keep(0);
    look_at_share();
  }
  write(std::move(bytes), /*ends_answer=*/true, [this, keep_alive](error_code ec) { on_written(keep_alive, ec); });
}

// What the share held when the writer last looked, against what it holds
// now: a large part given back was freed into the allocator's arenas, whose
// free pages go back to the system soon.
void AnswerWriter::look_at_share() {
  const std::size_t held = session_.share_->held();
  if (state_.share_seen >= held + kLargeBody) session_.host_.return_freed_memory_soon();
  state_.share_seen = held;
}

void AnswerWriter::keep_writer_share() {
  if (!session_.share_) return;
  session_.share_->keep_writing(out_.memory_bytes() + waiting_piece_.memory_bytes() + text_memory(slice_));
  look_at_share();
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
void AnswerWriter::write(OutgoingBytes bytes, bool ends_answer, std::move_only_function<void(error_code)> written) {
  written_ = std::move(written);
  out_ = std::move(bytes);
  state_.write_waits = true;
  state_.cut = false;
  state_.ends_answer = ends_answer;
  state_.next_request_came = false;
  state_.peeked_enough = false;
  state_.client_ended = false;
  state_.peer_gone = false;
  session_.stream_.expires_never();
  // The send queue (whether the client took all that went before); the
  // window only once the answer passes a slice (see the header): most
  // writes are taken at once.
  const bool past_slice = state_.sent + out_.size() - state_.answer_from > kWriteSlice;
  const WritePace::Verdict verdict = look_at_client(/*with_window=*/past_slice, /*write_starts=*/true);
  state_.taking_told = taking_of(verdict);
  tell_share_took(verdict, /*answer_begins=*/state_.sent == state_.answer_from);
  session_.registry_->begin_writing(session_, state_.taking_told);
  tell_share_movable();
  send_next();
}

// Each socket step is one write (what the system takes of it now, or once
// it has room) or one wait, never a composed run of them: a step is either
// still pending with the system, where cancelling ends it, or its end is
// on its way to this strand, whose handler then sees what was asked
// meanwhile (a move, a cut). Cancelling a composed write between two of its
// own steps would be lost, and its next step would wait on.
//
// Until the write first waits, what is in memory is handed to the system
// at once, here: an answer its send buffer has room for (most) is written
// without a step's turn on the I/O threads, and without looks at its
// client. Every step that may wait has the looks of the write rule under
// way (look_while_waiting).
void AnswerWriter::send_next() {
  if (state_.cut) return finish(asio::error::operation_aborted);
  if (std::exchange(state_.move_asked, false)) return start_move();
  if (!state_.looking && slice_at_ >= slice_.size()) {
    if (std::vector<asio::const_buffer> buffers = out_.memory_front(); !buffers.empty()) {
      error_code failed;
      const std::size_t took = send_now(session_.stream_.socket().native_handle(), buffers, failed);
      state_.sent += took;
      out_.sent(took);
      if (took != 0) keep_writer_share();
      if (failed) return finish(failed);
    }
  }
  if (slice_at_ < slice_.size() || !out_.empty()) look_while_waiting();
  if (slice_at_ < slice_.size()) {
    // The rest of the slice of the files being written.
    state_.step = Step::kFileSlice;
    return session_.stream_.async_write_some(
        asio::buffer(std::string_view(slice_).substr(slice_at_)),
        [this, self = session_.shared_from_this()](error_code ec, std::size_t bytes) { on_step(ec, bytes); });
  }
  if (out_.empty()) return state_.ends_answer ? handed_over() : finish({});
  if (std::vector<asio::const_buffer> buffers = out_.memory_front(); !buffers.empty()) {
    state_.step = Step::kMemory;
    // The buffers name the texts of out_, which stay until the step ends;
    // the sequence itself is copied into the operation.
    return session_.stream_.async_write_some(
        std::move(buffers),
        [this, self = session_.shared_from_this()](error_code ec, std::size_t bytes) { on_step(ec, bytes); });
  }
  // From the files: a slice once the client's system has room for it.
  state_.step = Step::kWaitRoom;
  session_.stream_.socket().async_wait(asio::socket_base::wait_write,
                                       [this, self = session_.shared_from_this()](error_code ec) { on_room(ec); });
}

bool AnswerWriter::ends_write(const error_code& ec) const {
  return ec && !(ec == asio::error::operation_aborted && state_.move_asked && !state_.cut);
}

void AnswerWriter::on_step(error_code ec, std::size_t bytes) {
  const bool slice = state_.step == Step::kFileSlice;
  state_.step = Step::kNone;
  state_.sent += bytes;
  out_.sent(bytes);
  if (slice) slice_at_ += bytes;
  // A slice written, or one that needs not be (what is left of it is in the
  // files still), goes.
  if (slice_at_ >= slice_.size() || state_.move_asked || state_.cut) {
    std::exchange(slice_, std::string());
    slice_at_ = 0;
  }
  keep_writer_share();
  if (ends_write(ec)) return finish(ec);
  send_next();
}

void AnswerWriter::on_room(error_code ec) {
  state_.step = Step::kNone;
  if (ends_write(ec)) return finish(ec);
  if (state_.cut || state_.move_asked) return send_next();
  // As much as the system's send buffer has room for (it counts twice what
  // it holds, for its own bookkeeping), within the slice's bounds.
  const int socket = session_.stream_.socket().native_handle();
  const std::uint64_t queued = send_queue_bytes(socket).value_or(0);
  asio::socket_base::send_buffer_size buffer;
  error_code ignored;
  session_.stream_.socket().get_option(buffer, ignored);
  const std::uint64_t room = static_cast<std::uint64_t>(std::max(buffer.value(), 0)) / 2;
  const std::uint64_t slice = std::min<std::uint64_t>(
      out_.file_front_left(), std::clamp<std::uint64_t>(room - std::min(room, queued), kLeastFileSlice, kMostFileSlice));
  state_.step = Step::kReadFile;
  auto files = session_.host_.answer_files();
  asio::post(session_.guarded(session_.host_.disk_work().executor(DiskWork::kFirst)),
             [files, stretch = out_.file_front(), at = out_.file_front_at(), slice,
              self = session_.shared_from_this(), work = asio::make_work_guard(session_.stream_.get_executor())] {
               std::string text;
               const bool read = files->read(*stretch, at, static_cast<std::size_t>(slice), text);
               asio::post(work.get_executor(), [self, read, text = std::move(text)]() mutable {
                 self->writer_.on_slice(read, std::move(text));
               });
             });
}

// The answer's last byte is handed to the system (TAKEN WHOLE): the client of
// a connection that closes sees the answer end right behind it, and the
// write ends once its client took it all, looked at soon and then less and
// less often.
void AnswerWriter::handed_over() {
  // Nothing of the answer is in memory any more: the request's share of the
  // budget goes back now, not once its client has taken the answer (what
  // waits on a client's pace holds none of it).
  session_.share_.reset();
  if (state_.closes) {
    error_code ignored;
    session_.stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
  }
  state_.taken_look = kFirstTakenLook;
  await_taken();
  if (state_.step == Step::kTaken) look_at_progress_soon(state_.taking_told.until);
}

// The write ends once the send queue is empty, or the client's system reset
// the connection (as a look saw), or the connection closed meanwhile (given
// way, its share taken back: cut); else it waits, peeking at what the
// client sends until it sent something or ended (a peek at bytes already
// there completes at once; the pace's looks see the rest).
void AnswerWriter::await_taken() {
  if (session_.closed()) return finish(asio::error::operation_aborted);
  if (state_.peer_gone) return finish(asio::error::connection_reset);
  if (send_queue_bytes(session_.stream_.socket().native_handle()).value_or(0) == 0) return finish({});
  state_.step = Step::kTaken;
  if (state_.peeks || state_.peeked_enough) return;
  state_.peeks = true;
  session_.stream_.socket().async_receive(
      asio::buffer(&peeked_, 1), asio::socket_base::message_peek,
      [this, self = session_.shared_from_this()](error_code ec, std::size_t) { on_peek(ec); });
}

// The client sent its next request's first bytes: the write ends and that
// request is read, its answer waiting behind the bytes still queued. Bytes
// sent after an answer that closes the connection are not served (its
// lingering close reads them), and the end of what the client sends is no
// end of what it takes: looks alone go on then. A failure is the client's
// system resetting the connection.
void AnswerWriter::on_peek(error_code ec) {
  state_.peeks = false;
  if (state_.cut) return finish(asio::error::operation_aborted);
  if (!ec && !state_.closes) {
    state_.next_request_came = true;
    return finish({});
  }
  if (!ec || ec == asio::error::eof) {
    state_.peeked_enough = true;
    state_.client_ended = ec == asio::error::eof;
  } else if (ec != asio::error::operation_aborted) {
    return finish(ec);
  }
  await_taken();
}

// A mover's work (a move, a slice read back) came back to a connection that
// closed meanwhile: its write ends as a cancelled socket step's does, so
// that nothing more holds the connection.
bool AnswerWriter::ended_while_away() {
  if (!session_.closed()) return false;
  if (state_.write_waits) finish(asio::error::operation_aborted);
  return true;
}

void AnswerWriter::on_slice(bool read, std::string slice) {
  state_.step = Step::kNone;
  if (ended_while_away()) return;
  // The disk failed mid-answer: it ends cut (the connection is reset).
  if (!read) return finish(asio::error::fault);
  if (!state_.cut && !state_.move_asked) {
    slice_ = std::move(slice);
    slice_at_ = 0;
  }
  send_next();
}

void AnswerWriter::finish(error_code ec) {
  state_.step = Step::kNone;
  state_.write_waits = false;
  state_.cut = false;
  // A move asked for while a socket step was under way, the write ended
  // before it began (the step failed, or the write rule cut it): nothing
  // moves, which the share must hear, else the budget counts that room as
  // coming and asks nothing more of it.
  if (std::exchange(state_.move_asked, false) && session_.share_) session_.share_->moved(false);
  out_ = OutgoingBytes();
  std::exchange(slice_, std::string());
  slice_at_ = 0;
  if (std::exchange(state_.looking, false)) progress_timer_.cancel();
  session_.registry_->end_writing(session_);
  tell_share_taking(true);
  keep_writer_share();
  tell_share_movable();
  std::exchange(written_, nullptr)(ec);
}

void AnswerWriter::cut() {
  state_.cut = true;
  if (state_.step == Step::kTaken && !state_.peeks) return finish(asio::error::operation_aborted);
  cancel_step();
}

// A socket step ends at once, cancelled (what the system took of it is
// counted; a peek looks again); a slice being read, or a move, ends on its
// own.
void AnswerWriter::cancel_step() {
  if (state_.step == Step::kMemory || state_.step == Step::kWaitRoom || state_.step == Step::kFileSlice ||
      state_.step == Step::kTaken) {
    error_code ignored;
    session_.stream_.socket().cancel(ignored);
  }
}

// Asked by the request's share (memory_budget.h, MOVING): the socket step
// under way ends where it stands, then what the writer holds in memory and
// what the producer keeps move (start_move).
void AnswerWriter::move_out() {
  if (state_.moving || state_.move_asked) return;
  // Asked while its answer waited for its client: since, the write may have
  // ended, and a call of the producer begun; nothing waits to move then,
  // nor once every byte of the answer is with the system.
  if (session_.closed() || !state_.write_waits || state_.step == Step::kTaken) {
    if (session_.share_) session_.share_->moved(false);
    return;
  }
  if (state_.step != Step::kNone) {
    state_.move_asked = true;
    return cancel_step();
  }
  start_move();
}

void AnswerWriter::start_move() {
  state_.moving = true;
  tell_share_movable();
  const std::shared_ptr<MemoryShare>& share = session_.share_;
  std::shared_ptr<AnswerFiles> files = session_.host_.answer_files();
  // The producer's kept text moves only while none of its calls runs, and
  // none starts until the move has ended (produce_after_move).
  MemoryShare::KeptMover kept = share && !state_.producing ? share->kept_mover() : nullptr;
  asio::post(session_.guarded(session_.host_.disk_work().executor(DiskWork::kLater)),
             [files, client = share ? share->client() : std::string(), out = std::move(out_),
              waiting = std::move(waiting_piece_), kept = std::move(kept), self = session_.shared_from_this(),
              work = asio::make_work_guard(session_.stream_.get_executor())]() mutable {
               std::optional<std::size_t> kept_left;
               if (files) {
                 out.move_to_files(*files, client);
                 waiting.move_to_files(*files, client);
                 if (kept) kept_left = kept(*files, client);
               }
               asio::post(work.get_executor(), [self = std::move(self), out = std::move(out),
                                                waiting = std::move(waiting), kept_left]() mutable {
                 self->writer_.on_moved(std::move(out), std::move(waiting), kept_left);
               });
             });
  out_ = OutgoingBytes();
  waiting_piece_ = OutgoingBytes();
}

void AnswerWriter::on_moved(OutgoingBytes out, OutgoingBytes waiting, std::optional<std::size_t> kept) {
  state_.moving = false;
  const std::shared_ptr<MemoryShare>& share = session_.share_;
  if (session_.closed()) {
    if (share) share->moved(false);
    ended_while_away();
    return;
  }
  out_ = std::move(out);
  waiting_piece_ = std::move(waiting);
  keep_writer_share();
  if (share && kept) share->keep(*kept);
  // What the files refused stays in memory: not asked again until it
  // changes.
  const bool stayed = out_.memory_bytes() + waiting_piece_.memory_bytes() != 0 || (kept && *kept != 0);
  if (share) share->moved(stayed);
  if (piece_after_move_) {
    BodyPiece piece = std::move(*piece_after_move_);
    piece_after_move_.reset();
    on_piece(std::move(piece));
    // A piece that carried a failure reset the connection: the write that
    // waited for the move ends with it (no socket step is left to end it).
    if (ended_while_away()) return;
  }
  tell_share_movable();
  if (state_.write_waits && !state_.moving) return send_next();
  if (std::exchange(state_.produce_after_move, false)) produce_piece();
}

// While a write waits, or the request is parked with its answer begun: what
// the client takes, looked at now and then; one that falls behind the write
// rule ends the write, or the wait (the connection is reset). A parked
// request whose client took all it was sent and showed that it reads is
// taking its answer for as long as it waits: it is not looked at further.
// The next look comes a moment (`every`, a quarter of the stall) before
// the client would stop taking its answer as last seen, and at least every
// kLongestProgressLook: a client that took bytes a moment ago is looked at
// often, one that is at the pace far ahead of it (taking, whatever it does
// meanwhile) seldom, so that many slow readers cost the server little.
void AnswerWriter::look_at_progress_soon(Clock::time_point taking_until) {
  const auto& options = session_.host_.options();
  const auto often = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::min(options.make_room_stall, options.write_timeout) / 4),
                                kShortestProgressLook, kLongestProgressLook);
  auto every = kLongestProgressLook;
  if (taking_until != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(taking_until - Clock::now());
    every = std::clamp(left - often, often, kLongestProgressLook);
  }
  // Every byte with the system: the client that took them all (and sends
  // nothing more) is seen to have within about twice its round trip.
  if (state_.step == Step::kTaken) {
    every = std::min(every, state_.taken_look);
    state_.taken_look = std::min(2 * state_.taken_look, kLongestProgressLook);
  }
  state_.looking = true;
  progress_timer_.expires_after(every);
  progress_timer_.async_wait([this, self = session_.shared_from_this()](error_code ec) {
    // Cancelled: a look waits again, or none is wanted (finish).
    if (ec) return;
    state_.looking = false;
    const bool parked = session_.wait_.state().awaiting && state_.stream_started;
    if (!(state_.write_waits || parked)) return;
    const WritePace::Verdict verdict = look_at_client(/*with_window=*/true);
    if (state_.write_waits && verdict.behind) return cut();
    // Taken whole, reset, or closed meanwhile: a peek under way ends first,
    // and sees it.
    if (state_.step == Step::kTaken && (pace_.all_taken() || state_.peer_gone || session_.closed())) {
      return state_.peeks ? cancel_step() : await_taken();
    }
    // A stream waiting for its next share is held to the same rule: its
    // client behind it (it has not taken what it was sent) is cut as a
    // write's would be; one that took all it was sent never is.
    if (!state_.write_waits && pace_.behind_rule()) return session_.wait_.cut();
    tell_taking(taking_of(verdict));
    if (state_.write_waits) tell_share_taking(!pace_.behind_rule());
    tell_share_took(verdict);
    if (!state_.write_waits && verdict.taking_until == Clock::time_point::max()) return;
    look_at_progress_soon(verdict.taking_until);
  });
}

void AnswerWriter::look_while_waiting() {
  if (!state_.looking) look_at_progress_soon(state_.taking_told.until);
}

ConnectionRegistry::AnswerTaking AnswerWriter::look_while_parked() {
  state_.taking_told = taking_of(look_at_client(/*with_window=*/true));
  if (state_.taking_told.until != Clock::time_point::max()) look_at_progress_soon(state_.taking_told.until);
  return state_.taking_told;
}

ConnectionRegistry::AnswerTaking AnswerWriter::taking_of(const WritePace::Verdict& verdict) const {
  return {.until = verdict.taking_until, .last_took = pace_.last_took()};
}

// What the client has taken of all that was sent on the connection, and
// the window it offers, seen by the write rule (write_pace.h): `behind`
// when a write waits and the client is behind it.
WritePace::Verdict AnswerWriter::look_at_client(bool with_window, bool write_starts) {
  const int socket = session_.stream_.socket().native_handle();
  const std::optional<std::uint64_t> queued = send_queue_bytes(socket);
  const std::optional<PeerReceive> peer = with_window ? peer_receive(socket) : std::nullopt;
  if (peer && peer->reset) state_.peer_gone = true;
  return pace_.look({.sent = state_.sent,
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

// Its client took bytes, or all it was sent (it waits for the server), or
// its answer begins: the request's share hears that it takes along as of
// now (memory_budget.h, MOVING: the share takes the budget's lock only once
// a step).
void AnswerWriter::tell_share_took(const WritePace::Verdict& verdict, bool answer_begins) {
  if (!session_.share_) return;
  if (verdict.progress || verdict.taking_until == Clock::time_point::max() || answer_begins) {
    session_.share_->set_taken_at(Clock::now());
  }
}

// The writer's part may move while a write waits for its client; the
// producer's while none of its calls runs; neither while a move is under
// way, nor once the connection closed.
void AnswerWriter::tell_share_movable() {
  if (!session_.share_) return;
  const bool open = !session_.closed() && !state_.moving;
  const bool writer = open && state_.write_waits;
  const bool reader = open && state_.write_waits && !state_.producing;
  if (writer == state_.share_told_writer_movable && reader == state_.share_told_reader_movable) return;
  state_.share_told_writer_movable = writer;
  state_.share_told_reader_movable = reader;
  session_.share_->set_movable(writer, reader);
}

void AnswerWriter::tell_taking(ConnectionRegistry::AnswerTaking taking) {
  if (taking == state_.taking_told) return;
  state_.taking_told = taking;
  session_.registry_->taking(session_, taking);
}

void AnswerWriter::on_written(bool keep_alive, error_code ec) {
  // The request (and with it its body) is gone by now, and the answer goes
  // next: a large one was built from about as much memory as it holds (a
  // streamed one from its pieces and the reads that made them).
  const bool large_answer =
      std::exchange(state_.answer_bytes, 0) + std::exchange(state_.streamed_bytes, 0) >= kLargeBody;
  session_.on_answer_written(keep_alive, large_answer, ec);
}

void AnswerWriter::answer_served() {
  // Moved out, not assigned over: a string given a short one keeps its
  // buffer, and an idle connection would hold its last answer's memory.
  std::exchange(answer_, HttpAnswer());
  state_.share_seen = 0;
  state_.share_told_taking = true;  // as the next request's share starts
  state_.share_told_writer_movable = false;
  state_.share_told_reader_movable = false;
}

void AnswerWriter::release() {
  std::exchange(answer_, HttpAnswer());
  out_ = OutgoingBytes();
  waiting_piece_ = OutgoingBytes();
  std::exchange(slice_, std::string());
  slice_at_ = 0;
}

// Each piece is made on a reader pool whatever the service
// (streamed_body.h). Once a piece was written whole, the next piece is asked
// for as soon as one goes to the socket, so that making it overlaps its
// sending, but no further: at most one piece is written and one waits, and
// a client that stops reading stops the producer. Before (the first piece
// being written), the second waits for the first to be out: a client that
// never reads holds its first piece alone, of the memory budget too. The
// head goes out with the first piece, so that a producer that fails before
// it is answered as any failure is, and a body that comes whole in its
// first piece is an ordinary answer with its length.
void AnswerWriter::start_stream(bool keep_alive) {
  state_.streaming = true;
  state_.stream_started = false;
  state_.piece_taken = false;
  state_.stream_keep_alive = keep_alive && session_.reader_.head().version != 10;
  state_.closes = !state_.stream_keep_alive;
  produce_piece();
}

void AnswerWriter::produce_piece() {
  if (state_.moving) {
    state_.produce_after_move = true;
    return;
  }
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
  if (state_.moving) {
    state_.produce_after_move = true;
    return;
  }
  state_.producing = true;
  tell_share_movable();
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
  write_answer(busy_answer(BusyBound::kMemoryBudget));
}

HttpAnswer AnswerWriter::busy_answer(BusyBound bound) {
  const ApiEffectResponse refusal = busy_effect_of(bound);
  HttpAnswer busy = answer_.refusal ? answer_.refusal(refusal) : effect_answer(refusal);
  busy.fields.emplace_back("retry-after", std::to_string(kMemoryBusyRetrySeconds));
  return busy;
}

void AnswerWriter::on_piece(BodyPiece piece) {
  state_.producing = false;
  if (session_.closed()) return;
  // The write's bytes and the piece made before are on a mover: this piece
  // joins them once they are back.
  if (state_.moving) {
    piece_after_move_ = std::move(piece);
    return;
  }
  tell_share_movable();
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
  // The piece's memory passes from what the producer keeps to the writer
  // (its framing is the frame's own, a few bytes).
  if (session_.share_) {
    session_.share_->hand_to_writer(text_memory(piece.text));
    look_at_share();
  }
  OutgoingBytes framed = framed_piece(std::move(piece.text), more);
  if (!state_.writing) return write_piece(std::move(framed), more);
  waiting_piece_ = std::move(framed);
  state_.waiting_more = more;
  state_.has_waiting_piece = true;
}

OutgoingBytes AnswerWriter::framed_piece(std::string text, bool more) {
  OutgoingBytes bytes;
  state_.streamed_bytes += text.size();
  const unsigned version = session_.reader_.head().version;
  if (!std::exchange(state_.stream_started, true)) {
    bytes.add(answer_head(answer_, version, state_.stream_keep_alive, true));
    // Until an HTTP/1.0 body is whole, closing its connection must reset it:
    // an orderly close would end the body as if it were complete.
    if (version == 10) session_.set_reset_on_close(true);
  }
  if (version == 10) {
    bytes.add(std::move(text));
    return bytes;
  }
  if (!text.empty()) {
    bytes.add(chunk_head(text.size()));
    bytes.add(std::move(text));
    bytes.add_view(kChunkEnd);
  }
  if (!more) bytes.add_view(kLastChunk);
  return bytes;
}

void AnswerWriter::write_piece(OutgoingBytes piece, bool more) {
  state_.writing = true;
  write(std::move(piece), /*ends_answer=*/!more, [this, more](error_code ec) { on_piece_written(more, ec); });
  // The next piece is made while this one goes, once a piece was taken
  // whole; not while this one is in the files (a stalled stream reads no
  // further ahead).
  if (more && !state_.producing && state_.piece_taken && state_.write_waits && !out_.in_files()) produce_piece();
}

void AnswerWriter::on_piece_written(bool more, error_code ec) {
  state_.writing = false;
  session_.stream_.expires_never();
  if (ec) {
    // The client stopped reading (the time limit closed the socket) or went.
    state_.streaming = false;
    state_.share_after_write = false;
    return session_.reset_now();
  }
  state_.piece_taken = true;
  if (std::exchange(state_.has_waiting_piece, false)) {
    return write_piece(std::exchange(waiting_piece_, OutgoingBytes()), state_.waiting_more);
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
