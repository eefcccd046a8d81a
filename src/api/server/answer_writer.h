// The writing side of one connection: each answer, whole or streamed, under
// the write pace.
//
// A whole answer goes out as one write (its head, its body). An answer with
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
// A write holds its bytes exactly as they go on the wire (outgoing_bytes.h:
// the head, the body, a piece with its chunk framing), and sends them in
// steps of its own: what is in memory as one socket write, what is in the
// answer files a slice at a time, read off the I/O threads (on the server's
// disk work, disk_work_queue.h, whose threads are "the movers" here, ahead
// of any move waiting there) once the client's system has room for it, and
// written at once, so that a client that takes nothing holds no slice in
// memory.
//
// MOVING. The request's share of the memory budget covers what the writer
// holds (its part: the write's bytes in memory, and a piece made meanwhile)
// beside what the producer keeps between its calls (memory_budget.h). When
// a read that waits needs the room, the budget asks the share to move
// (`move_out`): the write's socket step is cancelled where it stands (what
// the system took of it is sent), and on a mover (behind the slices to be
// read: a move of a large text holds its thread a while) what is left of
// the write in memory, the piece made meanwhile, and (while no call of the
// producer runs) what the producer keeps go to the answer files; the share
// then holds only what stayed in memory, and the write goes on from the
// files, the same bytes. A moved piece is still the piece being written: the
// next piece is asked for only once the files' part of it was taken, so a
// stalled stream never reads ahead into the files. What the files refuse
// (their bound, a full disk) stays in memory, as before.
//
// The write pace (write_pace.h) judges each write while it waits for the
// client: what the client took, looked at now and then off the socket
// (socket_progress.h), says until when the client is taking its answer
// and when it last took a byte (connection_registry.h: an answer of a
// client beyond its part no longer taken may be reset to make room), also
// while a streamed answer waits for its next share; whether its client is
// behind the write rule's own measure, what its system may hold unread
// counted, the request's share hears (memory_budget.h: only such an answer
// may have its room taken back, when nothing can move); and a client that
// falls behind the pace has its write cancelled, and the connection closes.
// The window
// is read while a write waits or the request is parked, and as each write
// of an answer past its first slice begins (each piece of a stream): its
// client's buffer is then as its reader left it, and its window the most
// its system may hold unread (its buffer grows as its reader reads), which
// a look while a write waits sees only in part (none, once that buffer is
// full). An answer that its client may hold whole in a slice needs no
// window: its write costs one look at the send queue. What the system's
// send buffer has room for goes to it at once, as the write begins; the
// looks begin only once a write must wait for its client.
//
// TAKEN WHOLE. An answer is written once its client's system has taken
// every byte of it, not once the socket accepted them: the kernel's send
// queue holds what the socket accepted and the client has not
// acknowledged, megabytes as its buffer grows, beyond every bound of the
// server's own. So the write of an answer's last bytes goes on, under the
// pace as any write, while the queue holds bytes (Step::kTaken): the
// connection is writing, not idle, and holds its place (it gives way only
// as an answer being written does, connection_registry.h). It ends once the
// queue is empty; or once the next request's first bytes come (its client
// goes on: that request is served, its answer waiting behind the bytes
// still queued, under the same pace); or when the pace cuts it, or the
// client's system resets the connection. An answer after which the
// connection closes has its socket shut for writing as its last byte is
// handed over, so that its client sees the answer end at once. A write
// that ends while bytes are queued leaves them to a reset when the
// connection closes (HttpSession::close_socket), never to the kernel.
//
// Thread-safety: on the connection's strand, but for what it posts to the
// movers (the bytes of a write moved there and back whole).
#ifndef MARNIVOLE_API_SERVER_ANSWER_WRITER_H_
#define MARNIVOLE_API_SERVER_ANSWER_WRITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "api/server/busy_answer.h"
#include "api/server/connection_registry.h"
#include "api/server/http_message.h"
#include "api/server/outgoing_bytes.h"
#include "api/server/streamed_body.h"
#include "api/server/write_pace.h"

namespace marnivole {

class HttpSession;

// The longest a write that waits for its client goes between two looks at
// what the client has taken (write_pace.h): the write time limit is kept
// to within this, and what the registry hears of when the client last took
// a byte is no older (a client that took bytes a moment ago is looked at
// more often: often enough that, reading along, it is seen taking its
// answer, HttpServerOptions::make_room_stall).
inline constexpr std::chrono::milliseconds kLongestProgressLook{250};

class AnswerWriter {
 public:
  // What a write does on the socket or for it now.
  enum class Step : std::uint8_t {
    kNone,
    kMemory,     // writes what is in memory at its front
    kWaitRoom,   // waits until the client's system has room for a slice
    kReadFile,   // a slice of the files is read (on a mover)
    kFileSlice,  // writes that slice
    kTaken,      // every byte is with the system: waits until its client took them (TAKEN WHOLE)
  };

  struct State {
    // The write under way: whether it waits for its client; every byte
    // handed to the system on this connection (a socket step that waits has
    // handed none yet).
    bool write_waits = false;
    std::uint64_t sent = 0;
    Step step = Step::kNone;
    // `sent` as the answer being written began.
    std::uint64_t answer_from = 0;
    // The write under way carries its answer's last bytes (it ends once its
    // client took them all, TAKEN WHOLE); the connection closes after the
    // answer (its socket is shut for writing once they are handed over).
    bool ends_answer = false;
    bool closes = false;
    // While kTaken: a peek at what the client sends is under way; it sent
    // its next request's first bytes (the write ends: that request is
    // read); no peek follows (the client ended what it sends, or sent bytes
    // that are not served: looks alone see the rest); the client ended what
    // it sends (once it took the answer, the connection closes: nothing
    // more can come); its system reset the connection, as last looked.
    bool peeks = false;
    bool next_request_came = false;
    bool peeked_enough = false;
    bool client_ended = false;
    bool peer_gone = false;
    // While kTaken: the time to the next look, short at first (the client's
    // system acknowledges within about a round trip of its last bytes), then
    // longer.
    std::chrono::milliseconds taken_look{0};
    // A look at the client is under way (the progress timer waits): the
    // looks begin once a write must wait for its client, or is parked.
    bool looking = false;
    // A move of the writer's bytes is under way (on a mover); one was asked
    // for while a socket step was under way (it goes once that step ends);
    // the write rule cut the write (it ends at its next step).
    bool moving = false;
    bool move_asked = false;
    bool cut = false;
    // The streamed answer in progress: whether it is, whether its head went
    // out (with the first piece), the keep-alive decided with its head,
    // whether a piece is being made or written, whether a piece made
    // meanwhile waits (and whether more follow it), whether the producer's
    // call ended without its share while a piece was being written (the
    // wait begins once that piece is out), whether the producer is to be
    // called once a move ends, and the bytes of the pieces written so far.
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
    bool produce_after_move = false;
    std::size_t streamed_bytes = 0;
    // The body's bytes of the whole answer being written.
    std::size_t answer_bytes = 0;
    // What the request's share held when the writer last looked.
    std::size_t share_seen = 0;
    // How its client takes its answer, as the registry was last told
    // (write_pace.h, TAKING); whether it is not behind, as the request's
    // share was; which of its parts may move, as the share was told.
    ConnectionRegistry::AnswerTaking taking_told{};
    bool share_told_taking = true;
    bool share_told_writer_movable = false;
    bool share_told_reader_movable = false;
  };

  // `write_timeout`: the pace's time for each kWriteSlice; `stall`: how long
  // a client that took bytes counts as taking its answer at least.
  AnswerWriter(HttpSession& session, std::chrono::milliseconds write_timeout, std::chrono::milliseconds stall);

  // Writes the answer of the request being served (HttpSession then hears
  // of its end: on_answer_written).
  void write_answer(HttpAnswer answer);
  // The share waited for is granted: the producer is called again.
  void call_producer();
  // The request's share is asked to move what it holds (see MOVING).
  void move_out();
  // The request parks, its answer begun: looks at its client now (how it
  // takes its answer, returned) and then now and then, as while a write
  // waits, for as long as it waits.
  ConnectionRegistry::AnswerTaking look_while_parked();
  // The stream ends unwritten (its connection goes): no piece is asked for.
  void give_up() {
    state_.producing = false;
    state_.streaming = false;
    state_.produce_after_move = false;
  }
  // A request's wait for its share ends unanswered: 503 with Retry-After (or
  // its answer's refusal) when nothing of its answer went out yet, else the
  // connection is reset.
  void answer_busy();
  // The refusal of the request being served for want of `bound`
  // (busy_answer.h; HttpAnswer::refusal, with Retry-After).
  HttpAnswer busy_answer(BusyBound bound);
  // The answer was written and the connection is kept: what it held goes.
  void answer_served();
  // What the answer holds: nothing of it is needed once the connection
  // closes.
  void release();

  const State& state() const { return state_; }

 private:
  // `ends_answer`: the bytes end the answer (TAKEN WHOLE).
  void write(OutgoingBytes bytes, bool ends_answer, std::move_only_function<void(boost::beast::error_code)> written);
  // The next socket step of the write under way, or its end.
  void send_next();
  void on_step(boost::beast::error_code ec, std::size_t bytes);
  void on_room(boost::beast::error_code ec);
  void on_slice(bool read, std::string slice);
  // Every byte of the answer is with the system: the write ends once its
  // client took them all (TAKEN WHOLE), looked at now, as the client sends
  // and as the pace looks.
  void handed_over();
  void await_taken();
  void on_peek(boost::beast::error_code ec);
  // Whether the connection closed while a mover worked for it (then the
  // write has ended).
  bool ended_while_away();
  // The write ends (HttpSession's handler, through `written_`).
  void finish(boost::beast::error_code ec);
  // A step that ended with `ec` ends the write, but for a cancel asked by a
  // move (the write goes on).
  bool ends_write(const boost::beast::error_code& ec) const;
  // The write rule cut the write: its step ends now.
  void cut();
  void cancel_step();
  void start_move();
  void on_moved(OutgoingBytes out, OutgoingBytes waiting, std::optional<std::size_t> kept);

  // The next look, as the client was last seen taking its answer until
  // `taking_until`; the looks of a write that waits, unless under way.
  void look_at_progress_soon(std::chrono::steady_clock::time_point taking_until);
  void look_while_waiting();
  // What the client has taken, the window it offers when `with_window`
  // (`write_starts`: looked at as a write starts).
  WritePace::Verdict look_at_client(bool with_window, bool write_starts = false);
  // The registry hears until when the client takes its answer, and the
  // request's share whether it keeps up and which of its parts may move
  // (memory_budget.h), when that changed.
  void tell_taking(ConnectionRegistry::AnswerTaking taking);
  // How the client takes its answer as `verdict` and the pace say.
  ConnectionRegistry::AnswerTaking taking_of(const WritePace::Verdict& verdict) const;
  void tell_share_taking(bool taking);
  void tell_share_took(const WritePace::Verdict& verdict, bool answer_begins = false);
  void tell_share_movable();
  // The share's writer part follows what the writer holds in memory.
  void keep_writer_share();
  void on_written(bool keep_alive, boost::beast::error_code ec);
  void look_at_share();
  void start_stream(bool keep_alive);
  void produce_piece();
  void on_piece(BodyPiece piece);
  // The piece `text` with its framing (and the head, before the first).
  OutgoingBytes framed_piece(std::string text, bool more);
  void write_piece(OutgoingBytes piece, bool more);
  void on_piece_written(bool more, boost::beast::error_code ec);

  HttpSession& session_;
  State state_;
  std::move_only_function<void(boost::beast::error_code)> written_;  // after the write under way
  WritePace pace_;
  boost::asio::steady_timer progress_timer_;
  HttpAnswer answer_;
  // The write under way, the slice of the files being written, and the
  // piece made meanwhile.
  OutgoingBytes out_;
  std::string slice_;
  std::size_t slice_at_ = 0;  // written of it
  // The byte a peek looks at while kTaken (left in the socket for the
  // connection's reader).
  char peeked_ = 0;
  OutgoingBytes waiting_piece_;
  // A piece that came while a move was under way (on_moved takes it).
  std::optional<BodyPiece> piece_after_move_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_ANSWER_WRITER_H_
