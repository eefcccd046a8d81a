// connect_attempt: opens one libpq connection with a bound in time, and ends
// the attempt sooner when a watched descriptor turns readable (the server's
// start watches its stop signal so).
//
// The bound is the connection's connect_timeout as libpq reads it (the DSN,
// else PGCONNECT_TIMEOUT): whole seconds, 1 taken as 2, 0 or less for none,
// anything else but an integer refused with libpq's own text. A connection
// that sets none gets PgConnectWatch::default_timeout (10 s unless the
// caller says otherwise). It bounds each host's attempt: when libpq moves on
// to the next host of a DSN (the previous one refused or failed), that host
// gets the whole bound anew; a host that has not answered when the bound
// passes ends the attempt (the next host is not tried then).
//
// The connect is libpq's non-blocking one (PQconnectStart, PQconnectPoll),
// waited on with poll() beside the stop descriptor; the host name lookup
// inside it is the resolver's, bounded by the resolver's own time-outs.
//
// Failures (PgFailure::connection, one line, the DSN's secrets masked):
//   libpq's text                    the attempt failed (refused, auth, ...)
//   "connecting to {target} timed out after {n} s ({whose bound})"
//   "connecting to {target} was stopped"
// where {target} is "host:port" ("[::1]:5432" for an IPv6 address), or the
// path of the Unix socket ("/run/postgresql/.s.PGSQL.5432"): never a
// password, nor any other part of the DSN.
//
// Thread-safety: each call is independent; the watch's callback runs on the
// calling thread.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_CONNECT_ATTEMPT_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_CONNECT_ATTEMPT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store-postgres/core/error.h"

typedef struct pg_conn PGconn;

namespace marnivole {

// The bound of a connection whose settings set none.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

struct PgConnectWatch {
  // Readable once the attempt is to end at once; -1 for none.
  int stop_fd = -1;
  // Called once when the attempt is still under way after `slow_after`,
  // with its target and its bound (0 for none).
  std::function<void(std::string_view target, std::chrono::seconds bound)> on_slow;
  std::chrono::milliseconds slow_after{1000};
  // The bound when the connection's settings set none.
  std::chrono::seconds default_timeout = kDefaultConnectTimeout;
};

struct PgConnFinish {
  void operator()(PGconn* conn) const noexcept;
};
// An open libpq connection, finished when it goes.
using PgConnHandle = std::unique_ptr<PGconn, PgConnFinish>;

// An open connection, or why there is none (see the header comment).
PgOutcome<PgConnHandle> connect_attempt(const std::string& dsn, const PgConnectWatch& watch = {});

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_CONNECT_ATTEMPT_H_
