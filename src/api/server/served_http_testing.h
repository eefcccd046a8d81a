// Test helper: the HTTP server serving a plugged-in application service over
// real sockets, on 127.0.0.1 with a port of the system's choosing, on a
// thread of its own from `start` until `stop` (or the helper's end), which
// drains it and expects it to have served without failure.
//
// Thread-safety: start and stop from the test's thread; clients on any.
#ifndef MARNIVOLE_API_SERVER_SERVED_HTTP_TESTING_H_
#define MARNIVOLE_API_SERVER_SERVED_HTTP_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api/server/http_server.h"
#include "api/server/server_state.h"

namespace marnivole::testing {

class ServedHttp {
 public:
  ServedHttp() = default;
  ServedHttp(const ServedHttp&) = delete;
  ServedHttp& operator=(const ServedHttp&) = delete;
  ~ServedHttp() { stop(); }

  void start(ApiState api, std::shared_ptr<ApplicationService> service, HttpServerOptions options) {
    auto listener = bind_listener("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    port_ = listener->port();
    auto state = router_with_application(std::move(api), std::move(service));
    ASSERT_TRUE(state.has_value()) << state.error();
    state_ = std::move(*state);
    options.watch_signals = false;
    std::promise<ServerControl*> serving;
    auto started = serving.get_future();
    thread_ = std::thread([this, options, listener = std::move(*listener), serving = std::move(serving)]() mutable {
      result_ = serve_http(std::move(listener), *state_, options,
                           [&serving](ServerControl& control) { serving.set_value(&control); });
    });
    control_ = started.get();
  }
  void stop() {
    if (!thread_.joinable()) return;
    control_->request_stop();
    thread_.join();
    EXPECT_TRUE(result_.has_value()) << result_.error();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerState> state_;
  std::thread thread_;
  ServerControl* control_ = nullptr;
  std::expected<void, std::string> result_;
};

}  // namespace marnivole::testing

#endif  // MARNIVOLE_API_SERVER_SERVED_HTTP_TESTING_H_
