#include "store-postgres/core/connect_attempt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store-postgres/core/test_support.h"

namespace marnivole {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server that takes connections and never says a word: the kernel
// completes each handshake into the backlog, and nothing reads or writes.
class SilentServer {
 public:
  // On 127.0.0.1, a port of the system's choosing.
  static SilentServer tcp() {
    SilentServer server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(server.fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(getsockname(server.fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    server.port_ = std::to_string(ntohs(address.sin_port));
    EXPECT_EQ(listen(server.fd_, 16), 0);
    return server;
  }
  // On a socket in a directory of its own, as PostgreSQL names them.
  static SilentServer unix_socket() {
    SilentServer server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    char directory[] = "/tmp/silent-pg-XXXXXX";
    EXPECT_NE(mkdtemp(directory), nullptr);
    server.directory_ = directory;
    server.port_ = "5432";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = server.directory_ + "/.s.PGSQL." + server.port_;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(server.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(server.fd_, 16), 0);
    return server;
  }

  SilentServer(SilentServer&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(std::move(other.port_)), directory_(std::move(other.directory_)) {}
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
    if (!directory_.empty()) {
      unlink((directory_ + "/.s.PGSQL." + port_).c_str());
      rmdir(directory_.c_str());
    }
  }

  const std::string& port() const { return port_; }
  // "host=... port=..." of this server.
  std::string dsn() const { return "host=" + (directory_.empty() ? "127.0.0.1" : directory_) + " port=" + port_; }
  std::string target() const {
    return directory_.empty() ? "127.0.0.1:" + port_ : directory_ + "/.s.PGSQL." + port_;
  }

 private:
  explicit SilentServer(int fd) : fd_(fd) {}
  int fd_;
  std::string port_;
  std::string directory_;
};

// A port nothing listens on: bound and closed again.
std::string refusing_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  close(fd);
  return std::to_string(ntohs(address.sin_port));
}

// libpq's text for a refused TCP connection to 127.0.0.1.
std::string refusal(const std::string& port) {
  return "connection to server at \"127.0.0.1\", port " + port +
         " failed: Connection refused; Is the server running on that host and accepting TCP/IP connections?";
}

// A value as a connection string quotes it.
std::string dsn_value(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// The test server's DSN with other hosts before and after its own; a host
// of {} is the test server. Its other options follow, then `tail`.
struct Host {
  std::string host;
  std::string port;
};
struct LiveServer {
  Host host;
  std::string options;  // the DSN's, but host, hostaddr and port
  std::string target;
  std::string failed;  // how libpq's text of a failure there begins

  static LiveServer from_test_dsn() {
    LiveServer live;
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(pg_testing::test_dsn().c_str(), &message);
    EXPECT_NE(options, nullptr) << (message != nullptr ? message : "");
    if (message != nullptr) PQfreemem(message);
    for (const PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr; ++option) {
      if (option->val == nullptr) continue;
      const std::string keyword = option->keyword;
      if (keyword == "host") {
        live.host.host = option->val;
      } else if (keyword == "port") {
        live.host.port = option->val;
      } else if (keyword != "hostaddr") {
        live.options += " " + keyword + "=" + dsn_value(option->val);
      }
    }
    PQconninfoFree(options);
    if (live.host.port.empty()) live.host.port = "5432";
    if (live.host.host.starts_with('/')) {
      live.target = live.host.host + "/.s.PGSQL." + live.host.port;
      live.failed = "connection to server on socket \"" + live.target + "\" failed: ";
    } else {
      live.target = live.host.host + ":" + live.host.port;
      live.failed = "connection to server at \"" + live.host.host + "\", port " + live.host.port + " failed: ";
    }
    return live;
  }

  std::string dsn(const std::vector<std::optional<Host>>& hosts, std::string_view tail = "") const {
    std::string names;
    std::string ports;
    for (const std::optional<Host>& each : hosts) {
      const Host& one = each ? *each : host;
      names += (names.empty() ? "" : ",") + one.host;
      ports += (ports.empty() ? "" : ",") + one.port;
    }
    return "host=" + dsn_value(names) + " port=" + dsn_value(ports) + options + std::string(tail);
  }
};

// A pipe whose read end is the watch's stop descriptor.
class StopPipe {
 public:
  StopPipe() { EXPECT_EQ(pipe(ends_), 0); }
  ~StopPipe() {
    close(ends_[0]);
    close(ends_[1]);
  }
  int fd() const { return ends_[0]; }
  void stop() const { EXPECT_EQ(write(ends_[1], "x", 1), 1); }

 private:
  int ends_[2] = {-1, -1};
};

struct Attempt {
  PgOutcome<PgConnHandle> outcome;
  Clock::duration took;
  std::vector<std::pair<std::string, std::chrono::seconds>> told;  // the on_slow calls
};

Attempt attempt(const std::string& dsn, PgConnectWatch watch) {
  Attempt made;
  watch.on_slow = [&made](std::string_view target, std::chrono::seconds bound) {
    made.told.emplace_back(std::string(target), bound);
  };
  const Clock::time_point begin = Clock::now();
  made.outcome = connect_attempt(dsn, watch);
  made.took = Clock::now() - begin;
  return made;
}

// The cases' attempts, each on a thread of its own so that they wait out
// their bounds side by side; a bound of 1 s where the DSN sets none, and a
// notice after 200 ms.
template <typename Case>
std::vector<Attempt> side_by_side(const std::vector<Case>& cases) {
  std::vector<Attempt> made(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      PgConnectWatch watch;
      watch.default_timeout = 1s;
      watch.slow_after = 200ms;
      made[i] = attempt(cases[i].dsn, watch);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return made;
}

std::string failure(const Attempt& made) {
  return made.outcome ? std::string("(connected)") : made.outcome.error().message;
}

TEST(ConnectAttempt, ASilentServerIsGivenUpAtTheBound) {
  const SilentServer tcp = SilentServer::tcp();
  const SilentServer local = SilentServer::unix_socket();
  struct Case {
    std::string name;
    std::string dsn;
    std::chrono::seconds bound;  // expected
    std::string target;          // expected in the text and the notice
    std::string why;
  };
  const std::string ours = "the default; connect_timeout in the DSN sets another";
  const std::vector<Case> cases = {
      {"no connect_timeout: the default", tcp.dsn(), 1s, tcp.target(), ours},
      {"the DSN's connect_timeout wins, 1 read as 2", tcp.dsn() + " connect_timeout=1", 2s, tcp.target(),
       "its connect_timeout"},
      {"a URI with a password", "postgresql://u:hunter22@127.0.0.1:" + tcp.port() + "/db", 1s, tcp.target(), ours},
      {"a Unix socket", local.dsn(), 1s, local.target(), ours},
  };
  const std::vector<Attempt> made = side_by_side(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Attempt& m = made[i];
    EXPECT_EQ(failure(m), "connecting to " + c.target + " timed out after " + std::to_string(c.bound.count()) +
                              " s (" + c.why + ")")
        << c.name;
    EXPECT_GE(m.took, c.bound - 50ms) << c.name;
    EXPECT_LT(m.took, c.bound + 3s) << c.name;
    ASSERT_EQ(m.told.size(), 1u) << c.name;
    EXPECT_EQ(m.told[0], std::make_pair(c.target, c.bound)) << c.name;
  }
}

TEST(ConnectAttempt, TheStopDescriptorEndsTheAttemptAtOnce) {
  const SilentServer tcp = SilentServer::tcp();
  const SilentServer second = SilentServer::tcp();
  struct Case {
    std::string name;
    std::string dsn;
    std::chrono::milliseconds stop_after;  // negative: stopped before the attempt
    std::string target;                    // where it is stopped
  };
  const std::vector<Case> cases = {
      {"stopped before it begins", tcp.dsn(), -1ms, tcp.target()},
      {"stopped while it waits", tcp.dsn(), 300ms, tcp.target()},
      // connect_timeout=0: no bound, and the stop still ends it.
      {"stopped with no bound", tcp.dsn() + " connect_timeout=0", 1500ms, tcp.target()},
      // The first host timed out after 1 s; the second is being tried.
      {"stopped at the second host", "host=127.0.0.1,127.0.0.1 port=" + tcp.port() + "," + second.port(), 1500ms,
       second.target()},
  };
  for (const Case& c : cases) {
    StopPipe stop;
    if (c.stop_after < 0ms) stop.stop();
    std::optional<std::thread> stopper;
    if (c.stop_after >= 0ms) {
      stopper.emplace([&] {
        std::this_thread::sleep_for(c.stop_after);
        stop.stop();
      });
    }
    PgConnectWatch watch;
    watch.stop_fd = stop.fd();
    watch.default_timeout = 1s;
    watch.slow_after = 100ms;
    const Attempt made = attempt(c.dsn, watch);
    if (stopper) stopper->join();
    // Stopped, not timed out (the default bound of 1 s had passed in the
    // last case), and within a second of the stop.
    EXPECT_EQ(failure(made), "connecting to " + c.target + " was stopped") << c.name;
    EXPECT_LT(made.took, std::max(c.stop_after, 0ms) + 1s) << c.name;
  }
}

TEST(ConnectAttempt, FailsAtOnceWhatLibpqFailsAtOnce) {
  const std::string refused = refusing_port();
  struct Case {
    std::string name;
    std::string dsn;
    std::string text;  // the failure's
  };
  const std::vector<Case> cases = {
      {"a refused port", "host=127.0.0.1 port=" + refused + " password=hunter22",
       refusal(refused)},
      // As libpq's blocking connect reads connect_timeout.
      {"a connect_timeout that is no number", "host=127.0.0.1 port=" + refused + " connect_timeout=soon",
       "invalid integer value \"soon\" for connection option \"connect_timeout\""},
      {"a connect_timeout with a tail", "host=127.0.0.1 port=" + refused + " connect_timeout='5s'",
       "invalid integer value \"5s\" for connection option \"connect_timeout\""},
  };
  for (const Case& c : cases) {
    const Attempt made = attempt(c.dsn, PgConnectWatch{});
    EXPECT_EQ(failure(made), c.text) << c.name;
    EXPECT_EQ(failure(made).find("hunter22"), std::string::npos) << c.name;
    EXPECT_LT(made.took, 2s) << c.name;
  }
}

TEST(ConnectAttempt, TheHostsOfADsnAreTriedAsLibpqTriesThem) {
  const LiveServer live = LiveServer::from_test_dsn();
  ASSERT_FALSE(live.host.host.empty());
  const SilentServer silent = SilentServer::tcp();
  const SilentServer silent_too = SilentServer::tcp();
  const Host s{"127.0.0.1", silent.port()};
  const Host s2{"127.0.0.1", silent_too.port()};
  const std::string refused = refusing_port();
  const Host r{"127.0.0.1", refused};
  const std::optional<Host> server;  // the test server
  const auto timed_out = [](const SilentServer& which) {
    return "connecting to " + which.target() +
           " timed out after 1 s (the default; connect_timeout in the DSN sets another)";
  };
  struct Case {
    std::string name;
    std::string dsn;
    std::string failure;  // empty: it connects
    std::vector<std::string> told;  // the targets of on_slow, in order
    int bounds;                     // the bounds it waits out
  };
  const std::vector<Case> cases = {
      {"a silent host, then the server", live.dsn({s, server}), "", {silent.target()}, 1},
      {"a refusing host, then the server", live.dsn({r, server}), "", {}, 0},
      {"two silent hosts", live.dsn({s, s2}), timed_out(silent) + "; " + timed_out(silent_too),
       {silent.target(), silent_too.target()}, 2},
      {"a refusing host, then a silent one", live.dsn({r, s}), refusal(refused) + "; " + timed_out(silent),
       {silent.target()}, 1},
      // A failure that ends libpq's connect ends the attempt after a time-out
      // too: the silent host after it is not tried.
      {"a silent host, then a missing database", live.dsn({s, server, s2}, " dbname=no_such_database"),
       timed_out(silent) + "; " + live.failed + "FATAL:  database \"no_such_database\" does not exist",
       {silent.target()}, 1},
      {"a silent host, then a session that is not read-only", live.dsn({s, server}, " target_session_attrs=read-only"),
       timed_out(silent) + "; " + live.failed + "session is not read-only",
       {silent.target()}, 1},
      // No standby: the first pass waits out the silent host and passes over
      // the primary; the second waits it out again and takes the primary.
      {"prefer-standby past a silent host", live.dsn({s, server}, " target_session_attrs=prefer-standby"), "",
       {silent.target(), silent.target()}, 2},
  };
  const std::vector<Attempt> made = side_by_side(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Attempt& m = made[i];
    if (c.failure.empty()) {
      ASSERT_TRUE(m.outcome.has_value()) << c.name << ": " << failure(m);
      EXPECT_EQ(PQstatus(m.outcome->get()), CONNECTION_OK) << c.name;
    } else {
      EXPECT_EQ(failure(m), c.failure) << c.name;
    }
    std::vector<std::string> told;
    for (const auto& [target, bound] : m.told) {
      told.push_back(target);
      EXPECT_EQ(bound, 1s) << c.name;
    }
    EXPECT_EQ(told, c.told) << c.name;
    EXPECT_GE(m.took, c.bounds * 1s - 50ms) << c.name;
    EXPECT_LT(m.took, c.bounds * 1s + 3s) << c.name;
  }
}

TEST(ConnectAttempt, ConnectsToTheTestServerWithoutANotice) {
  const std::string dsn = pg_testing::test_dsn();
  ASSERT_FALSE(dsn.empty());
  StopPipe stop;
  PgConnectWatch watch;
  watch.stop_fd = stop.fd();
  const Attempt made = attempt(dsn, watch);
  ASSERT_TRUE(made.outcome.has_value()) << failure(made);
  EXPECT_EQ(PQstatus(made.outcome->get()), CONNECTION_OK);
  EXPECT_TRUE(made.told.empty());
}

}  // namespace
}  // namespace marnivole
