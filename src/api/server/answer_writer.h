// The writing side of one connection: each answer, whole or streamed, under
// the write pace.
//
// A whole answer goes out in one write (its head, its body). An answer with
// a body producer (streamed_body.h) is streamed: each piece is made on a
// reader pool (the pool of large reads for a share that reads much, else
// the quick one), once a piece was written whole while the one before is
// sent (never further ahead), the second after the first: a client that
// takes nothing holds one piece, not two; the
// head goes out with the first piece, so that a producer that fails before
// it is answered as any failure is, and a body that comes whole in its
// first piece is an ordinary answer with its length. Pieces go out chunked
// on HTTP/1.1, delimited by the close on HTTP/1.0 (whose connection is reset
// until its body is whole). A producer's call that ends without its share of
// the memory budget makes the connection wait for it (share_wait.h), once
// the piece being written is out.
//
// The write pace (write_pace.h) judges each write while it waits for the
// client: what the client took, looked at now and then off the socket
// (socket_progress.h), says until when the client is taking its answer
// (connection_registry.h: an answer being taken is never closed to make
// room), also while a streamed answer waits for its next share; whether its
// client keeps up with the pace, its window counted, the request's share
// hears (an answer whose client does not may have its share taken back for
// a read that waits: memory_budget.h, GIVING WAY); and a
// client that falls behind the pace has its write cancelled, and the
// connection closes. The window is read while a write waits or the request
// is parked, and as each write of an answer past its first slice begins
// (each piece of a stream): its client's buffer is then as its reader left
// it, and its window the most its system may hold unread (its buffer grows
// as its reader reads), which a look while a write waits sees only in part
// (none, once that buffer is full). An answer that its client may hold
// whole in a slice needs no window: its write costs one look at the send
// queue.
//
// The request's share shrinks as the answer goes: a whole answer's to the
// answer until it is written, a stream's as the producer gives back what
// its pieces no longer hold.
//
// Thread-safety: on the connection's strand.
#ifndef MARNIVOLE_API_SERVER_ANSWER_WRITER_H_
#define MARNIVOLE_API_SERVER_ANSWER_WRITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "api/server/http_message.h"
#include "api/server/streamed_body.h"
#include "api/server/write_pace.h"

namespace marnivole {

class HttpSession;

class AnswerWriter {
 public:
  struct State {
    // The write under way: whether it waits for its client, and what the
    // system took of it so far; every byte handed to the system on this
    // connection before it.
    bool write_waits = false;
    std::uint64_t write_accepted = 0;
    std::uint64_t sent = 0;
    // `sent` as the answer being written began.
    std::uint64_t answer_from = 0;
    // The streamed answer in progress: whether it is, whether its head went
    // out (with the first piece), the keep-alive decided with its head,
    // whether a piece is being made or written, whether a piece made
    // meanwhile waits (and whether more follow it), whether the producer's
    // call ended without its share while a piece was being written (the
    // wait begins once that piece is out), and the bytes of the pieces
    // written so far.
    bool streaming = false;
    bool stream_started = false;
    bool stream_keep_alive = false;
    bool producing = false;
    bool writing = false;
    bool has_waiting_piece = false;
    bool waiting_more = false;
    // A piece of it was written whole: the next is made while one is.
    bool piece_taken = false;
    bool share_after_write = false;
    std::size_t streamed_bytes = 0;
    // What the request's share held when the writer last looked.
    std::size_t share_seen = 0;
    // Until when its client is taking its answer, as the registry was last
    // told (write_pace.h); whether it is, as the request's share was.
    std::chrono::steady_clock::time_point taking_told{};
    bool share_told_taking = true;
  };

  // `write_timeout`: the pace's time for each kWriteSlice; `stall`: how long
  // a client that took bytes counts as taking its answer at least.
  AnswerWriter(HttpSession& session, std::chrono::milliseconds write_timeout, std::chrono::milliseconds stall);

  // Writes the answer of the request being served (HttpSession then hears
  // of its end: on_answer_written).
  void write_answer(HttpAnswer answer);
  // The request's share of the memory budget shrinks to `bytes` (it holds
  // nothing else in memory now).
  void keep_share(std::size_t bytes);
  // The share waited for is granted: the producer is called again.
  void call_producer();
  // The request parks, its answer begun: looks at its client now (until
  // when it is taking its answer, returned) and then now and then, as while
  // a write waits, for as long as it waits.
  std::chrono::steady_clock::time_point look_while_parked();
  // The stream ends unwritten (its connection goes): no piece is asked for.
  void give_up() {
    state_.producing = false;
    state_.streaming = false;
  }
  // A request's wait for its share ends unanswered: 503 with Retry-After (or
  // its answer's refusal) when nothing of its answer went out yet, else the
  // connection is reset.
  void answer_busy();
  // That answer (HttpAnswer::refusal, with Retry-After).
  HttpAnswer busy_answer();
  // The answer was written and the connection is kept: what it held goes.
  void answer_served();
  // What the answer holds: nothing of it is needed once the connection
  // closes.
  void release();

  const State& state() const { return state_; }

 private:
  void write(std::vector<boost::asio::const_buffer> buffers,
             std::move_only_function<void(boost::beast::error_code)> written);
  void look_at_progress_soon();
  // What the client has taken, the window it offers when `with_window`
  // (`write_starts`: looked at as a write starts).
  WritePace::Verdict look_at_client(bool with_window, bool write_starts = false);
  // The registry hears until when the client takes its answer, and the
  // request's share whether it does (memory_budget.h, GIVING WAY), when
  // that changed.
  void tell_taking(std::chrono::steady_clock::time_point until);
  void tell_share_taking(bool taking);
  void on_written(bool keep_alive, boost::beast::error_code ec);
  void look_at_share();
  void start_stream(bool keep_alive);
  void produce_piece();
  void on_piece(BodyPiece piece);
  void write_piece(std::string text, bool more);
  void on_piece_written(bool more, boost::beast::error_code ec);

  HttpSession& session_;
  State state_;
  std::move_only_function<void(boost::beast::error_code)> written_;  // after the write under way
  WritePace pace_;
  boost::asio::steady_timer progress_timer_;
  HttpAnswer answer_;
  std::string answer_head_;
  // The piece and chunk head being written, and the piece made meanwhile.
  std::string piece_;
  std::string chunk_head_;
  std::string waiting_piece_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_ANSWER_WRITER_H_
