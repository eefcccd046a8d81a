// The server over real sockets: a listener on 127.0.0.1 with a port of the
// system's choosing, a plugged-in service, and a raw client.
#include "api/server/http_server.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/auth/jwt_test_signer.h"
#include "api/budget/answer_files.h"
#include "api/budget/answer_files_testing.h"
#include "api/budget/memory_budget.h"
#include "api/server/raw_http_client_testing.h"
#include "api/server/waiting_room.h"
#include "api/server_startup.h"
#include "store-sqlite/core/test_support.h"

namespace marnivole {
namespace http_server_test {

using namespace std::chrono_literals;
using testing::body_of;
using testing::Client;
using testing::status_line;

// Rows of the order of giving way (kGivingWayOrder), by their place: an
// idle connection's, a kept one's and an arriving request's graces.
constexpr std::size_t kIdleBeyondRow = 0;
constexpr std::size_t kKeptIdleRow = 2;
constexpr std::size_t kArrivingRow = 4;
const auto kKeptIdleGrace =
    std::chrono::duration_cast<std::chrono::milliseconds>(ConnectionRegistry::kGivingWayOrder[kKeptIdleRow].grace);

// Answers with the method and path; "/slow" waits until released.
class TestService final : public ApplicationService {
 public:
  ApiEffectResponse execute(const RouteMatch&, ApiEffectRequest request) override {
    if (request.path == "/api/workflow/runs/slow/cancel") {
      entered.set_value();
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return release_; });
    }
    if (request.path.starts_with("/api/workflow/runs/throw")) throw std::runtime_error("broken");
    return ApiEffectResponse{"text/plain", request.method + " " + request.path + " " + request.body, 202};
  }
  void release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  std::promise<void> entered;

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};


// A request refused at the door: one answer with `status`, and the
// connection closed, so that nothing sent after it is read as a request.
void expect_refused_and_closed(Client& client, std::string_view status, std::string_view request) {
  const std::string answer = client.read_all();
  EXPECT_EQ(status_line(answer), status) << request;
  EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << request;
  EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << request;  // one answer only
  EXPECT_TRUE(client.closed()) << request;
}

class StreamingService;
struct HeldRead;

class ServerTest : public ::testing::Test {
 protected:
  void start(std::shared_ptr<ApplicationService> service, std::vector<std::string> roles = {}) {
    auto listener = bind_listener("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    port_ = listener->port();
    ApiState api;
    api.health = HealthSnapshot{"in_memory", "p", "c", "w", "x", std::nullopt};
    api.required_roles = std::move(roles);
    api.auth.trust_roles_header = true;
    if (jwt_secret_) {
      api.auth.jwt_secret = jwt_secret_;
      api.auth.prepare_keys();
    }
    state_ = std::move(*router_with_application(std::move(api), std::move(service)));
    std::promise<ServerControl*> serving;
    auto started = serving.get_future();
    thread_ = std::thread([this, listener = std::move(*listener), serving = std::move(serving)]() mutable {
      result_ = serve_http(std::move(listener), *state_, options_,
                           [&serving](ServerControl& control) { serving.set_value(&control); });
    });
    control_ = started.get();
    stop_requested_ = false;
  }
  // Starts the drain. The server is gone once the drain has ended, so the
  // fixture asks it only once: serving ends on nothing else.
  void request_stop() {
    if (stop_requested_) return;
    stop_requested_ = true;
    control_->request_stop();
  }
  void stop() {
    if (!thread_.joinable()) return;
    request_stop();
    thread_.join();
  }
  void TearDown() override { stop(); }
  // A StreamingService started, and a client (from `from`, 127.0.0.1 when
  // none) whose read `held` ("held-N") holds N bytes of the budget until the
  // service's release; back once its first piece is made.
  HeldRead start_holding(const std::string& held, const char* from = nullptr);
  // A StreamingService started on a budget of 6,400 bytes (large shares up
  // to 5,600 in all), its answers moving to answer files in `directory`.
  void start_with_files(testing::TempDir& directory);
  // A TestService started at a limit of one connection, whose place a slow
  // request holds (from 127.0.0.1) until the service's release: nothing may
  // give way meanwhile. Back once that request is being served. The grace
  // is long enough that a connection placed with its request in is never
  // taken back before a loaded test machine has read that request, and a
  // closing connection lingers a moment only.
  std::unique_ptr<Client> start_with_the_place_held(const std::shared_ptr<TestService>& service) {
    options_.max_connections = 1;
    options_.head_timeout = 10s;
    options_.idle_timeout = 10s;
    options_.giving_way[kIdleBeyondRow].grace = 150ms;
    options_.giving_way[kArrivingRow].grace = 150ms;
    options_.close_linger = 10ms;
    start(service);
    auto occupant = std::make_unique<Client>(port_);
    occupant->send("POST /api/workflow/runs/slow/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    service->entered.get_future().wait();
    return occupant;
  }
  // `count` new connections from `from`, each sending `request`.
  std::vector<std::unique_ptr<Client>> open_sending(std::size_t count, const char* from, const std::string& request) {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<Client>(port_, 0, from));
      EXPECT_TRUE(clients.back()->connected());
      clients.back()->send(request);
    }
    return clients;
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<ServerState> state_;
  // Short time limits; a test may change them before `start`.
  HttpServerOptions options_ = [] {
    HttpServerOptions options;
    options.head_timeout = 400ms;
    options.idle_timeout = 400ms;
    options.body_timeout = 1500ms;
    options.close_linger = 200ms;
    options.io_threads = 2;
    options.blocking_threads = 2;
    options.watch_signals = false;
    return options;
  }();
  // Set before `start`: token mode, tokens signed with this secret.
  std::optional<std::string> jwt_secret_;
  std::thread thread_;
  ServerControl* control_ = nullptr;
  bool stop_requested_ = false;
  std::expected<void, std::string> result_;
};

TEST_F(ServerTest, RoutesAnswersAndKeepAlive) {
  start(std::make_shared<TestService>());
  Client client(port_);
  ASSERT_TRUE(client.connected());
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = client.read_answer();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("content-type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(body_of(answer), state_->health_body);

  // Pipelined: three requests in one write, three answers in order.
  client.send(
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
      "PUT /api/conversations HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/conversations?a=%20 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  answer = client.read_answer();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(body_of(answer), "");
  answer = client.read_answer();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(answer.find("allow: GET, HEAD, POST\r\n"), std::string::npos);
  answer = client.read_answer();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(body_of(answer), "POST /api/conversations?a=%20 abc");

  // HEAD keeps the length, sends no body.
  client.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  answer = client.read_all(300ms);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("content-length: " + std::to_string(state_->health_body.size())), std::string::npos);
  EXPECT_EQ(body_of(answer), "");

  // A chunked body, and the resume suffix.
  client.send(
      "GET /api/workflow/services/s1/events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: 12\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  answer = client.read_answer();
  EXPECT_EQ(body_of(answer), "GET /api/workflow/services/s1/events?after_seq=12 abc");
}

TEST_F(ServerTest, ProtocolEdges) {
  start(std::make_shared<TestService>());
  {
    // HTTP/1.0 closes unless asked to keep alive.
    Client client(port_);
    client.send("GET /health HTTP/1.0\r\n\r\n");
    const std::string answer = client.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
    EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(client.closed());
  }
  {
    Client client(port_);
    client.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string answer = client.read_answer();
    EXPECT_NE(answer.find("connection: keep-alive\r\n"), std::string::npos);
    client.send("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.0 200 OK");
  }
  {
    Client client(port_);
    client.send("GET /health HTTP/2.0\r\n\r\n");
    EXPECT_EQ(status_line(client.read_all()), "HTTP/1.1 505 HTTP Version Not Supported");
    EXPECT_TRUE(client.closed());
  }
  {
    Client client(port_);
    client.send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(status_line(client.read_all()), "HTTP/1.1 400 Bad Request");
  }
  {
    // An absolute-form target is routed by its path.
    Client client(port_);
    client.send("GET http://example/health HTTP/1.1\r\nHost: example\r\n\r\n");
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK");
  }
  {
    // 100-continue before the body is read.
    Client client(port_);
    client.send("POST /api/conversations HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 100 Continue");
    client.send("hi");
    EXPECT_EQ(body_of(client.read_answer()), "POST /api/conversations hi");
  }
  {
    // A service that throws is answered with 500; the server goes on.
    Client client(port_);
    client.send("POST /api/workflow/runs/throw/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 500 Internal Server Error");
  }
}

TEST_F(ServerTest, BodyLimit) {
  start(std::make_shared<TestService>(), {"rw"});
  const std::size_t limit = 2097152;
  {
    // Over the limit by its declared length: 413 before the gate, then closed.
    Client client(port_);
    client.send("POST /api/conversations HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit + 1) +
                "\r\n\r\n" + std::string(limit + 1, 'a'));
    const std::string answer = client.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
    EXPECT_TRUE(client.closed());
  }
  {
    // Exactly the limit reaches the gate (403 without roles).
    Client client(port_);
    client.send("POST /api/conversations HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit) +
                "\r\n\r\n" + std::string(limit, 'a'));
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 403 Forbidden");
  }
}

TEST_F(ServerTest, TimeLimits) {
  start(std::make_shared<TestService>());
  {
    // No complete head in time: closed without an answer.
    Client client(port_);
    client.send("GET /health HTTP/1.1\r\n");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_all(3000ms), "");
    EXPECT_TRUE(client.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2000ms);
  }
  {
    // Idle after an answer: closed.
    Client client(port_);
    client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK");
    EXPECT_EQ(client.read_all(3000ms), "");
    EXPECT_TRUE(client.closed());
  }
  {
    // A slow body is not cut by the head or the idle time limit.
    Client client(port_);
    client.send("POST /api/conversations HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\na");
    std::this_thread::sleep_for(700ms);
    client.send("b");
    EXPECT_EQ(body_of(client.read_answer()), "POST /api/conversations ab");
  }
}

TEST_F(ServerTest, BodyTimeLimit) {
  start(std::make_shared<TestService>());
  {
    // Five of ten declared bytes, then nothing: closed unanswered at the
    // body's time limit (not earlier, by the head or idle limit).
    Client client(port_);
    client.send("POST /api/conversations HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_all(5000ms), "");
    EXPECT_TRUE(client.closed());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1000ms);
  }
  {
    // A byte now and then, each within the idle limit, does not extend it.
    Client client(port_);
    client.send("POST /api/conversations HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n");
    for (int i = 0; i < 20; ++i) {
      client.send("a");
      std::this_thread::sleep_for(150ms);
    }
    client.send("\r\n0\r\n\r\n");
    EXPECT_EQ(client.read_all(3000ms), "");
    EXPECT_TRUE(client.closed());
  }
  {
    // The connection serves on after a body that came in time.
    Client client(port_);
    client.send("POST /api/conversations HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(body_of(client.read_answer()), "POST /api/conversations ab");
    std::this_thread::sleep_for(200ms);
    client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK");
  }
}

// Message framing: a Transfer-Encoding whose codings do not end in one
// "chunked", or one beside a Content-Length (or on HTTP/1.0), or differing
// lengths, leave the body's end in doubt: 400 and the connection closes, so
// that what follows is never read as a request of its own. Codings other
// than chunked are not implemented: 501, closed. So is a host in doubt.
TEST_F(ServerTest, RequestFraming) {
  start(std::make_shared<TestService>());
  struct Case {
    const char* fields;
    const char* status;
  };
  const Case refused[] = {
      {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked;x=1\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: \r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: ,\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: 3\r\nTransfer-Encoding: xchunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: 3, 4\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: +3\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501 Not Implemented"},
  };
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const Case& c : refused) {
    Client client(port_);
    client.send(std::string("POST /api/conversations HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n" + body +
                smuggled);
    expect_refused_and_closed(client, c.status, c.fields);
  }
  {
    // On HTTP/1.0 a Transfer-Encoding is never trusted.
    Client client(port_);
    client.send("POST /api/conversations HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    EXPECT_EQ(status_line(client.read_all()), "HTTP/1.0 400 Bad Request");
    EXPECT_TRUE(client.closed());
  }

  // Controls: one chunked coding (any letter case), one length (also
  // repeated with the same value); the next request on the connection is
  // read as one.
  const char* served[] = {
      "Transfer-Encoding: chunked\r\n",
      "Transfer-Encoding: CHUNKED \r\n",
      "Content-Length: 3\r\n",
      "Content-Length: 3\r\nContent-Length: 3\r\n",
      "Content-Length: 3, 3\r\n",
  };
  for (const char* fields : served) {
    const bool chunked = std::string_view(fields).starts_with("Transfer");
    Client client(port_);
    client.send(std::string("POST /api/conversations HTTP/1.1\r\nHost: x\r\n") + fields + "\r\n" +
                (chunked ? body : "abc") + "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(body_of(client.read_answer()), "POST /api/conversations abc") << fields;
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 404 Not Found") << fields;
    EXPECT_FALSE(client.closed()) << fields;
  }

  // The host: an HTTP/1.1 request names one, an HTTP/1.0 request at most
  // one; else 400 and closed. An empty Host is one.
  struct HostCase {
    const char* head;
    const char* status;  // nullptr: served, and the next request too
  };
  const HostCase hosts[] = {
      {"GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /health HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nhost: y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET http://x/health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET /health HTTP/1.1\r\nHost:\r\n\r\n", nullptr},
      {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", nullptr},
      {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\nHost: x\r\n\r\n", nullptr},
  };
  for (const HostCase& c : hosts) {
    Client client(port_);
    client.send(std::string(c.head) + "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c.status != nullptr) {
      expect_refused_and_closed(client, c.status, c.head);
      continue;
    }
    EXPECT_EQ(body_of(client.read_answer()), state_->health_body) << c.head;
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 404 Not Found") << c.head;
    EXPECT_FALSE(client.closed()) << c.head;
  }
}

// What the protocol forbids, refused at the door before any route: 400 and
// the connection closed (what follows is never read as a request). Line
// ends of a bare LF (never 505, whatever version the line names), two
// Authorization fields (in any letter case), a target that is not UTF-8
// (unrouted or not). Beside them, what passes: one Authorization field, a
// target of UTF-8 beyond ASCII, percent-escapes (literal text, not
// decoded), another version of HTTP properly ended (505).
TEST_F(ServerTest, TheDoorRefusesWhatTheProtocolForbids) {
  start(std::make_shared<TestService>());
  struct Case {
    std::string head;
    const char* status;
    const char* body;  // of a served request, or nullptr
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /health HTTP/1.0\n\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /health HTTP/2.0\n\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /health HTTP/1.1\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /health HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /health HTTP/1.1\r\nHost: x\r\n\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n",
       "HTTP/1.1 400 Bad Request", nullptr},
      {"POST /api/workflow/runs/r1/cancel HTTP/1.1\r\nHost: x\r\nauthorization: Bearer a\r\nX-A: 1\r\n"
       "AUTHORIZATION: Bearer a\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\nAuthorization: a\r\nAuthorization: a\r\n\r\n",
       "HTTP/1.0 400 Bad Request", nullptr},
      {"POST /api/workflow/runs/a\xFF""b/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", nullptr},
      {"POST /api/syscall/v1/op\xFF HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       nullptr},
      {"GET /api/workflow/runs/r1?limit=\xC0\xAF HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /api/workflow/runs/\xED\xA0\x80 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /health\xE2\x82 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /nowhere/\xFF HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET http://x/a\xFF HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"GET /health HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", nullptr},
      {"GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"POST /api/workflow/runs/caf\xC3\xA9\xF0\x9F\x98\x80/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 202 Accepted", "POST /api/workflow/runs/caf\xC3\xA9\xF0\x9F\x98\x80/cancel "},
      {"POST /api/workflow/runs/a%FF%00b/cancel?x=%C0 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 202 Accepted", "POST /api/workflow/runs/a%FF%00b/cancel?x=%C0 "},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.send(c.head + "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c.body == nullptr) {
      expect_refused_and_closed(client, c.status, c.head);
      continue;
    }
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_line(answer), c.status) << c.head;
    if (*c.body != '\0') {
      EXPECT_EQ(body_of(answer), c.body) << c.head;
    }
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 404 Not Found") << c.head;
  }
  // A bare LF is refused as soon as its line is in, not left waiting for
  // the CRLF CRLF that would end the head: also when nothing follows it.
  for (const char* alone : {"GET /health HTTP/1.1\n", "GET /health HTTP/1.1\r\nHost: x\r\n\n",
                            "GET /health HTTP/1.1\r\nHost: x\n"}) {
    Client client(port_);
    client.send(alone);
    expect_refused_and_closed(client, "HTTP/1.1 400 Bad Request", alone);
  }
  {
    // The head in pieces, the bare LF in the last.
    Client client(port_);
    client.send("GET /health HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(50ms);
    client.send("st: x\r\nX-A: 1\n\n");
    expect_refused_and_closed(client, "HTTP/1.1 400 Bad Request", "in pieces");
  }
}

// The secret of the tests in token mode, and an Authorization field of a
// token for subject "w1" holding `roles`.
constexpr std::string_view kSecret = "frame-test-secret";
std::string bearer(std::string_view roles) {
  return "Authorization: Bearer " +
         jwt_test::hs256_token(kSecret, R"({"alg":"HS256"})",
                               R"({"sub":"w1","roles":[")" + std::string(roles) + R"("],"exp":4102444800})") +
         "\r\n";
}

// A chunked body's trailer: its fields are dropped, never read as head
// fields, so a credential, a second Authorization or a second Host sent there
// counts for nothing, in header mode (x-marnivole-roles) and token mode
// (Authorization: Bearer) alike; and the trailer (like a chunk line) is
// bounded as a head is: past 65,536 bytes the request is refused, 400, and
// the connection closes. Beside it, a request line whose target holds a
// space is malformed (400), not another version (505). After each row the
// server serves a fresh connection.
TEST_F(ServerTest, TrailersNeverSpeakForTheHeadAndAreBounded) {
  const std::string kilobyte_fields = [] {
    std::string fields;
    for (int i = 0; i < 70; ++i) fields += "x-f" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    return fields;
  }();
  struct Row {
    std::string name;
    std::string head;     // fields of the head; "{good}" / "{weak}": the mode's credential with or without "rw"
    std::string trailer;  // fields of the trailer
    std::string status;
    std::string request = {};  // a whole request instead of the chunked one
  };
  const std::string kServed = "HTTP/1.1 202 Accepted";
  const std::string kForbidden = "HTTP/1.1 403 Forbidden";
  const std::string kRefused = "HTTP/1.1 400 Bad Request";
  const std::vector<Row> rows = {
      {"credential in the head", "{good}", "", kServed},
      {"credential only in the trailer", "", "{good}", kForbidden},
      {"a weak credential in the head, a strong one in the trailer", "{weak}", "{good}", kForbidden},
      {"a second Authorization in the trailer", "{good}", "Authorization: Bearer x\r\n", kServed},
      {"a second Host in the trailer", "{good}", "Host: elsewhere\r\n", kServed},
      {"a small trailer field", "{good}", "x-t: v\r\n", kServed},
      {"a 60,000-byte trailer value", "{good}", "x-t: " + std::string(60000, 'a') + "\r\n", kServed},
      {"a 65,533-byte trailer value", "{good}", "x-t: " + std::string(65533, 'a') + "\r\n", kRefused},
      {"a 65,534-byte trailer value", "", "x-t: " + std::string(65534, 'a') + "\r\n", kRefused},
      {"a 1 MB trailer value", "", "x-t: " + std::string(1 << 20, 'a') + "\r\n", kRefused},
      {"a 65,533-byte trailer name", "", std::string(65533, 'n') + ": v\r\n", kRefused},
      {"a 65,534-byte trailer name", "", std::string(65534, 'n') + ": v\r\n", kRefused},
      {"a 1 MB trailer name", "", std::string(1 << 20, 'n') + ": v\r\n", kRefused},
      {"70 KB of small trailer fields", "{good}", kilobyte_fields, kRefused},
      {"a Content-Length in the trailer", "{good}", "Content-Length: 3\r\n", kRefused},
      {"a 70 KB chunk extension", "", "", kRefused,
       "POST /api/workflow/runs/r1/cancel HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;x=" +
           std::string(70000, 'e') + "\r\nabc\r\n0\r\n\r\n"},
      {"a space in the target", "", "", kRefused, "GET /health?a=b c HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a space in the target, another version", "", "", kRefused,
       "GET /health?a=b c HTTP/2.0\r\nHost: x\r\n\r\n"},
  };
  for (const bool token_mode : {false, true}) {
    stop();
    if (token_mode) jwt_secret_ = std::string(kSecret);
    start(std::make_shared<TestService>(), {"rw"});
    const auto credential = [&](std::string text) {
      for (const auto& [placeholder, roles] : {std::pair{"{good}", "rw"}, std::pair{"{weak}", "ro"}}) {
        const std::size_t at = text.find(placeholder);
        if (at == std::string::npos) continue;
        text.replace(at, std::string_view(placeholder).size(),
                     token_mode ? bearer(roles) : "x-marnivole-roles: " + std::string(roles) + "\r\n");
      }
      return text;
    };
    for (const Row& row : rows) {
      const std::string name = row.name + (token_mode ? " (token mode)" : " (header mode)");
      std::string request = row.request;
      if (request.empty()) {
        request = "POST /api/workflow/runs/r1/cancel HTTP/1.1\r\nHost: x\r\n" + credential(row.head) +
                  "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + credential(row.trailer) + "\r\n";
      }
      {
        Client client(port_);
        client.send(request + "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
        if (row.status == kRefused) {
          expect_refused_and_closed(client, row.status, name);
        } else {
          const std::string answer = client.read_answer();
          EXPECT_EQ(status_line(answer), row.status) << name;
          if (row.status == kServed) {
            EXPECT_EQ(body_of(answer), "POST /api/workflow/runs/r1/cancel abc") << name;
          }
          EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 404 Not Found") << name;
        }
      }
      Client fresh(port_);
      fresh.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(status_line(fresh.read_answer()), "HTTP/1.1 200 OK") << "after " << name;
    }
  }
}

// At the connection limit a new client takes the place of the connection
// that has waited longest without a complete request, which is closed
// unanswered; one whose request is complete is never closed for it: the new
// client waits in the backlog until it has its answer.
TEST_F(ServerTest, ConnectionLimitMakesRoom) {
  options_.max_connections = 1;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  options_.body_timeout = 10s;
  options_.close_linger = 10s;
  auto service = std::make_shared<TestService>();
  start(service);
  struct Case {
    const char* occupant;  // what the connection holding the place is doing
    std::string sent;      // by it
    const char* answered;  // the status line it is answered with, if any
    bool closed;           // to make room for the new client
  };
  const Case cases[] = {
      {"nothing sent yet", "", nullptr, true},
      {"idle after a request", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"a head still arriving", "GET /health HTTP/1.1\r\nHost: x\r\n", nullptr, true},
      {"a body still arriving", "POST /api/conversations HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345",
       nullptr, true},
      {"lingering after its last answer", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      // Last: the service's slow request can be held once only.
      {"a complete request being served",
       "POST /api/workflow/runs/slow/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", nullptr, false},
  };
  for (const Case& c : cases) {
    Client occupant(port_);
    occupant.send(c.sent);
    if (c.answered != nullptr) {
      EXPECT_EQ(status_line(occupant.read_answer()), c.answered) << c.occupant;
    }
    std::this_thread::sleep_for(100ms);  // the occupant's state reached
    Client newcomer(port_);
    ASSERT_TRUE(newcomer.connected());
    newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (c.closed) {
      EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK") << c.occupant;
      EXPECT_EQ(occupant.read_all(2000ms), "") << c.occupant;
      EXPECT_TRUE(occupant.closed()) << c.occupant;
      continue;
    }
    service->entered.get_future().wait();
    EXPECT_EQ(newcomer.read_all(500ms), "") << c.occupant;
    EXPECT_FALSE(newcomer.closed()) << c.occupant;
    service->release();
    EXPECT_EQ(status_line(occupant.read_answer()), "HTTP/1.1 202 Accepted") << c.occupant;
    // Idle now, it gives way.
    EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK") << c.occupant;
    EXPECT_EQ(occupant.read_all(2000ms), "") << c.occupant;
    EXPECT_TRUE(occupant.closed()) << c.occupant;
  }
}

// While nothing may give way, new clients wait by client, out of the
// backlog: a client's many connections keep no other client's first one
// waiting behind them; and when that room is full and a client has more
// waiting than another, its newest connection is turned away, as an idle
// connection gives way (a request whole by then answered 503 with
// Retry-After, any other closed unanswered), never acted on. A client
// alone is turned away nothing: its connections wait in order.
TEST_F(ServerTest, ConnectionLimitNewClientsWaitByTurns) {
  auto service = std::make_shared<TestService>();
  const std::unique_ptr<Client> occupant = start_with_the_place_held(service);
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const auto settle = [] { std::this_thread::sleep_for(200ms); };

  // B first, then A fills the room, each connection with its request sent.
  Client first(port_, 0, "127.0.0.3");
  first.send(health);
  settle();
  std::vector<std::unique_ptr<Client>> flood = open_sending(kWaitingRoomCapacity - 1, "127.0.0.2", health);
  settle();
  // A's next ones are its newest: turned away on arrival.
  {
    Client silent(port_, 0, "127.0.0.2");
    EXPECT_EQ(silent.read_all(2000ms), "") << "sent nothing: closed unanswered";
    EXPECT_TRUE(silent.closed());
    Client asking(port_, 0, "127.0.0.2");
    asking.send(health);
    const std::string refused = asking.read_all(2000ms);
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused.find("retry-after: 5\r\n"), std::string::npos) << refused;
    EXPECT_TRUE(asking.closed());
  }
  // C's first takes the place of A's newest in the room.
  Client other(port_, 0, "127.0.0.4");
  other.send(health);
  const std::string given_way = flood.back()->read_all(2000ms);
  EXPECT_EQ(status_line(given_way), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(flood.back()->closed());
  flood.pop_back();

  service->release();
  EXPECT_EQ(status_line(occupant->read_answer()), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(status_line(first.read_answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(other.read_answer()), "HTTP/1.1 200 OK");
  // C's turn came after one of A's, not after all of them (a few more may
  // have been answered by the time this looks).
  std::size_t answered_before = 0;
  for (const std::unique_ptr<Client>& client : flood) answered_before += client->has_bytes() ? 1 : 0;
  EXPECT_LT(answered_before, flood.size() / 2);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    EXPECT_EQ(status_line(flood[i]->read_all()), "HTTP/1.1 200 OK") << "A's connection " << i;
  }
}

// A client alone, with more new connections than the room holds while
// nothing may give way, loses only its own newest ones: those the room
// holds wait in order and are answered once a place is made; each one past
// them is turned away on arrival (its request answered 503 with
// Retry-After, naming the connections as the bound that refused it, and
// reset behind the answer: nothing of a refused connection stays with the
// kernel for a client that may never close).
TEST_F(ServerTest, ConnectionLimitAClientAloneLosesOnlyItsNewest) {
  auto service = std::make_shared<TestService>();
  const std::unique_ptr<Client> occupant = start_with_the_place_held(service);
  const std::vector<std::unique_ptr<Client>> waiting = open_sending(
      kWaitingRoomCapacity + 16, "127.0.0.2", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < kWaitingRoomCapacity; ++i) {
    EXPECT_FALSE(waiting[i]->has_bytes()) << "connection " << i << " was answered or closed while it waited";
  }
  for (std::size_t i = kWaitingRoomCapacity; i < waiting.size(); ++i) {
    const std::string refused = waiting[i]->read_all(2000ms);
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable") << "connection " << i;
    EXPECT_NE(refused.find("retry-after: 5\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("the server's connections are all taken"), std::string::npos) << refused;
    EXPECT_TRUE(waiting[i]->was_reset()) << "connection " << i;
  }
  service->release();
  EXPECT_EQ(status_line(occupant->read_answer()), "HTTP/1.1 202 Accepted");
  for (std::size_t i = 0; i < kWaitingRoomCapacity; ++i) {
    EXPECT_EQ(status_line(waiting[i]->read_all()), "HTTP/1.1 200 OK") << "connection " << i;
  }
}

// The order in which connections give way: an idle one (nothing of a
// request received) before a request arriving, however long that has
// waited; of the idle ones, the one idle longest, a kept connection being
// idle from its last answer.
TEST_F(ServerTest, ConnectionLimitClosesAnIdleConnectionFirst) {
  options_.max_connections = 3;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  start(std::make_shared<TestService>());
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string once = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const auto settle = [] { std::this_thread::sleep_for(50ms); };
  Client kept(port_);
  kept.send(health);
  EXPECT_EQ(status_line(kept.read_answer()), "HTTP/1.1 200 OK");
  settle();
  Client slow(port_);
  slow.send("GET /health HTTP/1.1\r\n");
  settle();
  Client idle(port_);
  idle.send(health);
  EXPECT_EQ(status_line(idle.read_answer()), "HTTP/1.1 200 OK");
  settle();
  kept.send(health);
  EXPECT_EQ(status_line(kept.read_answer()), "HTTP/1.1 200 OK");
  settle();
  // The idle one has idled longest: the kept connection was used since.
  {
    Client newcomer(port_);
    newcomer.send(once);
    EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK");
    EXPECT_EQ(idle.read_all(2000ms), "");
    EXPECT_TRUE(idle.closed());
    EXPECT_EQ(newcomer.read_all(), "");  // closed after its answer
  }
  kept.send(health);
  EXPECT_EQ(status_line(kept.read_answer()), "HTTP/1.1 200 OK");
  settle();
  Client later(port_);
  later.send(health);
  EXPECT_EQ(status_line(later.read_answer()), "HTTP/1.1 200 OK");
  settle();
  // The kept one, idle longest, before the slow head, arriving longer.
  Client newcomer(port_);
  newcomer.send(once);
  EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(kept.read_all(2000ms), "");
  EXPECT_TRUE(kept.closed());
  slow.send("Host: x\r\n\r\n");
  EXPECT_EQ(status_line(slow.read_answer()), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, DrainFinishesRequestsInProgressAndClosesIdleConnections) {
  auto service = std::make_shared<TestService>();
  start(service);
  Client idle(port_);
  Client busy(port_);
  busy.send("POST /api/workflow/runs/slow/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  service->entered.get_future().wait();
  request_stop();
  // The idle connection is closed at once; the listener is closed.
  EXPECT_EQ(idle.read_all(2000ms), "");
  EXPECT_TRUE(idle.closed());
  Client late(port_);
  EXPECT_FALSE(late.connected());
  // The request in progress is answered, with the connection closing.
  service->release();
  const std::string answer = busy.read_all();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 202 Accepted");
  EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos);
  thread_.join();
  EXPECT_TRUE(result_.has_value());
}

TEST_F(ServerTest, DrainBoundsTheWaitForABodyStillArriving) {
  start(std::make_shared<TestService>());
  Client stalled(port_);
  Client slow(port_);
  stalled.send("POST /api/conversations HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab");
  slow.send("POST /api/conversations HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\na");
  std::this_thread::sleep_for(100ms);  // both heads read
  const auto begin = std::chrono::steady_clock::now();
  request_stop();
  // A body that arrives within the time limit is served, the connection
  // closing after the answer.
  std::this_thread::sleep_for(100ms);
  slow.send("b");
  const std::string answer = slow.read_all();
  EXPECT_EQ(body_of(answer), "POST /api/conversations ab");
  EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos);
  // A stalled one is closed unanswered once the time limit has passed, and
  // the drain ends.
  EXPECT_EQ(stalled.read_all(3000ms), "");
  EXPECT_TRUE(stalled.closed());
  thread_.join();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_TRUE(result_.has_value());
}

TEST(ServerStartup, FailsAfterTheBindWithTheOpenersTextAndFreesThePort) {
  auto probe = bind_listener("127.0.0.1:0");
  const std::uint16_t port = probe->port();
  probe->close();
  ::setenv("MARNIVOLE_SERVER_PORT", std::to_string(port).c_str(), 1);
  ::setenv("MARNIVOLE_BACKEND", "pg", 1);
  ::setenv("MARNIVOLE_PG_DSN", " postgresql://u@127.0.0.1:1/db ", 1);
  ::setenv("MARNIVOLE_PG_SCHEMA_BASE", "s1", 1);
  std::string seen;
  ApplicationServiceOpeners openers;
  openers.postgres = [&](const std::string& dsn, const std::string& schema) -> ServiceOpening {
    seen = dsn + "|" + schema;
    return std::unexpected(std::string("PostgreSQL operation failed: connection refused"));
  };
  HttpServerOptions options;
  options.watch_signals = false;
  auto result = run_server_from_environment(openers, options);
  ::unsetenv("MARNIVOLE_SERVER_PORT");
  ::unsetenv("MARNIVOLE_BACKEND");
  ::unsetenv("MARNIVOLE_PG_DSN");
  ::unsetenv("MARNIVOLE_PG_SCHEMA_BASE");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "PostgreSQL operation failed: connection refused");
  EXPECT_EQ(seen, " postgresql://u@127.0.0.1:1/db |s1");
  EXPECT_TRUE(bind_listener("127.0.0.1:" + std::to_string(port)).has_value());
}

TEST(ServerStartup, ServesAPluggedInService) {
  auto probe = bind_listener("127.0.0.1:0");
  const std::uint16_t port = probe->port();
  probe->close();
  ::setenv("MARNIVOLE_SERVER_PORT", std::to_string(port).c_str(), 1);
  ::setenv("MARNIVOLE_META_SQLITE_PATH", "/tmp/db", 1);
  std::string seen;
  ApplicationServiceOpeners openers;
  openers.sqlite = [&](const std::string& path) -> ServiceOpening {
    seen = path;
    return std::make_shared<TestService>();
  };
  HttpServerOptions options;
  options.watch_signals = false;
  std::string answer;
  std::thread client_thread;
  auto result = run_server_from_environment(openers, options, [&](ServerControl& control) {
    client_thread = std::thread([&control, &answer, port] {
      {
        Client client(port);
        client.send("GET /api/runs/r1 HTTP/1.1\r\nHost: x\r\n\r\n");
        answer = client.read_answer();
      }
      control.request_stop();
    });
  });
  client_thread.join();
  ::unsetenv("MARNIVOLE_SERVER_PORT");
  ::unsetenv("MARNIVOLE_META_SQLITE_PATH");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(seen, "/tmp/db");
  EXPECT_EQ(body_of(answer), "GET /api/runs/r1 ");
}

// A gate a test opens once; `pass` waits until it is open.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The {name} of a request path ".../runs/{name}/events..." (an MCP call of
// workflow.run_events names the event page).
std::string run_name(const std::string& path) {
  const std::size_t start = path.find("/runs/") + std::string_view("/runs/").size();
  return path.substr(start, path.find("/events") - start);
}

// Answers GET /api/runs/{name}/events with a body producer, one piece per
// call: "pieces" makes "ab", "" (not written), "cde", then "f" and the end;
// "whole" all of "abc" in its first call, "large" 16 MiB of "x" (an
// answer with its length, larger than the socket buffers take), "largepiece"
// the same as a piece of a stream, "empty"
// nothing; "early" fails at once, "late" after "ab"; "flood" makes 64 KiB
// pieces without end (at
// most 4,096, counted in `calls`); "big" eight pieces of 4 MiB (counted in
// `calls` too); "endless" one byte a call (at most
// 100,000); "held" makes "ab", then waits for `release` before "cd" and the
// end; "growing" makes "ab", then holds twice its share before "cd" and the
// end; "bulky" likewise, its first piece 8 KiB of "x" (more than a 4 KiB
// receive buffer takes, less than the server's send buffer holds);
// "failing" makes "ab", then 64 MiB of "x" (a move of it takes a while),
// then waits for `release` and fails. A name with "-N" after it first holds N bytes of the request's share
// of the memory budget, as the readers of run history do (its call ends
// with nothing made while the share is not held), then answers as the name.
class StreamingService final : public ApplicationService {
 public:
  static constexpr std::size_t kLargeAnswer = 16 << 20;
  static constexpr std::size_t kBigPiece = 4 << 20;
  ApiEffectResponse execute(const RouteMatch&, ApiEffectRequest request) override {
    std::string name = run_name(request.path);
    std::optional<std::size_t> share_bytes;
    if (const std::size_t dash = name.find('-'); dash != std::string::npos) {
      share_bytes = std::stoul(name.substr(dash + 1));
      name.resize(dash);
    }
    ApiEffectResponse effect{"text/plain", "", 200};
    auto failure = [] { return std::unexpected(ApiEffectResponse{"application/json", R"({"code":"X"})", 500}); };
    effect.body_producer = [this, name, failure, share_bytes, share = request.memory,
                            call = 0](std::string& out) mutable -> std::expected<bool, ApiEffectResponse> {
      if (share_bytes && (share == nullptr || !share->hold(*share_bytes))) {
        if (share == nullptr) return failure();
        return true;  // the frame waits for the share
      }
      ++call;
      if (name == "pieces") {
        static constexpr const char* kPieces[] = {"ab", "", "cde", "f"};
        out += kPieces[call - 1];
        return call < 4;
      }
      if (name == "whole") out += "abc";
      if (name == "large") out.append(kLargeAnswer, 'x');
      if (name == "largepiece") {
        if (call == 1) out.append(kLargeAnswer, 'x');
        return call < 2;
      }
      if (name == "early") return failure();
      if (name == "late") {
        if (call > 1) return failure();
        out += "ab";
        return true;
      }
      if (name == "failing") {
        if (call == 1) out += "ab";
        if (call == 2) out.append(16 * kBigPiece, 'x');
        if (call < 3) return true;
        held.set_value();
        gate_.pass();
        return failure();
      }
      if (name == "flood") {
        calls.fetch_add(1);
        out.append(65536, 'x');
        return call < 4096;
      }
      if (name == "big") {
        calls.fetch_add(1);
        out.append(kBigPiece, 'x');
        return call < 8;
      }
      if (name == "counted") return counted_piece(call, out);
      if (name == "countedsmall") return counted_piece(call, out, kSmallPieces, kSmallPiece);
      if (name == "endless") {
        out += 'x';
        return call < 100000;
      }
      if ((name == "growing" || name == "bulky") && call == 2) {
        if (!share->hold(2 * *share_bytes)) {
          --call;
          return true;
        }
        out += "cd";
        return false;
      }
      if (name == "growing") {
        out += "ab";
        return true;
      }
      if (name == "bulky") {
        out.append(8192, 'x');
        return true;
      }
      if (name == "held") {
        if (call == 1) {
          out += "ab";
          held.set_value();
          return true;
        }
        gate_.pass();
        out += "cd";
      }
      return false;
    };
    return effect;
  }
  void release() { gate_.open(); }
  // The pieces of "counted": kCountedPieces of kBigPiece bytes each, no two
  // stretches alike, so that a byte out of place shows.
  // "countedsmall" likewise, kSmallPieces of kSmallPiece bytes.
  static constexpr int kCountedPieces = 4;
  static constexpr int kSmallPieces = 64;
  static constexpr std::size_t kSmallPiece = 256 * 1024;
  static bool counted_piece(int call, std::string& out, int pieces = kCountedPieces,
                            std::size_t piece = kBigPiece) {
    for (std::size_t at = 0; at < piece; at += 16) {
      char line[48];
      std::snprintf(line, sizeof line, "%03d:%011zu\n", call % 1000, at % 100000000000);
      out.append(line, 16);
    }
    return call < pieces;
  }
  static std::string counted_body(int pieces = kCountedPieces, std::size_t piece = kBigPiece) {
    std::string body;
    for (int call = 1; call <= pieces; ++call) counted_piece(call, body, pieces, piece);
    return body;
  }
  std::atomic<int> calls{0};
  std::promise<void> held;

 private:
  Gate gate_;
};

std::string run_events_request(const std::string& name) {
  return "GET /api/runs/" + name + "/events HTTP/1.1\r\nHost: x\r\n\r\n";
}

struct HeldRead {
  std::shared_ptr<StreamingService> service;
  std::unique_ptr<Client> keeper;
};

void ServerTest::start_with_files(testing::TempDir& directory) {
  options_.memory_budget = 6400;
  auto files = AnswerFiles::open(directory.file("answers"), std::uint64_t{1} << 30);
  ASSERT_TRUE(files) << files.error();
  options_.answer_files = *files;
  start(std::make_shared<StreamingService>());
}

HeldRead ServerTest::start_holding(const std::string& held, const char* from) {
  auto service = std::make_shared<StreamingService>();
  start(service);
  auto keeper = std::make_unique<Client>(port_, 0, from);
  keeper->send(run_events_request(held));
  service->held.get_future().wait();
  return {std::move(service), std::move(keeper)};
}

// A read whose share of the memory budget does not fit waits, holding no
// thread: small requests are answered meanwhile, and so is a read that
// needs nothing; once the share before it is given back (its answer
// written), it goes on.
TEST_F(ServerTest, TheMemoryBudgetMakesARequestWaitThenLetsItThrough) {
  options_.memory_budget = 100;
  options_.reader_threads = 2;  // one is the kept stream's, waiting for `release`
  auto [service, keeper] = start_holding("held-80");
  Client waiting(port_);
  waiting.send(run_events_request("whole-50"));
  EXPECT_EQ(waiting.read_all(300ms), "");
  Client small(port_);
  small.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(small.read_answer()), "HTTP/1.1 200 OK");
  small.send(run_events_request("whole-0"));
  EXPECT_EQ(body_of(small.read_answer()), "abc");
  EXPECT_EQ(waiting.read_all(100ms), "");
  service->release();
  EXPECT_EQ(body_of(keeper->read_all(300ms)), "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n");
  const std::string answer = waiting.read_answer();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(answer), "abc");
}

// The budget's rules as the client sees them: a wait past its time limit
// is answered 503 with Retry-After and the usual error body (the
// connection kept), an MCP call's in its JSON-RPC envelope (the refusal of
// its answer); a small read is answered at once beside a large one; a
// share larger than the whole budget runs once no other large one is
// held.
TEST_F(ServerTest, TheMemoryBudgetAnswersALongWait503AndLetsALargeShareRunAlone) {
  options_.memory_budget = 6400;  // small shares up to 100, large ones up to 5,600 in all
  options_.memory_wait = 300ms;
  auto [service, keeper] = start_holding("held-5000");
  const struct {
    const char* name;
    const char* status;
  } waits[] = {{"whole-1000", "HTTP/1.1 503 Service Unavailable"},
               {"whole-9000", "HTTP/1.1 503 Service Unavailable"},
               {"whole-50", "HTTP/1.1 200 OK"}};
  Client client(port_);
  for (const auto& wait : waits) {
    const auto asked = std::chrono::steady_clock::now();
    client.send(run_events_request(wait.name));
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_line(answer), wait.status) << wait.name;
    if (std::string_view(wait.status).ends_with("OK")) {
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 250ms) << wait.name;
      continue;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms) << wait.name;
    EXPECT_NE(answer.find("retry-after: 5\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("content-type: application/json\r\n"), std::string::npos) << answer;
    EXPECT_EQ(body_of(answer),
              R"({"code":"MARNIVOLE_SERVER_BUSY","message":"the server's memory budget for reading run history is )"
              R"(taken; retry later"})");
  }
  const std::string call =
      R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"workflow.run_events",)"
      R"("arguments":{"run_id":"whole-1000"}}})";
  client.send("POST /mcp/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(call.size()) + "\r\n\r\n" + call);
  const std::string refused = client.read_answer();
  EXPECT_EQ(status_line(refused), "HTTP/1.1 200 OK");
  EXPECT_NE(refused.find("retry-after: 5\r\n"), std::string::npos) << refused;
  EXPECT_EQ(body_of(refused),
            R"({"jsonrpc":"2.0","id":"c1","error":{"code":-32000,"message":"Native application service error",)"
            R"("data":{"code":"MARNIVOLE_SERVER_BUSY","message":"the server's memory budget for reading run )"
            R"(history is taken; retry later"}}})");
  service->release();
  keeper->read_all(300ms);
  client.send(run_events_request("whole-9000"));
  EXPECT_EQ(body_of(client.read_answer()), "abc");
}

// The frame's own 503s, by the bound that refused the request: the same
// code and Retry-After, a message naming the connections or the memory
// budget, and for an MCP call the same in its JSON-RPC envelope.
TEST_F(ServerTest, TheFramesBusyAnswersNameTheBoundThatRefusedThem) {
  const std::string connections = "the server's connections are all taken; retry later";
  const std::string memory = "the server's memory budget for reading run history is taken; retry later";
  const auto mcp_call = [](const std::string& run) {
    const std::string call = R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":)"
                             R"("workflow.run_events","arguments":{"run_id":")" +
                             run + R"("}}})";
    return "POST /mcp/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(call.size()) + "\r\n\r\n" + call;
  };
  enum class Cause { kGivesWayWhileWaiting, kWaitRunsOut, kDrainWhileWaiting };
  const struct {
    const char* name;
    Cause cause;
    bool mcp;
    const std::string& message;
  } rows[] = {
      {"its wait for its share given way for a newcomer at the connection bound", Cause::kGivesWayWhileWaiting, false,
       connections},
      {"the same, an MCP call", Cause::kGivesWayWhileWaiting, true, connections},
      {"its wait for its share past its time limit", Cause::kWaitRunsOut, false, memory},
      {"the same, an MCP call", Cause::kWaitRunsOut, true, memory},
      {"its wait for its share when the server drains", Cause::kDrainWhileWaiting, false, memory},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    options_.memory_budget = 6400;  // large shares up to 5,600 in all
    options_.max_connections = row.cause == Cause::kGivesWayWhileWaiting ? 2 : 256;
    options_.memory_wait = row.cause == Cause::kWaitRunsOut ? 300ms : 60s;
    options_.head_timeout = 10s;
    options_.idle_timeout = 10s;
    auto [service, keeper] = start_holding("held-5000", "127.0.0.2");
    Client waiting(port_, 0, "127.0.0.3");
    waiting.send(row.mcp ? mcp_call("whole-1000") : run_events_request("whole-1000"));
    std::this_thread::sleep_for(100ms);  // it waits for its share
    std::unique_ptr<Client> newcomer;
    if (row.cause == Cause::kGivesWayWhileWaiting) {
      newcomer = std::make_unique<Client>(port_, 0, "127.0.0.4");
      newcomer->send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    if (row.cause == Cause::kDrainWhileWaiting) request_stop();
    const std::string refused = waiting.read_answer();
    EXPECT_NE(refused.find("retry-after: 5\r\n"), std::string::npos) << refused;
    const std::string refusal = R"({"code":"MARNIVOLE_SERVER_BUSY","message":")" + row.message + R"("})";
    if (row.mcp) {
      EXPECT_EQ(status_line(refused), "HTTP/1.1 200 OK");
      EXPECT_EQ(body_of(refused), R"({"jsonrpc":"2.0","id":"c1","error":{"code":-32000,"message":"Native )"
                                  R"(application service error","data":)" +
                                      refusal + "}}");
    } else {
      EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
      EXPECT_EQ(body_of(refused), refusal);
    }
    if (newcomer) {
      EXPECT_EQ(status_line(newcomer->read_answer()), "HTTP/1.1 200 OK");
    }
    service->release();
    stop();
  }
}

// A request waiting for its share whose client resets its connection
// leaves the queue at once: a later large read it held back gets in. One
// whose client only ends what it sends (a half-close) waits on and is
// answered. What a client sends while its request waits (a pipelined
// request) is served after the answer. Each client from an address of its
// own.
TEST_F(ServerTest, AWaitWhoseClientHasGoneLeavesTheQueue) {
  options_.memory_budget = 6400;
  auto [service, keeper] = start_holding("held-1000", "127.0.0.2");
  {
    // Larger than the whole budget: it waits until no other large share is
    // held, and the large ones after it wait behind it.
    Client gone(port_, 0, "127.0.0.3");
    gone.send(run_events_request("whole-9000"));
    std::this_thread::sleep_for(100ms);
    gone.reset();
  }
  std::this_thread::sleep_for(100ms);
  Client later(port_, 0, "127.0.0.4");
  const auto asked = std::chrono::steady_clock::now();
  later.send(run_events_request("whole-1000"));
  EXPECT_EQ(body_of(later.read_answer()), "abc");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);

  Client half_closed(port_, 0, "127.0.0.5");
  half_closed.send("GET /api/runs/whole-9000/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  half_closed.shut_for_writing();
  Client pipelined(port_, 0, "127.0.0.6");
  pipelined.send(run_events_request("whole-9000"));
  std::this_thread::sleep_for(100ms);
  pipelined.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(pipelined.read_all(200ms), "");
  service->release();
  const std::string answered = half_closed.read_all();
  EXPECT_EQ(status_line(answered), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(answered), "abc");
  EXPECT_TRUE(half_closed.closed());
  EXPECT_EQ(body_of(pipelined.read_answer()), "abc");
  EXPECT_EQ(status_line(pipelined.read_answer()), "HTTP/1.1 200 OK");
}

// A stream whose answer began waits for its next share past the time
// limit of a wait (here 300 ms): only its own client's write rule cuts it
// (here 64 KiB a second). A client that took all it was sent waits for the
// server, however long: once the room is there, its answer goes on, whole.
// One that stopped reading is cut once behind the rule, as a write's client
// would be, and does not hold its place for as long as the wait lasts.
TEST_F(ServerTest, AStreamWaitingForItsNextShareIsCutOnlyByItsClientsWriteRule) {
  options_.memory_budget = 6400;  // large shares up to 5,600 in all
  options_.memory_wait = 300ms;
  options_.write_timeout = 1000ms;
  const struct {
    const char* name;
    const char* stream;   // its request
    int receive_buffer;   // its client's (0: the system's)
    bool reads;           // its client reads what comes
  } cases[] = {
      {"its client took all it was sent", "growing-500", 0, true},
      {"its client stopped reading", "bulky-500", 4096, false},
  };
  for (const auto& c : cases) {
    auto [service, keeper] = start_holding("held-5000", "127.0.0.2");
    Client stream(port_, c.receive_buffer, "127.0.0.3");
    stream.send(run_events_request(c.stream));
    if (c.reads) {
      EXPECT_EQ(body_of(stream.read_all(4000ms)), "2\r\nab\r\n") << c.name;
      EXPECT_FALSE(stream.ended_by_server()) << c.name;
    } else {
      // Behind the rule some 2 s after its answer began (its fill, its
      // window and a slice at 64 KiB a second).
      const auto deadline = std::chrono::steady_clock::now() + 8s;
      while (!stream.ended_by_server() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(stream.ended_by_server()) << c.name;
      const std::string rest = stream.read_all(300ms);
      EXPECT_EQ(rest.find("\r\n0\r\n\r\n"), std::string::npos) << c.name;  // reset: no last chunk
    }
    service->release();
    EXPECT_EQ(body_of(keeper->read_all(300ms)), "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n") << c.name;
    if (c.reads) {
      EXPECT_EQ(stream.read_all(300ms), "2\r\ncd\r\n0\r\n\r\n") << c.name;
    }
    stop();
  }
}

// At the connection limit, a request waiting for its share before its
// answer began holds nothing but its place: a new client takes the place at
// once, and the request is answered as a wait past its time limit is (503,
// Retry-After) and its connection closed. A stream waiting for its next
// piece is an answer: its client, within its part, keeps it, whether it
// took all it was sent (it waits for the server, not the server for it) or
// not (only the write rule ends it; beyond its part it would be reset, as
// the registry's tables show), and the new client waits for a place. The
// stream being made is never chosen.
TEST_F(ServerTest, AtTheLimitARequestWaitingForItsShareGivesWay) {
  options_.memory_budget = 6400;  // large shares up to 5,600 in all
  options_.max_connections = 2;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  const struct {
    const char* name;
    const char* waiting;  // its request
    int receive_buffer;   // its client's (0: the system's)
    bool reads_early;     // its client reads what comes within 100 ms
    const char* gives_way;  // "503", "reset" or "" (it keeps its place)
  } cases[] = {
      {"before its answer", "whole-1000", 0, true, "503"},
      {"between two pieces, the first not taken", "bulky-500", 4096, false, ""},
      {"between two pieces, the first taken", "growing-500", 0, true, ""},
  };
  for (const auto& c : cases) {
    auto [service, keeper] = start_holding("held-5000", "127.0.0.2");
    Client waiting(port_, c.receive_buffer, "127.0.0.3");
    waiting.send(run_events_request(c.waiting));
    std::string early;
    if (c.reads_early) {
      early = waiting.read_all(100ms);
    } else {
      std::this_thread::sleep_for(100ms);
    }
    const auto asked = std::chrono::steady_clock::now();
    Client newcomer(port_, 0, "127.0.0.4");
    newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (*c.gives_way == '\0') {
      EXPECT_EQ(newcomer.read_all(500ms), "") << c.name;
      service->release();
      EXPECT_EQ(body_of(keeper->read_all(300ms)), "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n") << c.name;
      // Its first piece (8 KiB of a bulky answer), then the rest.
      const std::string first = std::string_view(c.waiting).starts_with("bulky")
                                    ? "2000\r\n" + std::string(8192, 'x') + "\r\n"
                                    : std::string("2\r\nab\r\n");
      EXPECT_EQ(body_of(early + waiting.read_all(300ms)), first + "2\r\ncd\r\n0\r\n\r\n") << c.name;
      EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK") << c.name;
      stop();
      continue;
    }
    EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2000ms) << c.name;
    const std::string rest = waiting.read_all();
    EXPECT_TRUE(waiting.closed()) << c.name;
    if (std::string_view(c.gives_way) == "503") {
      EXPECT_EQ(early, "") << c.name;
      EXPECT_EQ(status_line(rest), "HTTP/1.1 503 Service Unavailable") << c.name;
      EXPECT_NE(rest.find("retry-after: 5\r\n"), std::string::npos) << rest;
      EXPECT_NE(rest.find("connection: close\r\n"), std::string::npos) << rest;
      EXPECT_NE(body_of(rest).find("MARNIVOLE_SERVER_BUSY"), std::string::npos) << rest;
    } else {
      EXPECT_EQ(rest.find("\r\n0\r\n\r\n"), std::string::npos) << c.name;  // reset: no last chunk
      EXPECT_LT(rest.size(), std::size_t{8192}) << c.name;
      EXPECT_TRUE(waiting.ended_by_server()) << c.name;
    }
    service->release();
    EXPECT_EQ(body_of(keeper->read_all(300ms)), "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n") << c.name;
    stop();
  }
}

TEST_F(ServerTest, StreamedAnswersAreChunkedOrCloseDelimitedAndFailuresNeverLookWhole) {
  start(std::make_shared<StreamingService>());
  {
    // Chunked, then the pipelined request after it on the same connection.
    Client client(port_);
    client.send("GET /api/runs/pieces/events HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answers = client.read_all(250ms);  // within the idle time limit
    const std::string chunked = "2\r\nab\r\n3\r\ncde\r\n1\r\nf\r\n0\r\n\r\n";
    EXPECT_EQ(status_line(answers), "HTTP/1.1 200 OK");
    EXPECT_NE(answers.find("transfer-encoding: chunked\r\n"), std::string::npos);
    const std::size_t body = answers.find("\r\n\r\n") + 4;
    EXPECT_EQ(answers.substr(0, body).find("content-length"), std::string::npos);
    ASSERT_EQ(answers.substr(body, chunked.size()), chunked);
    EXPECT_EQ(status_line(answers.substr(body + chunked.size())), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answers.ends_with(state_->health_body));
    EXPECT_FALSE(client.closed());
  }
  {
    // HTTP/1.0: the pieces as they are, ended by the close.
    Client client(port_);
    client.send("GET /api/runs/pieces/events HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string answer = client.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
    EXPECT_EQ(answer.find("content-length"), std::string::npos);
    EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos);
    EXPECT_EQ(body_of(answer), "abcdef");
    EXPECT_TRUE(client.closed());
  }
  const struct {
    const char* name;
    const char* status;
    const char* body;
  } whole[] = {{"whole", "HTTP/1.1 200 OK", "abc"},
               {"empty", "HTTP/1.1 200 OK", ""},
               {"early", "HTTP/1.1 500 Internal Server Error", R"({"code":"X"})"}};
  for (const auto& c : whole) {
    // Whole at the first call: an ordinary answer with its length.
    Client client(port_);
    client.send(std::string("GET /api/runs/") + c.name + "/events HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_line(answer), c.status) << c.name;
    EXPECT_NE(answer.find("content-length: " + std::to_string(std::string_view(c.body).size())), std::string::npos);
    EXPECT_EQ(body_of(answer), c.body) << c.name;
  }
  {
    // A failure after the first piece: the connection is reset, and the
    // body has no last chunk.
    Client client(port_);
    client.send("GET /api/runs/late/events HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(answer), "2\r\nab\r\n");
    EXPECT_TRUE(client.closed());
  }
}

// The write time limit counts progress: a client that reads steadily gets
// all of its answer, however many times the limit that takes, a whole answer
// or pieces far larger than what it takes within the limit (and than the
// socket buffers hold); one that takes a byte now and then is cut.
TEST_F(ServerTest, TheWriteLimitCountsProgress) {
  options_.write_timeout = 1000ms;
  start(std::make_shared<StreamingService>());
  constexpr int kReceiveBuffer = 128 * 1024;
  const struct {
    const char* name;
    const char* end;  // of the whole answer
  } steady[] = {{"large", ""}, {"largepiece", "0\r\n\r\n"}};
  for (const auto& c : steady) {
    Client client(port_, kReceiveBuffer);
    client.send(run_events_request(c.name));
    const auto asked = std::chrono::steady_clock::now();
    // About 8 MB/s: the answer takes about 2 s (a write of the socket
    // buffers' 4 MiB less would take 1.5 s), each 64 KiB about 10 ms (the
    // network's own stalls up to about 250 ms).
    const std::string got = client.read_paced(32 * 1024, 4ms, [&](const std::string& out) {
      const std::size_t head = out.find("\r\n\r\n");
      return head != std::string::npos && out.size() >= head + 4 + StreamingService::kLargeAnswer &&
             out.ends_with(c.end);
    });
    EXPECT_GT(std::chrono::steady_clock::now() - asked, options_.write_timeout) << c.name;
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << c.name;
    EXPECT_FALSE(client.closed()) << c.name;
    const std::string body = body_of(got);
    EXPECT_EQ(static_cast<std::size_t>(std::count(body.begin(), body.end(), 'x')), StreamingService::kLargeAnswer)
        << c.name;
  }
  // (An HTTP/1.0 stream, reset when cut, so that the client sees the cut
  // before it has read what the socket buffers still held.)
  Client trickler(port_, kReceiveBuffer);
  trickler.send("GET /api/runs/largepiece/events HTTP/1.0\r\n\r\n");
  trickler.read_paced(1, 50ms, [&](const std::string&) { return trickler.ended_by_server(); }, 15000ms);
  EXPECT_TRUE(trickler.ended_by_server());
}

// The least rate the write rule lets through holds whatever the socket
// buffers: a client that reads along at about one and a half times 64 KiB a
// write time limit, with the kernel's own buffer sizes (which grow to
// megabytes, and which the system must see largely emptied before it takes
// more of a waiting write), then at full speed, receives every byte of a
// whole answer and of a stream's one large piece.
TEST_F(ServerTest, AClientReadingAlongAtTheLeastRateIsNeverCut) {
  options_.write_timeout = 1000ms;
  start(std::make_shared<StreamingService>());
  constexpr std::size_t kSlowly = 384 * 1024;  // at about 96 KiB/s
  const struct {
    const char* name;
    const char* end;  // of the whole answer
  } cases[] = {{"large", ""}, {"largepiece", "0\r\n\r\n"}};
  for (const auto& c : cases) {
    Client client(port_);
    client.send(run_events_request(c.name));
    std::string got = client.read_paced(8192, 80ms, [&](const std::string& out) { return out.size() >= kSlowly; });
    ASSERT_GE(got.size(), kSlowly) << c.name;
    const std::size_t whole = got.find("\r\n\r\n") + 4 + StreamingService::kLargeAnswer;
    got += client.read_paced(65536, 0ms, [&](const std::string& out) {
      return got.size() + out.size() >= whole && out.ends_with(c.end);
    });
    EXPECT_FALSE(client.closed()) << c.name;
    const std::string body = body_of(got);
    EXPECT_EQ(static_cast<std::size_t>(std::count(body.begin(), body.end(), 'x')), StreamingService::kLargeAnswer)
        << c.name;
  }
}

// Clients that stop reading hold no blocking thread: with two of them and
// four stalled streams, a request that needs the blocking pool is answered
// at once; the stalled streams are cut at the write time limit and their
// producers are asked for nothing more. (Until the cut a stalled stream may
// still make pieces now and then: the system grows a send buffer, or opens
// a window its receiver had closed, after pauses of its own choosing.)
TEST_F(ServerTest, StalledStreamsHoldNoThreadAndAreCut) {
  options_.write_timeout = 1500ms;
  auto service = std::make_shared<StreamingService>();
  start(service);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Client>(port_));
    stalled.back()->send("GET /api/runs/flood/events HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Each stream fills its socket buffers, then waits for its reader.
  int before = -1;
  for (int settled = 0; settled < 3; std::this_thread::sleep_for(50ms)) {
    const int now = service->calls.load();
    settled = now == before && now >= 4 ? settled + 1 : 0;
    before = now;
  }
  const auto asked = std::chrono::steady_clock::now();
  Client other(port_);
  other.send("GET /api/runs/whole/events HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = other.read_answer();
  EXPECT_EQ(body_of(answer), "abc");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
  // Read only once the time limit has cut them: once the pace has passed
  // what their systems took (a default receive buffer, some 128 KiB) by 64
  // KiB and their window (some 95 KiB): four and a half limits, counted
  // from their answers' start.
  std::this_thread::sleep_until(asked + 5 * options_.write_timeout + 500ms);
  for (auto& client : stalled) {
    client->read_all(3000ms);
    EXPECT_TRUE(client->closed());
  }
  const int cut = service->calls.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service->calls.load(), cut);
}

// A stream makes its second piece once its first is out, and from then on
// each while the one before is written: a client that takes nothing holds
// its first piece alone; one that reads gets every piece.
TEST_F(ServerTest, AStreamWhoseClientTakesNothingHoldsOnePiece) {
  auto service = std::make_shared<StreamingService>();
  start(service);
  Client stalled(port_, 4096);
  stalled.send("GET /api/runs/big/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stalled.readable());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service->calls.load(), 1);
  Client reader(port_);
  reader.send("GET /api/runs/big/events HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::optional<Client::Response> answer = reader.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body.size(), 8 * StreamingService::kBigPiece);
  EXPECT_EQ(service->calls.load(), 9);
}

TEST_F(ServerTest, TheDrainLetsAStreamInProgressFinish) {
  auto service = std::make_shared<StreamingService>();
  start(service);
  Client client(port_);
  client.send("GET /api/runs/held/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(service->held.get_future().wait_for(5s), std::future_status::ready);
  request_stop();
  std::this_thread::sleep_for(50ms);
  service->release();
  const std::string answer = client.read_all();
  EXPECT_EQ(body_of(answer), "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n");
  EXPECT_TRUE(client.closed());
  stop();
  EXPECT_TRUE(result_.has_value());
}

// A stream that would not end while its client reads along is cut one write
// time limit after the drain begins.
TEST_F(ServerTest, TheDrainCutsAStreamThatOutlastsTheWriteTimeLimit) {
  options_.write_timeout = 300ms;
  start(std::make_shared<StreamingService>());
  Client client(port_);
  client.send("GET /api/runs/endless/events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(client.read_all(100ms)), "HTTP/1.1 200 OK");
  const auto asked = std::chrono::steady_clock::now();
  request_stop();
  const std::string rest = client.read_all(5000ms);
  EXPECT_TRUE(client.closed());
  EXPECT_FALSE(rest.ends_with("0\r\n\r\n"));
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3000ms);
  EXPECT_TRUE(result_.has_value());
}

// A client that stops reading holds its place no longer than the write time
// limit, whatever its answer; at the connection limit, beyond its part, only
// until its answer's write has stalled: it is cut (reset when it gives way),
// and a new client takes the place as soon as it is free. Within its part
// (here one client holding the only place, its own newcomer waiting), the
// write time limit alone cuts it.
TEST_F(ServerTest, AClientThatTakesNoAnswerIsCutAndItsPlaceFreed) {
  struct Case {
    const char* cut;
    std::size_t stalled;  // readers of one address, at a limit of as many places
    std::chrono::milliseconds write_timeout;
    std::chrono::milliseconds make_room_stall;
    std::chrono::milliseconds settle;  // before the newcomer comes
    std::chrono::milliseconds not_before;
  };
  const Case cases[] = {
      // The write time limit comes first: the connection is not closed to
      // make room before it.
      {"by the write time limit", 1, 500ms, 10s, 0ms, 400ms},
      // Its answers stalled, the one that stopped first goes at once.
      {"once its write has stalled", 2, 10s, 300ms, 500ms, 0ms},
  };
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  for (const Case& c : cases) {
    options_.max_connections = c.stalled;
    options_.write_timeout = c.write_timeout;
    options_.make_room_stall = c.make_room_stall;
    start(std::make_shared<StreamingService>());
    for (const char* name : {"large", "flood"}) {
      // A small receive buffer: its first fill tells it never reads at
      // once (write_pace.h, TAKING), as a default one does within seconds.
      std::vector<std::unique_ptr<Client>> stalled;
      for (std::size_t i = 0; i < c.stalled; ++i) {
        stalled.push_back(std::make_unique<Client>(port_, 4096, "127.0.0.2"));
        stalled.back()->send(std::string("GET /api/runs/") + name + "/events HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(stalled.back()->readable()) << name;  // its answer begun
      }
      std::this_thread::sleep_for(c.settle);
      const auto asked = std::chrono::steady_clock::now();
      Client newcomer(port_, 0, c.stalled == 1 ? "127.0.0.2" : "127.0.0.3");
      newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK") << c.cut << " " << name;
      const auto took = std::chrono::steady_clock::now() - asked;
      EXPECT_GE(took, c.not_before) << c.cut << " " << name;
      EXPECT_LT(took, 4500ms) << c.cut << " " << name;
      // One answer gave way, cut: of two, the one that stopped first (the
      // registry's tables), whichever that was as the system stepped.
      int cut = 0;
      for (const auto& one : stalled) {
        const std::string got = one->read_all(c.stalled == 1 ? 5000ms : 1000ms);
        EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << c.cut << " " << name;
        if (one->closed() && got.size() < StreamingService::kLargeAnswer) ++cut;
      }
      EXPECT_EQ(cut, 1) << c.cut << " " << name;
    }
    stop();
  }
}

// The bytes that the server's socket of the connection from `client` (its
// address and port) holds and its client has not taken (its send queue, as
// the kernel's socket diagnostics tell it); none once the server has no
// such socket (the kernel holds nothing of it).
std::optional<std::uint64_t> server_send_queue(std::uint16_t server_port, const char* client, std::uint16_t client_port) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  ask.request.id.idiag_sport = htons(server_port);
  ask.request.id.idiag_dport = htons(client_port);
  ::inet_pton(AF_INET, "127.0.0.1", &ask.request.id.idiag_src[0]);
  ::inet_pton(AF_INET, client, &ask.request.id.idiag_dst[0]);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<std::uint64_t> queued;
  alignas(nlmsghdr) char answer[8192];
  if (::send(diag, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    const ssize_t got = ::recv(diag, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // The lookup falls back to the listener when the connection's socket is
    // gone: that is no such socket.
    if (got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (found->id.idiag_dport == htons(client_port)) queued = found->idiag_wqueue;
    }
  }
  ::close(diag);
  return queued;
}

// Whether `done` holds within `limit`, asked every 10 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A run submission whose answer echoes its 64 KiB body, sent by a client
// with a 4 KiB receive buffer that reads nothing of it yet: once the
// server's system holds most of the answer (its client's system refuses
// more), the client is `holder`.
std::unique_ptr<Client> hold_an_answer_untaken(std::uint16_t port, const char* from, std::string_view connection) {
  auto holder = std::make_unique<Client>(port, 4096, from);
  const std::string body(64 * 1024, 'x');
  holder->send("POST /api/workflow/runs HTTP/1.1\r\nHost: x\r\nConnection: " + std::string(connection) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(eventually([&] { return server_send_queue(port, from, holder->local_port()).value_or(0) > 32 * 1024; }));
  return holder;
}

// An answer is written once its client's system has taken it whole, not
// once the server's system took it: while the server's send queue holds
// bytes its client has not taken, the connection holds its place, kept
// alive or closing after the answer (a client within its part loses it to
// no newcomer, which waits in the room and is turned away). Taken, the
// answer is whole, ended in order after `connection: close`, and the
// connection gives way as an idle one does.
TEST_F(ServerTest, AnAnswerKeepsItsPlaceUntilItsClientHasTakenItWhole) {
  options_.max_connections = 1;
  options_.room_wait = 500ms;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  options_.write_timeout = 10s;
  for (const std::string_view connection : {"keep-alive", "close"}) {
    start(std::make_shared<TestService>());
    const std::unique_ptr<Client> holder = hold_an_answer_untaken(port_, "127.0.0.2", connection);
    std::this_thread::sleep_for(200ms);  // past every grace of an idle connection
    Client newcomer(port_, 0, "127.0.0.3");
    newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(newcomer.read_all(3000ms)), "HTTP/1.1 503 Service Unavailable") << connection;
    const std::string answer = holder->read_answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 202 Accepted") << connection;
    EXPECT_EQ(body_of(answer).size(), std::string_view("POST /api/workflow/runs ").size() + 64 * 1024) << connection;
    if (connection == "close") {
      EXPECT_EQ(holder->read_all(2000ms), "") << connection;
      EXPECT_TRUE(holder->closed() && !holder->was_reset()) << connection;
    }
    Client later(port_, 0, "127.0.0.3");
    later.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(later.read_answer()), "HTTP/1.1 200 OK") << connection;
    stop();
  }
}

// A connection closed while its send queue holds bytes its client has not
// taken is reset, however it comes to close: cut by the write pace, giving
// way to a newcomer (of two answers of a client beyond its part that
// stopped taking them, one), or at the end of the stop's time limit. The
// kernel drops the bytes at once (no socket of the server's is left
// holding them for a client that may never read), and the client, reading
// at last, sees a cut, never a short answer ended in order.
TEST_F(ServerTest, AConnectionClosedBeforeItsAnswerWasTakenIsReset) {
  enum class Way : std::uint8_t { kPace, kGivingWay, kStop };
  const struct {
    const char* name;
    Way way;
    std::size_t holders;
    std::chrono::milliseconds write_timeout;
  } cases[] = {
      {"cut by the write pace", Way::kPace, 1, 1s},
      {"giving way to a newcomer", Way::kGivingWay, 2, 30s},
      // Its limit from the stop ends it before the pace would (3.8 s).
      {"the server stops", Way::kStop, 1, 3s},
  };
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  for (const auto& c : cases) {
    options_.max_connections = c.holders;
    options_.write_timeout = c.write_timeout;
    start(std::make_shared<TestService>());
    std::vector<std::unique_ptr<Client>> holders;
    for (std::size_t i = 0; i < c.holders; ++i) holders.push_back(hold_an_answer_untaken(port_, "127.0.0.2", "keep-alive"));
    if (c.way == Way::kGivingWay) {
      Client newcomer(port_, 0, "127.0.0.3");
      newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK") << c.name;
    }
    if (c.way == Way::kStop) stop();
    // One of them reset: no server socket holds its bytes any more.
    EXPECT_TRUE(eventually([&] {
      return std::ranges::any_of(holders, [&](const auto& holder) {
        return server_send_queue(port_, "127.0.0.2", holder->local_port()).value_or(0) == 0;
      });
    })) << c.name;
    int reset = 0;
    for (const auto& holder : holders) {
      const std::string got = holder->read_all(c.way == Way::kGivingWay ? 1000ms : 5000ms);
      EXPECT_EQ(status_line(got), "HTTP/1.1 202 Accepted") << c.name;
      if (holder->was_reset()) {
        ++reset;
        EXPECT_LT(body_of(got).size(), 64u * 1024) << c.name;
      } else {
        EXPECT_FALSE(holder->closed()) << c.name;  // its answer taken whole, kept alive
      }
    }
    EXPECT_EQ(reset, 1) << c.name;
    stop();
  }
}

// A client that ends what it sends (a half-close) once its request is out
// still takes its whole answer, then the connection ends in order: whether
// the answer went to the client's system at once or waited for it to read,
// kept alive or not.
TEST_F(ServerTest, AClientThatEndsWhatItSendsTakesItsWholeAnswerThenAnOrderlyEnd) {
  const struct {
    const char* name;
    std::size_t body;
    const char* connection;
  } cases[] = {
      {"small, kept alive", 16, "keep-alive"},
      {"small, closing", 16, "close"},
      {"past the client's buffer, kept alive", 256 * 1024, "keep-alive"},
      {"past the client's buffer, closing", 256 * 1024, "close"},
  };
  start(std::make_shared<TestService>());
  for (const auto& c : cases) {
    Client client(port_, 4096);
    const std::string body(c.body, 'x');
    client.send("POST /api/workflow/runs HTTP/1.1\r\nHost: x\r\nConnection: " + std::string(c.connection) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    client.shut_for_writing();
    std::this_thread::sleep_for(100ms);  // answered, not yet read
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 202 Accepted") << c.name;
    EXPECT_EQ(body_of(answer).size(), std::string_view("POST /api/workflow/runs ").size() + c.body) << c.name;
    EXPECT_EQ(client.read_all(2000ms), "") << c.name;
    EXPECT_TRUE(client.closed() && !client.was_reset()) << c.name;
  }
}

// Answers the socket takes at once are written within the turn that made
// them: a client's many pipelined requests, read a buffer at a time, are
// each answered, in a turn of its own, and the connection goes on.
TEST_F(ServerTest, ManyPipelinedRequestsAreEachAnswered) {
  options_.head_timeout = 10s;  // the pipelined heads' limit runs from the first bytes of them all
  options_.idle_timeout = 10s;
  start(std::make_shared<TestService>());
  constexpr int kRequests = 4000;
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += request;
  Client client(port_);
  std::thread sender([&] { client.send(requests); });
  int answered = 0;
  while (answered < kRequests && status_line(client.read_answer()) == "HTTP/1.1 200 OK") ++answered;
  sender.join();
  EXPECT_EQ(answered, kRequests);
  client.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK");
}

// Every wait in the waiting room ends: while the one place is held by a
// request being served, a newcomer is turned away once it has waited
// `room_wait`, its request whole by then answered 503 with Retry-After, a
// connection that sent nothing closed without an answer; neither waits
// longer.
TEST_F(ServerTest, AWaitInTheWaitingRoomEndsAtItsLimit) {
  options_.max_connections = 1;
  options_.room_wait = 500ms;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  auto service = std::make_shared<StreamingService>();
  start(service);
  Client streaming(port_, 0, "127.0.0.2");
  streaming.send("GET /api/runs/held/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(service->held.get_future().wait_for(5s), std::future_status::ready);
  const auto came = std::chrono::steady_clock::now();
  Client asking(port_, 0, "127.0.0.3");
  asking.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  Client silent(port_, 0, "127.0.0.4");
  const std::string refused = asking.read_all(5000ms);
  const auto asked_for = std::chrono::steady_clock::now() - came;
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(refused.find("retry-after: 5\r\n"), std::string::npos) << refused;
  EXPECT_NE(body_of(refused).find("connections"), std::string::npos) << refused;
  EXPECT_GE(asked_for, 500ms);
  EXPECT_LT(asked_for, 2000ms);
  EXPECT_EQ(silent.read_all(5000ms), "");
  EXPECT_TRUE(silent.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - came, 2500ms);
  service->release();
  EXPECT_EQ(body_of(streaming.read_all(300ms)), "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n");
}

// A connection streaming an answer has a complete request: it is not
// closed to make room while its pieces go out, and waits (and gives way)
// only once the last one is written.
TEST_F(ServerTest, AStreamKeepsItsPlaceUntilItsLastPieceIsWritten) {
  options_.max_connections = 1;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  auto service = std::make_shared<StreamingService>();
  start(service);
  Client streaming(port_);
  streaming.send("GET /api/runs/held/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(service->held.get_future().wait_for(5s), std::future_status::ready);
  Client newcomer(port_);
  newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(newcomer.read_all(500ms), "");
  service->release();
  EXPECT_EQ(body_of(streaming.read_all()), "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n");
  EXPECT_TRUE(streaming.closed());
  EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK");
}

// Clients are counted by address: at the limit, a flood of sockets from one
// address takes back that address's own places, oldest first, and costs
// another address neither its idle connection nor its stalled answer; a
// fresh connection is served from any address, the flood's own included.
TEST_F(ServerTest, AtTheLimitAFloodFromOneAddressTakesBackItsOwnPlaces) {
  options_.max_connections = 5;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  start(std::make_shared<StreamingService>());
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  Client idle(port_, 0, "127.0.0.2");
  idle.send(health);
  EXPECT_EQ(status_line(idle.read_answer()), "HTTP/1.1 200 OK");
  // Not read until the end: its write stalls.
  Client stalled(port_, 4096, "127.0.0.2");
  stalled.send(run_events_request("large"));
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<Client>(port_, 0, "127.0.0.3"));
    ASSERT_TRUE(flood.back()->connected());
    std::this_thread::sleep_for(20ms);
  }
  for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
    Client fresh(port_, 0, from);
    fresh.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(fresh.read_answer()), "HTTP/1.1 200 OK") << from;
  }
  // The flood's older sockets were closed, the newest kept.
  EXPECT_EQ(flood.front()->read_all(500ms), "");
  EXPECT_TRUE(flood.front()->closed());
  EXPECT_FALSE(flood.back()->closed());
  idle.send(health);
  EXPECT_EQ(status_line(idle.read_answer()), "HTTP/1.1 200 OK");
  const std::optional<Client::Response> answer = stalled.read_response(10000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body.size(), StreamingService::kLargeAnswer);
}

// At the limit, when the clients beyond their part are all at work (a read
// being made, a request waiting for its share), an idle connection of a
// client within its part makes room once it has idled a while (its client
// has nothing under way), and the request waiting for its share keeps its
// place.
TEST_F(ServerTest, AtTheLimitAnIdleConnectionOfAnyClientMakesRoom) {
  options_.memory_budget = 6400;
  options_.max_connections = 3;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  auto service = std::make_shared<StreamingService>();
  start(service);
  Client idle(port_, 0, "127.0.0.2");
  idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(idle.read_answer()), "HTTP/1.1 200 OK");
  Client keeper(port_, 0, "127.0.0.3");
  keeper.send(run_events_request("held-5000"));
  service->held.get_future().wait();
  Client parked(port_, 0, "127.0.0.3");
  parked.send(run_events_request("whole-3000"));
  std::this_thread::sleep_for(kKeptIdleGrace + 100ms);
  Client newcomer(port_, 0, "127.0.0.4");
  newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(idle.read_all(1000ms), "");
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(parked.read_all(100ms), "");
  service->release();
  EXPECT_EQ(body_of(parked.read_answer()), "abc");
}

// A client reading its answer in steps of its system (a small receive
// buffer read now and then, more than 0.1 s apart), at more than the write
// pace, is taking it: at the limit it is not taken back, and a new client
// waits for its place until the answer is whole.
TEST_F(ServerTest, AReaderTakingItsAnswerIsNeverTakenBack) {
  options_.max_connections = 1;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  start(std::make_shared<StreamingService>());
  Client reader(port_, 4096, "127.0.0.2");
  reader.send("GET /api/runs/large/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(reader.readable());
  Client newcomer(port_, 0, "127.0.0.3");
  newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto slowly_until = std::chrono::steady_clock::now() + 2s;
  std::string answer = reader.read_paced(4096, 300ms, [&](const std::string&) {
    return std::chrono::steady_clock::now() >= slowly_until;
  });
  EXPECT_FALSE(reader.closed());
  EXPECT_FALSE(newcomer.readable(0ms));
  answer += reader.read_all();
  EXPECT_TRUE(reader.closed());
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(answer).size(), StreamingService::kLargeAnswer);
  EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK");
}

// At the limit, a client beyond its equal part whose answers are all being
// taken gives way its newest answer for a newcomer, as a last resort: the
// newcomer is answered at once, the newest answer is reset (never taken for
// a whole one), the client's other answers go on whole. In token mode the
// client is the token's subject, whatever addresses its connections come
// from.
TEST_F(ServerTest, AtTheLimitAClientBeyondItsPartGivesWayItsNewestAnswer) {
  for (const bool token_mode : {false, true}) {
    SCOPED_TRACE(token_mode ? "token mode" : "header mode");
    stop();
    if (token_mode) jwt_secret_ = std::string(kSecret);
    options_.max_connections = 3;
    options_.head_timeout = 10s;
    options_.idle_timeout = 10s;
    start(std::make_shared<StreamingService>());
    const char* addresses[] = {"127.0.0.2", token_mode ? "127.0.0.5" : "127.0.0.2",
                               token_mode ? "127.0.0.6" : "127.0.0.2"};
    std::vector<std::unique_ptr<Client>> readers;
    for (const char* address : addresses) {
      readers.push_back(std::make_unique<Client>(port_, 4096, address));
      readers.back()->send("GET /api/runs/large/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                           std::string(token_mode ? bearer("ro") : "") + "\r\n");
      ASSERT_TRUE(readers.back()->readable());
      std::this_thread::sleep_for(50ms);  // their answers begin in this order
    }
    // Each read along, slowly (taking its answer), until the newcomer has
    // come and gone; then at full speed to its end.
    std::atomic<bool> newcomer_done{false};
    std::vector<std::string> got(readers.size());
    std::vector<std::thread> reading;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      reading.emplace_back([&, i] {
        got[i] = readers[i]->read_paced(4096, 20ms, [&](const std::string&) { return newcomer_done.load(); });
        if (!readers[i]->closed()) got[i] += readers[i]->read_all(30000ms);
      });
    }
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    {
      Client newcomer(port_, 0, "127.0.0.3");
      newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK");
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 2000ms);
    }
    newcomer_done = true;
    for (std::thread& thread : reading) thread.join();
    for (std::size_t i = 0; i + 1 < readers.size(); ++i) {
      EXPECT_EQ(status_line(got[i]), "HTTP/1.1 200 OK") << "reader " << i;
      EXPECT_EQ(body_of(got[i]).size(), StreamingService::kLargeAnswer) << "reader " << i;
    }
    EXPECT_TRUE(readers.back()->ended_by_server()) << "the newest answer is reset";
    EXPECT_LT(got.back().size(), StreamingService::kLargeAnswer);
  }
}

// Answers 202 and records each request it acts on, on the I/O thread; a
// request to "/api/workflow/runs/hold/cancel" holds that thread (the only
// one, in the tests below) until released, so that what clients send
// meanwhile waits in the sockets.
class ActingService final : public ApplicationService {
 public:
  bool executes_on_io_thread() const noexcept override { return true; }
  ApiEffectResponse execute(const RouteMatch&, ApiEffectRequest request) override {
    std::unique_lock lock(mutex_);
    if (request.path == "/api/workflow/runs/hold/cancel") {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
    } else {
      acted_.push_back(request.path);
    }
    return ApiEffectResponse{"text/plain", "done", 202};
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  bool acted_on(const std::string& path) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(acted_, path) != acted_.end();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::vector<std::string> acted_;
};

std::string acting_request(const std::string& name, std::size_t body_bytes) {
  return "POST /api/workflow/runs/" + name + "/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body_bytes) + "\r\n\r\n" + std::string(body_bytes, 'b');
}

// What a client whose request crossed the close of its idle connection
// may get, as the server promises: the answer of a request acted on, or,
// never acted on, 503 with Retry-After, or the close and nothing at all.
void expect_acted_on_only_if_answered(ActingService& service, const std::string& name, const std::string& got) {
  const bool acted = service.acted_on("/api/workflow/runs/" + name + "/cancel");
  if (status_line(got) == "HTTP/1.1 202 Accepted") {
    EXPECT_TRUE(acted) << name;
  } else if (!got.empty()) {
    EXPECT_EQ(status_line(got), "HTTP/1.1 503 Service Unavailable") << name;
    EXPECT_NE(got.find("\r\nretry-after: 5\r\n"), std::string::npos) << got;
    EXPECT_FALSE(acted) << name;
  } else {
    EXPECT_FALSE(acted) << name;
  }
}

// A connection idle in the registry's books whose request has come (in its
// socket, not yet read) when a place is needed is not closed as one that
// sent nothing: its request arrives, and a whole one is served, even one
// larger than one read takes; one whose bytes are not all in arrives for
// the grace, then gives way, closed unanswered and never acted on. The
// server's only I/O thread is held while the new client arrives and the
// request is sent, so that both wait in their sockets when the choice is
// made.
TEST_F(ServerTest, AConnectionWhoseRequestCameIsNotClosedAsIdle) {
  options_.max_connections = 2;
  options_.io_threads = 1;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  auto service = std::make_shared<ActingService>();
  start(service);
  struct Case {
    const char* name;
    std::string sent;
    bool whole;  // all of the request sent
  };
  const std::string large = acting_request("large", 64 * 1024);
  const Case cases[] = {
      {"small", acting_request("small", 1), true},
      {"large", large, true},
      {"cut", large.substr(0, large.size() - 1), false},
  };
  for (const Case& c : cases) {
    Client idle(port_, 0, "127.0.0.2");
    idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(status_line(idle.read_answer()), "HTTP/1.1 200 OK") << c.name;
    Client holder(port_, 0, "127.0.0.3");
    holder.send(acting_request("hold", 0));
    service->wait_held();
    std::this_thread::sleep_for(kKeptIdleGrace + 20ms);
    Client newcomer(port_, 0, "127.0.0.4");
    newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(5ms);
    idle.send(c.sent);
    std::this_thread::sleep_for(20ms);
    service->release();
    const std::string got = idle.read_all(2000ms);
    if (c.whole) {
      EXPECT_EQ(status_line(got), "HTTP/1.1 202 Accepted") << c.name << ": a request whole in its socket is served";
      EXPECT_FALSE(idle.closed()) << c.name;
    } else {
      EXPECT_EQ(got, "") << c.name;
      EXPECT_TRUE(idle.closed()) << c.name;
    }
    expect_acted_on_only_if_answered(*service, c.name, got);
    EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK") << c.name;
    EXPECT_EQ(status_line(holder.read_answer()), "HTTP/1.1 202 Accepted") << c.name;
  }
}

// A request sent as its idle connection is closed to make room for a new
// client crosses the close: the server acts on it only when it answers it,
// and otherwise answers 503 with Retry-After or closes without a word, so
// that its client may send it again. Sent over and again at moments around
// the new client's arrival, in one write and in two (the head, then the
// body), it is never acted on unanswered.
TEST_F(ServerTest, ARequestCrossingTheCloseOfItsIdleConnectionIsActedOnOnlyWhenAnswered) {
  options_.max_connections = 1;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  auto service = std::make_shared<ActingService>();
  start(service);
  std::vector<std::pair<std::string, std::string>> outcomes;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "crossing" + std::to_string(i);
    const std::string request = acting_request(name, 100);
    Client client(port_, 0, "127.0.0.2");
    client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK") << name;
    std::this_thread::sleep_for(kKeptIdleGrace);
    const auto send = [&] {
      if (i % 2 == 0) return client.send(request);
      const std::size_t head = request.find("\r\n\r\n") + 4;
      client.send(request.substr(0, head));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      client.send(request.substr(head));
    };
    // From 0.1 ms before the new client comes to 0.1 ms after.
    const auto offset = std::chrono::microseconds(i % 11 * 20 - 100);
    const auto wait = [](std::chrono::microseconds span) {
      const auto until = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < until) {
      }
    };
    if (offset < 0us) {
      send();
      wait(-offset);
    }
    Client newcomer(port_, 0, "127.0.0.3");
    newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (offset >= 0us) {
      wait(offset);
      send();
    }
    const std::string got = client.read_answer();
    EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK") << name;
    outcomes.emplace_back(name, got);
  }
  // Whatever the server did with the requests it did not answer, it has
  // done by now.
  std::this_thread::sleep_for(200ms);
  for (const auto& [name, got] : outcomes) expect_acted_on_only_if_answered(*service, name, got);
}

// The process's descriptor table (the server's and its clients', which
// share it) full, but for `spare`, while it lives; its soft limit lowered
// for that. What closes meanwhile has let its descriptor go once the
// number open stays the same a while.
class FullDescriptorTable {
 public:
  explicit FullDescriptorTable(int spare) {
    const auto open_descriptors = [] {
      int open = 0;
      for (int fd = 0; fd < 4096; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
      return open;
    };
    for (int last = -1, now = open_descriptors(), round = 0; now != last && round < 50; ++round) {
      std::this_thread::sleep_for(300ms);
      last = std::exchange(now, open_descriptors());
    }
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    rlimit lowered = before_;
    lowered.rlim_cur = std::min<rlim_t>(before_.rlim_cur, 1024);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = ::dup(0)) != -1;) filling_.push_back(fd);
    EXPECT_GT(filling_.size(), static_cast<std::size_t>(spare));
    for (int i = 0; i < spare && !filling_.empty(); ++i) {
      ::close(filling_.back());
      filling_.pop_back();
    }
  }
  ~FullDescriptorTable() {
    for (const int fd : filling_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

 private:
  rlimit before_{};
  std::vector<int> filling_;
};

// The CPU time this process has used (every thread's), in seconds.
double process_cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(used.ru_utime) + seconds(used.ru_stime);
}

// A server whose accepts fail for want of descriptors, far below its
// connection limit, makes room as at the limit: the client that holds most
// gives an idle connection, and the new client is answered.
TEST_F(ServerTest, ShortOfDescriptorsAConnectionMakesRoomAsAtTheLimit) {
  options_.max_connections = 1000;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  start(std::make_shared<StreamingService>());
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Every kind of work the server does below is done once first: the
  // sanitizers check each kind the first time they meet it, with a pipe of
  // their own, for which a full table would leave no room.
  {
    Client warm(port_, 0, "127.0.0.2");
    warm.send(health);
    EXPECT_EQ(status_line(warm.read_all()), "HTTP/1.1 200 OK");
  }
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Client>(port_, 0, "127.0.0.2"));
    idle.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(idle.back()->read_answer()), "HTTP/1.1 200 OK") << i;
  }
  bool connected = false;
  std::optional<Client::Response> answer;
  {
    // Room for the newcomer's own socket alone.
    const FullDescriptorTable full(1);
    Client newcomer(port_, 0, "127.0.0.3");
    connected = newcomer.connected();
    newcomer.send(health);
    answer = newcomer.read_response(3000ms);
  }
  ASSERT_TRUE(connected);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(status_line(answer->head), "HTTP/1.1 200 OK");
  // One of the idle ones gave way, closed without a byte, and only one:
  // the accept after the newcomer's fails for want of a descriptor too,
  // with no client left in the backlog, which is no reason to make room.
  // Which one is the one idle longest depends on when each writer saw its
  // answer taken, which a loaded machine may see out of their order; the
  // close itself may come late there: it is waited for as long as an
  // answer is, and a second one a moment more.
  const auto ended = [&] {
    return std::ranges::count_if(idle, [](const std::unique_ptr<Client>& c) { return c->ended_by_server(); });
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       ended() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended(), 1);
  for (const std::unique_ptr<Client>& c : idle) {
    if (!c->ended_by_server()) continue;
    EXPECT_EQ(c->read_all(), "");
    EXPECT_TRUE(c->closed());
  }
}

// At the limit, the same: a client that comes while the descriptors are
// used up stays in the listen backlog, and the accepting loop tries it
// again shortly, as below the limit, never spinning on the listener (which
// stays readable): over 2 s it takes a small part of one core's time. Once
// the place's connection idles, it gives way, and the client is answered.
TEST_F(ServerTest, AtTheLimitShortOfDescriptorsTheAcceptingLoopWaitsAndMakesRoom) {
  options_.max_connections = 1;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  auto service = std::make_shared<TestService>();
  start(service);
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Every kind of work done below, done once first (see above): a request
  // of the service too, whose share of the budget goes when it is served.
  for (const std::string& warm_up :
       {health, std::string("POST /api/conversations HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")}) {
    Client warm(port_, 0, "127.0.0.2");
    warm.send(warm_up);
    EXPECT_NE(status_line(warm.read_all()), "") << warm_up;
  }
  Client occupant(port_, 0, "127.0.0.2");
  occupant.send("POST /api/workflow/runs/slow/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  service->entered.get_future().wait();
  bool connected = false;
  double cpu_used = 0;
  std::optional<Client::Response> answer;
  {
    const FullDescriptorTable full(1);
    Client newcomer(port_, 0, "127.0.0.3");
    connected = newcomer.connected();
    newcomer.send(health);
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(2s);
    cpu_used = process_cpu_seconds() - cpu_before;
    service->release();
    EXPECT_EQ(status_line(occupant.read_answer()), "HTTP/1.1 202 Accepted");
    answer = newcomer.read_response(3000ms);
  }
  ASSERT_TRUE(connected);
  EXPECT_LT(cpu_used, 0.3);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(status_line(answer->head), "HTTP/1.1 200 OK");
  EXPECT_EQ(occupant.read_all(), "");
  EXPECT_TRUE(occupant.closed());
}

// A request sent whole as its connection opened, whose connection is chosen
// to give way before the server handled its bytes (here at once: no grace),
// is answered 503 with Retry-After when it is not served: never closed or
// reset with nothing.
TEST_F(ServerTest, ARequestInWhenItsConnectionGivesWayIsAnswered) {
  options_.max_connections = 1;
  options_.giving_way[kIdleBeyondRow].grace = 0ms;
  options_.giving_way[kArrivingRow].grace = 0ms;
  start(std::make_shared<StreamingService>());
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int round = 0; round < 20; ++round) {
    Client first(port_, 0, "127.0.0.2");
    first.send(health);
    Client second(port_, 0, "127.0.0.2");
    second.send(health);
    const std::string got = first.read_all();
    if (status_line(got) != "HTTP/1.1 200 OK") {
      EXPECT_EQ(status_line(got), "HTTP/1.1 503 Service Unavailable") << round << ": " << got;
      EXPECT_NE(got.find("retry-after: 5\r\n"), std::string::npos) << round;
      EXPECT_EQ(body_of(got),
                R"({"code":"MARNIVOLE_SERVER_BUSY","message":"the server's connections are all taken; retry later"})")
          << round;
    }
    EXPECT_EQ(status_line(second.read_answer()), "HTTP/1.1 200 OK") << round;
  }
}

// A read that waits for room moves an answer whose client takes nothing
// (here, one that never reads a stream larger than its buffers) to the
// answer files: the read is answered at once, the stream is not cut, and
// once its client reads, it gets every byte, in order.
TEST_F(ServerTest, AReadWaitingForRoomMovesAnAnswerNotTakenToTheFiles) {
  testing::TempDir directory;
  ASSERT_NO_FATAL_FAILURE(start_with_files(directory));
  Client stalled(port_, 4096, "127.0.0.2");
  stalled.send(run_events_request("counted-5000"));
  ASSERT_TRUE(stalled.readable());
  const auto asked = std::chrono::steady_clock::now();
  Client reader(port_, 0, "127.0.0.3");
  reader.send(run_events_request("whole-3000"));
  EXPECT_EQ(body_of(reader.read_answer()), "abc");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2000ms);
  EXPECT_GT(options_.answer_files->used(), 0u);
  const auto whole = stalled.read_response();
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->body == StreamingService::counted_body()) << whole->body.size();
  EXPECT_TRUE(testing::file_room_comes_back(*options_.answer_files));
}

// A client that goes (closes, or resets) while its answer moves to the
// files, or once it is there: the read that asked for the room is
// answered, the file room comes back, and the server serves on.
TEST_F(ServerTest, AClientThatGoesWhileItsAnswerMovesLeavesNoFileRoomHeld) {
  testing::TempDir directory;
  ASSERT_NO_FATAL_FAILURE(start_with_files(directory));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto stalled = std::make_unique<Client>(port_, 4096, "127.0.0.2");
    stalled->send(run_events_request("counted-5000"));
    ASSERT_TRUE(stalled->readable());
    Client reader(port_, 0, "127.0.0.3");
    reader.send(run_events_request("whole-3000"));
    // Gone at once (the move under way, or not begun), or once the room
    // is in the files; closed or reset in turn.
    if (round >= 3) {
      const auto deadline = std::chrono::steady_clock::now() + 5000ms;
      while (options_.answer_files->used() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
    if (round % 2 == 0) stalled->reset();
    stalled.reset();
    EXPECT_EQ(body_of(reader.read_answer()), "abc");
    EXPECT_TRUE(testing::file_room_comes_back(*options_.answer_files));
  }
  Client after(port_, 0, "127.0.0.4");
  after.send(run_events_request("whole-3000"));
  EXPECT_EQ(body_of(after.read_answer()), "abc");
}

// A move asked for while its answer's write is under way, whose write then
// ends otherwise (its client resets, the write rule cuts it, or the next
// piece fails while the bytes move): the budget counts nothing as moving
// once the connection has gone, holds nothing for it, and a later read's
// wait gets its room.
TEST_F(ServerTest, AMoveAskedAsAWriteEndsOtherwiseLeavesNothingHeldOrMoving) {
  enum class Ending { kReset, kCut, kFailingPiece };
  const std::chrono::milliseconds write_timeout = options_.write_timeout;
  for (const Ending ending : {Ending::kReset, Ending::kCut, Ending::kFailingPiece}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::to_string(static_cast<int>(ending)) + "/" + std::to_string(round));
      testing::TempDir directory;
      // The write rule cuts a client that takes nothing (4 KiB buffers)
      // after some 0.7 s at this pace.
      options_.write_timeout = ending == Ending::kCut ? 600ms : write_timeout;
      auto service = std::make_shared<StreamingService>();
      options_.memory_budget = 6400;
      auto files = AnswerFiles::open(directory.file("answers"), std::uint64_t{1} << 30);
      ASSERT_TRUE(files) << files.error();
      options_.answer_files = *files;
      start(service);
      Client stalled(port_, 4096, "127.0.0.2");
      stalled.send(run_events_request(ending == Ending::kFailingPiece ? "failing-5000" : "counted-5000"));
      ASSERT_TRUE(stalled.readable());
      if (ending == Ending::kFailingPiece) service->held.get_future().wait();
      if (ending == Ending::kCut) std::this_thread::sleep_for(std::chrono::milliseconds(500 + 60 * round));
      // Its room is asked for as its write ends otherwise.
      Client reader(port_, 0, "127.0.0.3");
      reader.send(run_events_request("whole-3000"));
      if (ending == Ending::kReset) {
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        stalled.reset();
      }
      // The failure comes back while the stalled piece moves: once the move
      // has taken its stretch of the files, before it has written 64 MiB.
      if (ending == Ending::kFailingPiece) {
        const auto deadline = std::chrono::steady_clock::now() + 5000ms;
        while (options_.answer_files->used() == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        service->release();
      }
      const auto answered = reader.read_response(5000ms);
      ASSERT_TRUE(answered.has_value()) << "the read that asked for the room waits";
      EXPECT_EQ(answered->body, "abc");
      const auto deadline = std::chrono::steady_clock::now() + 3000ms;
      while ((control_->budget()->moving() != 0 || control_->budget()->taken() != 0) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(control_->budget()->moving(), 0u);
      EXPECT_EQ(control_->budget()->taken(), 0u);
      Client after(port_, 0, "127.0.0.4");
      after.send(run_events_request("whole-5000"));
      const auto later = after.read_response(5000ms);
      ASSERT_TRUE(later.has_value()) << "a later read's wait gets no room";
      EXPECT_EQ(later->body, "abc");
      stop();
    }
  }
}

// A stream read along while other reads keep asking for its room: its
// pieces move to the files and back again and again, the next one often made
// while the one before moves; its client gets every byte, in order.
TEST_F(ServerTest, AStreamReadAlongWhileItsRoomIsAskedAgainAndAgainIsWhole) {
  testing::TempDir directory;
  ASSERT_NO_FATAL_FAILURE(start_with_files(directory));
  Client stream(port_, 0, "127.0.0.2");
  stream.send("GET /api/runs/countedsmall-3000/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::atomic<bool> done{false};
  int answered = 0;
  std::thread others([&] {
    for (int i = 0; i < 40 && !done; ++i) {
      Client reader(port_, 0, "127.0.0.3");
      reader.send(run_events_request("whole-4000"));
      if (body_of(reader.read_answer()) == "abc") ++answered;
    }
  });
  const std::string raw = stream.read_paced(64 * 1024, 1ms, [](const std::string&) { return false; }, 60000ms);
  done = true;
  others.join();
  stream.put_back(raw);
  const auto whole = stream.read_response(1000ms);
  ASSERT_TRUE(whole.has_value()) << raw.size();
  EXPECT_TRUE(whole->body ==
              StreamingService::counted_body(StreamingService::kSmallPieces, StreamingService::kSmallPiece))
      << whole->body.size();
  EXPECT_GT(answered, 0);
}

// Without the answer files, room is taken back only from an answer whose
// client is behind the write rule, its window counted (as the rule would
// cut it): the read waits until then, and that stream is reset.
TEST_F(ServerTest, WithoutFilesAReadWaitingForRoomTakesItBackOnlyFromAnAnswerBehindTheRule) {
  options_.memory_budget = 6400;
  // A pace of 64 KiB per 3 s: the stalled client (4 KiB buffers) is behind
  // the rule's measure, its fill and window counted, after some 3.4 s.
  options_.write_timeout = 3000ms;
  start(std::make_shared<StreamingService>());
  Client stalled(port_, 4096, "127.0.0.2");
  stalled.send(run_events_request("big-5000"));
  ASSERT_TRUE(stalled.readable());
  const auto asked = std::chrono::steady_clock::now();
  Client reader(port_, 0, "127.0.0.3");
  reader.send(run_events_request("whole-3000"));
  EXPECT_EQ(body_of(reader.read_answer()), "abc");
  EXPECT_GT(std::chrono::steady_clock::now() - asked, 2500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 6000ms);
  const std::string cut = stalled.read_all(1000ms);
  EXPECT_TRUE(stalled.ended_by_server());
  EXPECT_LT(cut.size(), 8 * StreamingService::kBigPiece);
}

// In header mode a client of the memory budget is an address: one address
// holds at most half of it (but for one read alone), and its next large
// read waits behind its own while another address is answered at once.
TEST_F(ServerTest, TheMemoryBudgetIsSharedByAddress) {
  options_.memory_budget = 6400;  // a client's part: 3,200
  auto [service, keeper] = start_holding("held-3000", "127.0.0.2");
  Client same(port_, 0, "127.0.0.2");
  same.send(run_events_request("whole-1000"));
  Client other(port_, 0, "127.0.0.3");
  other.send(run_events_request("whole-1000"));
  EXPECT_EQ(body_of(other.read_answer()), "abc");
  EXPECT_EQ(same.read_all(200ms), "");
  service->release();
  EXPECT_EQ(body_of(same.read_answer()), "abc");
}

// Whichever comes first, the grant of a request's share or its choice to
// give way at the limit, the request is answered whole or refused with 503
// and Retry-After: never reset with nothing of its answer sent.
TEST_F(ServerTest, AGrantAndAGiveWayNeverBothHappen) {
  options_.memory_budget = 6400;
  options_.max_connections = 2;
  options_.head_timeout = 10s;
  options_.idle_timeout = 10s;
  int answered = 0;
  int refused = 0;
  for (int round = 0; round < 12; ++round) {
    auto [service, keeper] = start_holding("held-5000", "127.0.0.2");
    Client waiting(port_, 0, "127.0.0.3");
    waiting.send("GET /api/runs/whole-1000/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round % 3));
    // The keeper's end grants the wait; the newcomer's arrival takes a
    // place back: both at once.
    std::thread release([&] { service->release(); });
    Client newcomer(port_, 0, "127.0.0.4");
    release.join();
    newcomer.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string got = waiting.read_all();
    const std::string status = status_line(got);
    if (status == "HTTP/1.1 200 OK") {
      EXPECT_EQ(body_of(got), "abc") << round;
      ++answered;
    } else {
      EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable") << round << ": " << got;
      EXPECT_NE(got.find("retry-after: 5\r\n"), std::string::npos) << round;
      ++refused;
    }
    EXPECT_EQ(status_line(newcomer.read_answer()), "HTTP/1.1 200 OK") << round;
    stop();
  }
  EXPECT_EQ(answered + refused, 12);
}

}  // namespace http_server_test
}  // namespace marnivole
