// libFuzzer target: the HTTP frame as a live connection meets it. One
// server runs in the process for the whole run, on loopback, with the real
// router and a service that answers every request it is handed (the health
// route, the MCP endpoints, the effect routes). Each input goes to it over a
// connection of its own, after one of a few heads chosen by its first byte
// (none; a chunked POST whose chunks and trailer the input writes; an MCP
// call whose JSON body it is; a request line it ends), and the connection is
// half-closed and read to its end. Then a fresh connection must be served
// GET /health within a few seconds, else the target aborts: a server that
// ended, stopped serving or hangs fails as a crash does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/server/http_server.h"
#include "api/server_startup.h"

namespace marnivole {
namespace {

using namespace std::chrono_literals;

// Answers with the method, path and body; on the blocking pool.
class EchoService final : public ApplicationService {
 public:
  ApiEffectResponse execute(const RouteMatch&, ApiEffectRequest request) override {
    return ApiEffectResponse{"text/plain", request.method + " " + request.path + " " + request.body, 200};
  }
};

struct FuzzServer {
  std::uint16_t port = 0;
  std::unique_ptr<ServerState> state;
};

FuzzServer& server() {
  static FuzzServer* const running = [] {
    auto* fuzz = new FuzzServer;
    auto listener = bind_listener("127.0.0.1:0");
    if (!listener) std::abort();
    fuzz->port = listener->port();
    ApiState api;
    api.health = HealthSnapshot{"in_memory", "p", "c", "w", "x", std::nullopt};
    api.auth.trust_roles_header = true;
    fuzz->state = std::move(*router_with_application(std::move(api), std::make_shared<EchoService>()));
    HttpServerOptions options;
    options.head_timeout = 1s;
    options.idle_timeout = 1s;
    options.body_timeout = 1s;
    options.close_linger = 50ms;
    options.io_threads = 2;
    options.blocking_threads = 2;
    options.reader_threads = 2;
    options.watch_signals = false;
    std::promise<void> serving;
    auto started = serving.get_future();
    std::thread([fuzz, listener = std::move(*listener), options, serving = std::move(serving)]() mutable {
      (void)serve_http(std::move(listener), *fuzz->state, options,
                       [&serving](ServerControl&) { serving.set_value(); });
      std::fprintf(stderr, "the server stopped serving\n");
      std::abort();
    }).detach();
    started.wait();
    return fuzz;
  }();
  return *running;
}

// The calls below go on when a signal interrupts them (EINTR): libFuzzer's
// own alarm, which checks for slow inputs, arrives every second.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int failure = fd < 0 ? errno : 0;
  if (failure == 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    failure = errno;
    if (failure == EINTR) {  // the connection goes on being made: wait for it
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t size = sizeof failure;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
    }
  }
  if (failure != 0) {
    std::fprintf(stderr, "cannot connect to the server: %s\n", std::strerror(failure));
    std::abort();
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server closed: it refused the request
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the server sends until it closes, or until `limit` passes.
std::string read_all(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return out;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string request_of(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 1:
      return "POST /api/workflow/runs/r1/cancel HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(rest);
    case 2:
      return "POST /mcp/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(rest.size()) + "\r\n\r\n" + std::string(rest);
    case 3:
      return "GET " + std::string(rest);
    default:
      return std::string(rest);
  }
}

}  // namespace
}  // namespace marnivole

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marnivole;
  const std::uint16_t port = server().port;
  {
    const int fd = connect_to(port);
    send_all(fd, request_of(data, size));
    ::shutdown(fd, SHUT_WR);
    read_all(fd, 3s);
    ::close(fd);
  }
  const int fd = connect_to(port);
  send_all(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = read_all(fd, 5s);
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200 ")) {
    std::fprintf(stderr, "a fresh connection was not served: %.200s\n", answer.c_str());
    std::abort();
  }
  return 0;
}
