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

std::string failure(const Attempt& made) {
  return made.outcome ? std::string("(connected)") : made.outcome.error().message;
}

TEST(ConnectAttempt, ASilentServerIsGivenUpAtTheBound) {
  const SilentServer tcp = SilentServer::tcp();
  const SilentServer local = SilentServer::unix_socket();
  const std::string refused = refusing_port();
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
      // The refusing host is left for the next one, which gets the whole bound.
      {"the next host after a refusal", "host=127.0.0.1,127.0.0.1 port=" + refused + "," + tcp.port(), 1s,
       tcp.target(), ours},
  };
  // The cases wait out their bounds side by side.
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
  struct Case {
    std::string name;
    std::string dsn;
    std::chrono::milliseconds stop_after;  // negative: stopped before the attempt
  };
  const std::vector<Case> cases = {
      {"stopped before it begins", tcp.dsn(), -1ms},
      {"stopped while it waits", tcp.dsn(), 300ms},
      // connect_timeout=0: no bound, and the stop still ends it.
      {"stopped with no bound", tcp.dsn() + " connect_timeout=0", 1500ms},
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
    EXPECT_EQ(failure(made), "connecting to " + tcp.target() + " was stopped") << c.name;
    EXPECT_LT(made.took, std::max(c.stop_after, 0ms) + 1s) << c.name;
  }
}

TEST(ConnectAttempt, FailsAtOnceWhatLibpqFailsAtOnce) {
  const std::string refused = refusing_port();
  struct Case {
    std::string name;
    std::string dsn;
    std::string begins;  // the failure's text
  };
  const std::vector<Case> cases = {
      {"a refused port", "host=127.0.0.1 port=" + refused + " password=hunter22",
       "connection to server at \"127.0.0.1\", port " + refused + " failed: Connection refused"},
      // As libpq's blocking connect reads connect_timeout.
      {"a connect_timeout that is no number", "host=127.0.0.1 port=" + refused + " connect_timeout=soon",
       "invalid integer value \"soon\" for connection option \"connect_timeout\""},
      {"a connect_timeout with a tail", "host=127.0.0.1 port=" + refused + " connect_timeout='5s'",
       "invalid integer value \"5s\" for connection option \"connect_timeout\""},
  };
  for (const Case& c : cases) {
    const Attempt made = attempt(c.dsn, PgConnectWatch{});
    EXPECT_TRUE(failure(made).starts_with(c.begins)) << c.name << ": " << failure(made);
    EXPECT_EQ(failure(made).find("hunter22"), std::string::npos) << c.name;
    EXPECT_LT(made.took, 2s) << c.name;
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
