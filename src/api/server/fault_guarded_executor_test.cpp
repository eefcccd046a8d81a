// What escapes a function run through a guarded executor reaches its sink,
// on every road a connection's work takes (a handler posted to its strand,
// a timer's completion, a job on a pool), and the loop that ran it goes on
// with the rest of its work.
#include "api/server/fault_guarded_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace marnivole {
namespace fault_guarded_executor_test {

namespace asio = boost::asio;

class CountingSink final : public FaultSink {
 public:
  void fault() noexcept override { faults.fetch_add(1); }
  std::atomic<int> faults{0};
};

TEST(FaultGuardedExecutor, WhatEscapesReachesTheSinkAndTheLoopGoesOn) {
  asio::io_context io;
  asio::thread_pool pool(2);
  auto sink = std::make_shared<CountingSink>();
  auto other = std::make_shared<CountingSink>();
  const asio::any_io_executor strand(FaultGuardedExecutor(asio::make_strand(io), sink));
  const FaultGuardedExecutor on_pool(pool.get_executor(), sink);
  std::atomic<int> finished{0};

  asio::post(strand, [] { throw std::runtime_error("posted"); });
  asio::post(strand, [&] { finished.fetch_add(1); });
  asio::steady_timer timer(strand, std::chrono::milliseconds(1));
  timer.async_wait([](boost::system::error_code) { throw 7; });
  // A pool job's exception goes to the sink, not out of the pool's thread;
  // the job that reports back runs through the strand's work guard.
  auto work = asio::make_work_guard(strand);
  asio::post(on_pool, [] { throw std::runtime_error("on the pool"); });
  asio::post(on_pool, [&, work] { asio::post(work.get_executor(), [&] { finished.fetch_add(1); }); });
  work.reset();
  // Another connection's strand: its sink sees nothing of the first's faults.
  asio::post(asio::any_io_executor(FaultGuardedExecutor(asio::make_strand(io), other)),
             [&] { finished.fetch_add(1); });

  pool.wait();
  EXPECT_NO_THROW(io.run());
  EXPECT_EQ(sink->faults.load(), 3);
  EXPECT_EQ(other->faults.load(), 0);
  EXPECT_EQ(finished.load(), 3);
}

}  // namespace fault_guarded_executor_test
}  // namespace marnivole
