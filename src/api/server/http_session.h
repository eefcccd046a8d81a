// One connection of the HTTP server (http_server.h says what a connection
// may send, how long it may take and what it is owed), from its acceptance
// to its end, on a strand of its own. The session joins three parts, each
// holding its state as one value:
// - RequestReader (request_reader.h) reads each request, head then body,
//   within their time limits, and refuses what the door refuses;
// - AnswerWriter (answer_writer.h) writes each answer, whole or streamed a
//   piece at a time, under the write pace (write_pace.h);
// - ShareWait (share_wait.h) waits for a request's share of the memory
//   budget (memory_budget.h), holding no thread and watching only whether
//   the client goes;
// and keeps what is the connection's own: its place and stage in the
// connection registry (connection_registry.h), which it moves as its parts
// go; its
// request's share; its faults (what escapes its work ends it alone); the
// drain; giving way when chosen to make room; and its close, orderly
// (lingering after its last answer) or reset (also whenever its send queue
// holds bytes its client has not taken: the kernel keeps nothing of it).
//
// Thread-safety: everything runs on the connection's strand, but for
// close_to_make_room, begin_drain and fault, which post to it. The registry
// is shared by the server and every session, since a session may outlive
// the server's own object when serving failed and the io_context destroys
// its pending handlers.
#ifndef MARNIVOLE_API_SERVER_HTTP_SESSION_H_
#define MARNIVOLE_API_SERVER_HTTP_SESSION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "api/budget/answer_files.h"
#include "api/budget/memory_budget.h"
#include "api/server/answer_writer.h"
#include "api/server/busy_answer.h"
#include "api/server/connection_registry.h"
#include "api/server/disk_work_queue.h"
#include "api/server/fault_guarded_executor.h"
#include "api/server/http_message.h"
#include "api/server/http_server.h"
#include "api/server/request_reader.h"
#include "api/server/server_state.h"
#include "api/server/share_wait.h"

namespace marnivole {

class HttpSession;

// A request body or an answer this large, once freed, is worth handing back
// to the operating system (SessionHost::return_freed_memory_soon); a block
// this large is mapped on its own (serve_http).
inline constexpr std::size_t kLargeBody = 256 * 1024;

// What the server lends each of its connections.
class SessionHost {
 public:
  // The server drains (it was told to stop).
  virtual bool stopping() const = 0;
  virtual const ServerState& state() const = 0;
  virtual const HttpServerOptions& options() const = 0;
  // The pools a connection's work runs on (http_server.h): the blocking
  // calls of the application service; the pieces of streamed answers, of
  // large reads and those read without a share on `readers`, the others on
  // `quick_readers`.
  virtual boost::asio::thread_pool& blocking() = 0;
  virtual boost::asio::thread_pool& readers() = 0;
  virtual boost::asio::thread_pool& quick_readers() = 0;
  // The answer files' disk work (disk_work_queue.h): slices read back
  // first, moves after (answer_writer.h, MOVING).
  virtual DiskWorkQueue& disk_work() = 0;
  // The memory budget and the answer files; null when there are none.
  virtual const std::shared_ptr<MemoryBudget>& budget() const = 0;
  virtual const std::shared_ptr<AnswerFiles>& answer_files() const = 0;
  // A large block was let go: the allocator's free pages go back soon.
  virtual void return_freed_memory_soon() = 0;

 protected:
  ~SessionHost() = default;
};

// Where what escapes a connection's work goes (fault_guarded_executor.h):
// to the connection, which ends (HttpSession::fault).
class SessionFaults final : public FaultSink {
 public:
  // Before the connection's first operation.
  void attach(std::weak_ptr<HttpSession> session) { session_ = std::move(session); }
  void fault() noexcept override;

 private:
  std::weak_ptr<HttpSession> session_;
};

class HttpSession final : public RegisteredConnection, public std::enable_shared_from_this<HttpSession> {
 public:
  // `socket` runs on a strand guarded by `faults`; `peer_client` is the
  // client its peer's address names (client_key.h).
  HttpSession(SessionHost& host, std::shared_ptr<ConnectionRegistry> registry, boost::asio::ip::tcp::socket socket,
              std::shared_ptr<SessionFaults> faults, std::string peer_client);
  ~HttpSession() override;

  void start();
  // Starts a connection turned away (connection_registry.h, TURNED AWAY):
  // a request whole within `grace` is answered 503 with Retry-After; then
  // the connection gives way as an idle one chosen to make room does.
  void start_turned_away(std::chrono::steady_clock::duration grace);
  void close_to_make_room(ConnectionStage stage) override;
  void begin_drain() override;
  // Whether bytes are in the socket's receive queue (a look from the
  // registry's thread: the descriptor is read from `socket_fd_`).
  bool request_came() override;
  // For the calls of its request's share (share_call.h): the connection's
  // strand, and that share (null when none).
  boost::asio::any_io_executor strand() { return stream_.get_executor(); }
  const std::shared_ptr<MemoryShare>& current_share() const { return share_; }
  // Something of the connection threw: on_fault, on its strand.
  void fault() noexcept;

 private:
  friend class RequestReader;
  friend class AnswerWriter;
  friend class ShareWait;

  // Whether the connection is open, closing in order after its last answer
  // (lingering), or closed.
  enum class Lifecycle : std::uint8_t { kOpen, kClosing, kClosed };

  void on_shutdown();
  void on_fault();
  // The next request: the connection waits for it.
  void await_request();
  // A complete request (RequestReader): served.
  void dispatch(bool body_over_limit);
  // The request is complete: from now on the connection is not closed to
  // make room, unless it was chosen for that while the request was still
  // arriving (then it is answered 503 with Retry-After and closed, and
  // false).
  bool request_complete();
  void answer_and_close(HttpAnswer answer);
  // Its answer is written (AnswerWriter; `large_answer`: it held a large
  // block): the next request, or the close (at once when its client ended
  // what it sends: no request can come).
  void on_answer_written(bool keep_alive, bool large_answer, boost::beast::error_code ec);
  // 503 with Retry-After for want of `bound` (busy_answer.h) sent at once if
  // the socket takes it, and the connection reset.
  void answer_busy_at_once(BusyBound bound);
  // The request's share was taken back for a read that waits
  // (memory_budget.h, GIVING WAY): its answer, its client behind the write
  // rule, is reset.
  void give_back_share();
  void set_reset_on_close(bool reset);
  void reset_now();
  void graceful_close();
  void release_buffers();
  void drain();
  void close_now();
  // Closes the socket (`reset`, or bytes not taken in its send queue: with a
  // reset), under socket_mutex_.
  void close_socket(bool reset);
  bool closed() const { return lifecycle_ == Lifecycle::kClosed; }
  bool shutting_down() const { return shutting_down_; }
  // An executor of one of the server's pools whose jobs end this
  // connection, not the pool's thread, when they throw.
  FaultGuardedExecutor<boost::asio::thread_pool::executor_type> guarded(boost::asio::thread_pool& pool) const {
    return {pool.get_executor(), faults_};
  }
  FaultGuardedExecutor<DiskWorkQueue::Executor> guarded(DiskWorkQueue::Executor disk_work) const {
    return {disk_work, faults_};
  }

  SessionHost& host_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<SessionFaults> faults_;
  // The client its peer's address names (client_key.h): a request's share
  // counts for it unless the request names a subject.
  const std::string peer_client_;
  boost::beast::tcp_stream stream_;
  // The socket's descriptor while it is open, for the registry's look from
  // another thread (-1 once closed). Its socket closes only under the mutex
  // while the connection may be looked at (idle: the stream's own time
  // limits, which close a socket by themselves, are not armed then).
  std::mutex socket_mutex_;
  int socket_fd_ = -1;  // guarded by socket_mutex_
  // Bounds, once the server drains, the wait for a body still arriving, or
  // for a stream in progress.
  boost::asio::steady_timer drain_timer_;
  // The request's share of the memory budget (memory_budget.h), while its
  // answer is made and written.
  std::shared_ptr<MemoryShare> share_;
  Lifecycle lifecycle_ = Lifecycle::kOpen;
  // The request was handed on to be answered (a blocking call), or its
  // answer's write began: a fault can no longer be answered. And whether
  // the connection faulted already; whether the server drains; whether the
  // request being served came with a large body.
  bool answer_begun_ = false;
  bool faulted_ = false;
  bool shutting_down_ = false;
  bool large_body_served_ = false;
  RequestReader reader_;
  AnswerWriter writer_;
  ShareWait wait_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_HTTP_SESSION_H_
