// connect_attempt: opens one libpq connection with a bound in time, and ends
// the attempt sooner when a watched descriptor turns readable (the server's
// start watches its stop signal so).
//
// A DSN means what it means to libpq's blocking connect (PQconnectdb, psql).
// Its hosts are tried in their order (in libpq's own where it shuffles them:
// load_balance_hosts, libpq 16 and later), each address of a host name in the
// resolver's order. A host that libpq leaves for the next one (it refuses,
// cannot be resolved, is the wrong kind of server for target_session_attrs)
// or that stays silent for the bound is left for the next one; a failure
// that ends libpq's connect (a refused password, a missing database) ends the
// attempt. target_session_attrs=prefer-standby looks for a standby on a
// first pass over the hosts and takes any server on a second.
//
// The bound is the connection's connect_timeout as libpq reads it (the DSN,
// else PGCONNECT_TIMEOUT): whole seconds, 1 taken as 2, 0 or less for none,
// anything else but an integer refused with libpq's own text. A connection
// that sets none gets PgConnectWatch::default_timeout (10 s unless the
// caller says otherwise). It bounds each host, and each address of a host
// name, anew, as libpq's blocking connect does.
//
// The connect is libpq's non-blocking one (PQconnectStart, PQconnectPoll),
// waited on with poll() beside the stop descriptor; the host name lookup
// inside it is the resolver's, bounded by the resolver's own time-outs.
// libpq moves between the hosts itself, except past a silent one: its
// non-blocking calls have no way to ask for that. There the attempt finishes
// libpq's connection and starts one over the hosts still to try (the silent
// host name's other addresses first, each named by its hostaddr), every other
// option as libpq took the first (PQconninfo: the DSN, the environment, the
// service file). A prefer-standby attempt that passes a silent host goes on
// with target_session_attrs=standby over the rest of the first pass, then
// with any over every host. Where it differs from libpq: when a failure that
// ends a connect comes from the last host of that rest, the attempt does not
// tell it from one that moves on, and makes the second pass.
//
// Failures (PgFailure::connection, one line, the DSN's secrets masked):
//   libpq's text                    the attempt failed (refused, auth, ...)
//   "connecting to {target} timed out after {n} s ({whose bound})"
//   "connecting to {target} was stopped"
// where {target} is "host:port" ("[::1]:5432" for an IPv6 address), or the
// path of the Unix socket ("/run/postgresql/.s.PGSQL.5432"): never a
// password, nor any other part of the DSN. A failed attempt names each host
// it tried, in that order, with its reason (libpq's text, or the time-out
// line for a silent one), joined by "; "; with one host, that host's reason
// alone. A stopped attempt says only where it was stopped.
//
// `on_slow` is called once for each host (each address of a host name) that
// is still being tried after `slow_after`, with its target.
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
  // Called once for each host still being tried after `slow_after`, with
  // its target and its bound (0 for none).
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
