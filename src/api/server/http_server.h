// The HTTP/1 server of the frame (Boost.Beast over Asio).
//
// `serve_http` serves the shared state on a bound listener until it is told
// to stop, then drains: it stops accepting and closes the listener, closes
// idle connections, lets every request in progress finish and its answer be
// written (taken whole within the write time limit below from the stop, else
// cut), waits for the last
// connection, joins its threads and returns. A request whose body is still
// arriving when the drain begins must be in within `head_timeout` of it,
// else its connection closes unanswered (the service never saw it), so a
// stalled client cannot hold the drain for ever.
//
// Threads: one io_context run by `io_threads` threads (the calling thread is
// one of them); each connection is a session on a strand of its own. The
// application service runs on a separate fixed pool of blocking threads; its
// answer is posted back to the connection. Only a service that says it
// executes on the I/O thread (ApplicationService::executes_on_io_thread)
// runs there, within the request's own step. The pieces of streamed answers
// (below) are made on two more pools of `reader_threads` threads each, so
// that however many large reads are under way, the other requests keep the
// blocking threads: one for large reads of run history (more than 4 MiB of
// payloads, api/runs/run_event_batches.h) and for answers read without a
// budget, the other for the small ones (and for every read's first call,
// which measures it), so that a small read never waits behind large ones.
// One more thread (wake_thread.h) does what a share of the memory budget
// let go, or a place freed, needs (the waits granted, the accepting loop
// resumed): those happen where nothing may fail (a destructor, under a
// lock), and hand it on; what fails there fails the server.
//
// Connections: HTTP/1.1 and HTTP/1.0 (others, named on a well-formed
// request line: 505; a malformed line: 400); keep-alive and pipelining;
// heads up to 64 KiB (431 beyond); request bodies up to 2,097,152 bytes (413
// beyond, and the connection closes), heads checked as request_framing.h
// says (400 or 501 and the connection closes otherwise: an HTTP/1.1 request
// without a Host field, any request with two, a body framed in doubt). A
// chunked body's size lines and its trailer are bounded like a head (400
// past 64 KiB, and the connection closes); trailer fields are dropped, never
// read as header fields.
//
// Faults: everything of a connection runs through executors guarded by the
// connection's own fault sink (fault_guarded_executor.h): its handlers,
// the steps of its composed reads and writes, and its jobs on the pools
// below. Whatever one of them throws ends that connection (500 while
// nothing of its answer is under way, else a reset), never the server or
// another connection.
//
// Time limits, each closing the connection: a new connection must send a
// complete request head within `head_timeout` (30 s) of its start; a kept
// connection may stay idle `idle_timeout` (30 s) between requests, and then
// has `head_timeout` from the first byte of its next request for the rest of
// that head; a body must be complete within `body_timeout` (30 s;
// MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS) of the end of its head. These close
// it unanswered. Once a request is complete it is never cut while it is
// served. Its answer is written under one rule, a pace (write_pace.h, THE
// RULE): the client must take it at 64 KiB (kBodyPieceSize, api_effect.h)
// per `write_timeout` (30 s) or faster on average, counted from the moment
// it is ready (unless the client has not taken all of the answer before),
// falling behind that pace by no more than 64 KiB and what its system may
// hold unread (at most 2 MiB); past that, the connection is reset and its
// place freed. What the client has taken is what left the connection's
// send queue (acknowledged by its system), looked at while a write waits:
// the system takes more of a write only once a large part of its send
// buffer, megabytes as it grows, has gone. An answer is written once its
// client has taken it whole (answer_writer.h, TAKEN WHOLE): until then the
// connection holds its place and the pace judges it, however much of the
// answer the system took, and a connection closed before is reset, so that
// the kernel holds no bytes for a client that does not read: at most the
// send buffers of the connections open (`max_connections` and those
// closing to make room). So a client that reads along at
// 2.2 kB/s or more from its answer's start, in bursts of up to 128 KiB and
// in whatever steps its system acknowledges, is never cut, whatever the
// size of the answer, and one that stops is cut within 18 minutes of when
// it stopped (kMostStoppedLimits, 34, limits: 17 minutes, and the moments
// until its writer looks; 37 s for a 4 KiB receive buffer that never
// read).
//
// At most `max_connections` connections are open at once (256;
// MARNIVOLE_SERVER_MAX_CONNECTIONS, lowered at the start to what fits the
// process's descriptor limit, connection_cap.h; lingering closes included),
// their places shared by client (connection_registry.h, PLACES). At the
// limit, every new client waiting in the listen backlog is taken into the
// waiting room (waiting_room.h: clients placed by turns, none waiting there
// longer than `room_wait`, 9 s), and a place is made for the client whose
// turn it is from a connection that does no work, by the ways of
// kGivingWayOrder (connection_registry.h, MAKING ROOM; the ways and their
// graces are the options' `giving_way`). A request closed so, or turned
// away from the
// room, whole by then, is answered 503 with Retry-After, sent only when the
// socket takes it at once (else the connection is reset); any other is
// closed unanswered (request_reader.h looks for its bytes up to the close);
// neither is ever served, so its client may send it again. Every 503 of the
// frame's own names the bound that refused it, the connections or the
// memory budget (busy_answer.h). An accept that fails for want of
// descriptors makes room the same way, below the limit too, and one that
// fails so (or for want of memory) is tried again shortly, at the limit as
// below it (the listener stays readable meanwhile). A connection's
// buffers are released when it closes, and an answer's (each piece's) once
// it is written.
//
// Memory: serve_http sets the process's allocator (glibc malloc) to map
// every block of 256 KiB or more on its own, so that such a block (a large
// request body or answer, a large store result) goes back to the system as
// soon as it is freed; by default the allocator raises that bound to the
// largest block freed so far (up to 32 MiB) and then keeps the memory such
// blocks took in each thread's arena, which free() and malloc_trim never
// hand back, so the server would keep the peak of every thread that served
// a large request. What smaller blocks leave free goes back within about a
// second after a large request body or answer.
//
// Memory budget (api/budget/memory_budget.h): the bytes that requests hold
// to read run history and build its answers, summed over all requests, stay
// under `memory_budget` (512 MiB; MARNIVOLE_SERVER_MEMORY_BUDGET_MIB), shared
// fairly. Each request the application service answers (and each MCP call)
// gets a share; a reader of run history measures what it will read and holds
// its share before each read, inside a producer's call on a reader thread,
// and keeps after it only what it still has in memory (a streamed answer's
// share so shrinks as its pieces are written; a whole answer's share covers
// the answer until it is written; the checkpoint syscall's, gathered whole,
// likewise; an MCP tool's answer is streamed as its HTTP route's is,
// mcp_endpoint.h). When the budget has no room, the call ends with no
// piece, and the connection waits for the share without holding any thread
// or any of the budget (the budget calls back, and the producer is called
// again) and without reading, but for whether its client goes: a client that
// resets its connection while it waits leaves the queue at once (one that
// only ends what it sends is answered as any other); the service's own call,
// on whichever thread, never waits. A small read (a share of at most 1/64 of
// the budget) is let in at once while a reserve of 1/8 has room for it,
// whatever large ones hold or wait for; large ones are let in by turns, each
// client a wait a turn (within a turn, the client that holds least first;
// within a client, in order); a client (client_key.h) holds at most half
// the budget at once, but for one read that alone needs more
// (memory_budget.h). The budget bounds the making of answers: when a read
// waits for room, answers waiting for their clients move out of memory to
// the answer files (`answer_files`, api/budget/answer_files.h; the largest
// first, until the room is there; answer_writer.h, MOVING) and are written
// from there, the same bytes, a slice at a time as the client takes them
// (read off the I/O threads, on two threads of disk work, where slices are
// read ahead of moves and the files' holes punched); only where nothing can
// move is room taken back, and then only from an answer whose client is
// behind the write rule (its connection is reset). A wait of a request whose
// answer has not begun that lasts longer than `memory_wait` (60 s) is
// answered 503 {"code": "MARNIVOLE_SERVER_BUSY",...} with Retry-After: 5;
// so is such a wait when the server drains. A stream whose answer began
// waits for its next read as long as it takes: only its own client's write
// rule cuts it (and, once the server drains, the drain's limit). An MCP
// call is so refused in its JSON-RPC envelope (HttpAnswer::refusal), with
// the same Retry-After.
// Requests that read no run history (health, claims, submissions,
// results...) hold no share and never wait for one.
//
// Answers: an answer with a body producer (streamed_body.h) is streamed: each
// piece (at most about 1 MiB for the readers of run history, however
// large an event) is made on a reader pool (whatever the service) while the
// one before is sent, never further ahead (the second once the first is
// out), and goes out chunked on HTTP/1.1 (the
// connection is kept alive afterwards as for any answer), delimited by the
// close on HTTP/1.0; nothing is held for it while the client reads but the
// pieces and the producer's own state. A producer that fails before its
// first piece is answered with its failure as usual, one whose first piece
// is the whole body with a content-length; after the first piece a failure
// resets the connection, so the client never takes the cut answer for a
// whole one. When the server stops, an answer being written or streamed
// has `write_timeout` to be taken whole, then is cut too. Every other
// answer carries a content-length.
//
// Stopping: SIGINT or SIGTERM (when `watch_signals`; the previous signal
// actions are restored before returning), or `ServerControl::request_stop`.
#ifndef MARNIVOLE_API_SERVER_HTTP_SERVER_H_
#define MARNIVOLE_API_SERVER_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "api/budget/answer_files.h"
#include "api/config/number_setting.h"
#include "api/server/connection_registry.h"
#include "api/server/listener_bind.h"
#include "api/server/server_state.h"
#include "api/server/waiting_room.h"

namespace marnivole {

// How long a client that took bytes of its answer counts as taking it at
// least, by default (HttpServerOptions::make_room_stall).
inline constexpr std::chrono::milliseconds kTakingStall{100};

// 512 MiB: MARNIVOLE_SERVER_MEMORY_BUDGET_MIB (api/config/number_setting.h).
inline constexpr std::size_t kDefaultMemoryBudget =
    static_cast<std::size_t>(number_setting_row(NumberSettingId::kServerMemoryBudgetMib).default_value) << 20;

struct HttpServerOptions {
  std::chrono::milliseconds head_timeout{30000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds body_timeout{
      std::chrono::seconds(number_setting_row(NumberSettingId::kServerBodyTimeoutSeconds).default_value)};
  // How long the client may take to take each kBodyPieceSize of an answer
  // (see the header comment): past it the connection is closed.
  std::chrono::milliseconds write_timeout{30000};
  std::size_t max_connections =  // at least 1
      static_cast<std::size_t>(number_setting_row(NumberSettingId::kServerMaxConnections).default_value);
  // The ways of giving way at the connection limit, in their order, with
  // their graces (connection_registry.h, kGivingWayOrder).
  ConnectionRegistry::GivingWayOrder giving_way = ConnectionRegistry::kGivingWayOrder;
  // How long a client that took bytes of its answer counts as taking it at
  // least (write_pace.h, TAKING: an answer of a client beyond its part no
  // longer taken may be reset to make room; the last resort's grace is
  // this and the writers' longest look).
  std::chrono::milliseconds make_room_stall{kTakingStall};
  // The longest a connection waits in the waiting room before it is turned
  // away (waiting_room.h).
  std::chrono::milliseconds room_wait{kLongestRoomWait};
  // How long a closing connection keeps reading (and discarding) what the
  // client still sends, so that the client sees the answer, not a reset.
  std::chrono::milliseconds close_linger{2000};
  // The memory budget of the reads of run history, in bytes (0: none), and
  // how long a request whose answer has not begun waits for its share of it
  // before it is answered 503.
  std::size_t memory_budget = kDefaultMemoryBudget;
  std::chrono::milliseconds memory_wait{60000};
  // Where answers waiting for their clients move when a read needs their
  // room (api/budget/answer_files.h); null: they stay in memory.
  std::shared_ptr<AnswerFiles> answer_files;
  std::size_t io_threads = 0;        // 0: one per online CPU
  std::size_t blocking_threads = 0;  // 0: two per online CPU, at least 4
  std::size_t reader_threads = 0;    // each reader pool; 0: half the online CPUs, at least 2
  bool watch_signals = true;
};

// Handed to the `on_serving` hook of `serve_http` once serving has begun.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Starts the drain, as a signal does. Safe from any thread, any number of
  // times.
  virtual void request_stop() = 0;
  // The server's memory budget (null without one), to read what it holds.
  virtual const std::shared_ptr<MemoryBudget>& budget() const = 0;
};

// Serves until stopped. Fails when the signal listener cannot be installed,
// when the server threads cannot be started, or when serving itself fails.
std::expected<void, std::string> serve_http(ListeningSocket listener, const ServerState& state,
                                            const HttpServerOptions& options,
                                            const std::function<void(ServerControl&)>& on_serving = {});

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_HTTP_SERVER_H_
