// An executor that runs every function it is given inside a catch-all, and
// hands what escapes to the fault sink of the work it belongs to.
//
// The HTTP server gives each connection one sink and runs everything of the
// connection through executors guarded by it: its socket and timers (so
// every completion handler, the intermediate steps of composed reads and
// writes included, and every function posted to it), and the jobs it puts
// on the server's thread pools. An exception raised while one connection is
// read, parsed, served or written so ends that connection (the sink's
// business), never the event loop that runs the others, and never a pool
// thread (where it would end the process).
//
// `FaultGuardedExecutor<Inner>` forwards every query, requirement and
// preference to `Inner` (a strand, a pool's executor) and keeps the sink
// across them; it is an executor wherever `Inner` is, and fits into
// `any_io_executor` when `Inner` does.
//
// Thread-safety: as `Inner`'s; the sink is called on whichever thread ran
// the function that failed, from inside its catch.
#ifndef MARNIVOLE_API_SERVER_FAULT_GUARDED_EXECUTOR_H_
#define MARNIVOLE_API_SERVER_FAULT_GUARDED_EXECUTOR_H_

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution/execute.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace marnivole {

// Where a guarded function's exception goes. `fault` must not throw.
class FaultSink {
 public:
  virtual ~FaultSink() = default;
  virtual void fault() noexcept = 0;
};

template <class Inner>
class FaultGuardedExecutor {
 public:
  FaultGuardedExecutor(Inner inner, std::shared_ptr<FaultSink> sink) noexcept
      : inner_(std::move(inner)), sink_(std::move(sink)) {}

  template <class Property>
  auto query(const Property& property) const
      noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), property)))
          -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> FaultGuardedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {boost::asio::require(inner_, property), sink_};
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> FaultGuardedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
    return {boost::asio::prefer(inner_, property), sink_};
  }

  template <class Function>
  void execute(Function&& function) const {
    boost::asio::execution::execute(inner_, Guarded<std::decay_t<Function>>{std::forward<Function>(function), sink_});
  }

  friend bool operator==(const FaultGuardedExecutor& a, const FaultGuardedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.sink_ == b.sink_;
  }
  friend bool operator!=(const FaultGuardedExecutor& a, const FaultGuardedExecutor& b) noexcept { return !(a == b); }

 private:
  template <class Function>
  struct Guarded {
    Function function;
    std::shared_ptr<FaultSink> sink;
    void operator()() noexcept {
      try {
        function();
      } catch (...) {
        if (sink) sink->fault();
      }
    }
  };

  Inner inner_;
  std::shared_ptr<FaultSink> sink_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_FAULT_GUARDED_EXECUTOR_H_
