#include "store-postgres/core/connect_attempt.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "json/unicode_text.h"
#include "store-postgres/core/dsn_secrets.h"

namespace marnivole {

void PgConnFinish::operator()(PGconn* conn) const noexcept { PQfinish(conn); }

namespace {

using Clock = std::chrono::steady_clock;

// The attempt's bound, and whether the connection's settings chose it.
struct Bound {
  std::chrono::seconds seconds{0};  // 0: none
  bool chosen = false;
};

// connect_timeout read as libpq's blocking connect reads it.
PgOutcome<Bound> bound_of(PGconn* conn, std::chrono::seconds default_timeout) {
  std::optional<std::string> given;
  if (PQconninfoOption* options = PQconninfo(conn); options != nullptr) {
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val != nullptr) given = option->val;
    }
    PQconninfoFree(options);
  }
  if (!given) return Bound{default_timeout, false};
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(given->c_str(), &end, 10);
  bool valid = end != given->c_str() && errno == 0 && value >= INT_MIN && value <= INT_MAX;
  while (valid && *end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (!valid || *end != '\0') {
    return std::unexpected(PgFailure::connection("invalid integer value \"" + std::string(utf8_prefix(*given, 64)) +
                                                 "\" for connection option \"connect_timeout\""));
  }
  return Bound{std::chrono::seconds(value <= 0 ? 0 : std::max(value, 2L)), true};
}

// Where the attempt connects now: "host:port", or the socket's path.
std::string target_of(PGconn* conn) {
  const std::string host(utf8_prefix(PQhost(conn) != nullptr ? PQhost(conn) : "", 256));
  const std::string port(utf8_prefix(PQport(conn) != nullptr ? PQport(conn) : "", 16));
  if (host.starts_with('/') || host.starts_with('@')) return host + "/.s.PGSQL." + port;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string failure_text(PGconn* conn) {
  const char* message = PQerrorMessage(conn);
  return message != nullptr && *message != '\0' ? one_line(message) : std::string("the connection failed");
}

}  // namespace

PgOutcome<PgConnHandle> connect_attempt(const std::string& dsn, const PgConnectWatch& watch) {
  const auto fail = [&dsn](std::string message) {
    return std::unexpected(PgFailure::connection(mask_dsn_secrets(message, dsn)));
  };
  PgConnHandle conn(PQconnectStart(dsn.c_str()));
  if (!conn) return fail("out of memory");
  if (PQstatus(conn.get()) == CONNECTION_BAD) return fail(failure_text(conn.get()));
  const PgOutcome<Bound> bound = bound_of(conn.get(), watch.default_timeout);
  if (!bound) return std::unexpected(bound.error());

  const Clock::time_point started = Clock::now();
  const Clock::time_point slow_at = started + watch.slow_after;
  bool told_slow = !watch.on_slow;
  std::string target = target_of(conn.get());
  Clock::time_point deadline = started + bound->seconds;
  // libpq's connect begins as if its poll had asked to write.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (true) {
    if (status == PGRES_POLLING_OK) return conn;
    if (status == PGRES_POLLING_FAILED) return fail(failure_text(conn.get()));
    const int socket = PQsocket(conn.get());
    if (socket < 0) return fail(failure_text(conn.get()));
    // Another host of the DSN gets the whole bound anew.
    if (std::string now_target = target_of(conn.get()); now_target != target) {
      target = std::move(now_target);
      deadline = Clock::now() + bound->seconds;
    }

    Clock::time_point wake = Clock::time_point::max();
    if (bound->seconds.count() > 0) wake = deadline;
    if (!told_slow) wake = std::min(wake, slow_at);
    int timeout_ms = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd watched[2] = {{socket, static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                         {watch.stop_fd, POLLIN, 0}};
    const int ready = poll(watched, watch.stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;  // a signal: the stop descriptor says whether it ends the attempt
      return fail("connecting to " + target + ": poll failed: " + std::strerror(errno));
    }
    if (watch.stop_fd >= 0 && watched[1].revents != 0) return fail("connecting to " + target + " was stopped");
    if (watched[0].revents != 0) {
      status = PQconnectPoll(conn.get());
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (!told_slow && now >= slow_at) {
      told_slow = true;
      watch.on_slow(mask_dsn_secrets(target, dsn), bound->seconds);
    }
    if (bound->seconds.count() > 0 && now >= deadline) {
      return fail("connecting to " + target + " timed out after " + std::to_string(bound->seconds.count()) + " s (" +
                  (bound->chosen ? "its connect_timeout" : "the default; connect_timeout in the DSN sets another") +
                  ")");
    }
  }
}

}  // namespace marnivole
