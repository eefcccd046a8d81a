// A request's wait for its share of the memory budget (memory_budget.h),
// when its producer's call ended without it: the connection waits holding
// no thread and none of the budget, parked in the connection registry
// (connection_registry.h), and the producer is called again once the share
// is granted. Past its time limit (HttpServerOptions::memory_wait), or when
// the server drains, a request whose answer has not begun is answered 503
// with Retry-After; a stream in progress has no such limit: an answer that
// began is cut only by its own client's write rule (or by the drain's
// limit), however long its next share takes. While it waits, nothing
// is written or read on its connection but whether its client goes: one
// that resets the connection leaves the queue at once.
//
// The grant, the time limit and a choice to make room each end the wait;
// the registry's stage says which came first (ConnectionRegistry::
// end_parking): a request chosen to give way is answered by give_way,
// whatever came after.
//
// Thread-safety: on the connection's strand.
#ifndef MARNIVOLE_API_SERVER_SHARE_WAIT_H_
#define MARNIVOLE_API_SERVER_SHARE_WAIT_H_

#include <boost/asio/steady_timer.hpp>

namespace marnivole {

class HttpSession;

class ShareWait {
 public:
  struct State {
    bool awaiting = false;  // the request waits for its share
  };

  explicit ShareWait(HttpSession& session);

  // The request's producer needs its share: waits for it (or, when the
  // server drains before its answer began, answers 503 at once).
  void await();
  // The wait ends as one past its time limit does (the server drains).
  void time_out();
  // Chosen to make room while it waits (or meanwhile granted): gives way
  // without waiting for the client (see the source).
  void give_way();
  // The connection ends while the request waits: it leaves the queue.
  void leave_queue();
  // The wait ends and the connection is reset: its client went, or, its
  // stream waiting for its next share, fell behind the write rule (the
  // answer is cut as a write's is).
  void cut();

  const State& state() const { return state_; }

 private:
  void watch_client();
  void stop_watching_client();
  void on_granted();
  // The request no longer waits (given, given up, or taken back with its
  // place): whether it goes on is the registry's to say, before this.
  void end();

  HttpSession& session_;
  State state_;
  boost::asio::steady_timer timer_;  // the wait's time limit
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_SHARE_WAIT_H_
