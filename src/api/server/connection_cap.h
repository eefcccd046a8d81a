// The connection cap that fits the process's descriptor limit.
//
// Each open connection is a descriptor, and so is every file, socket and
// pipe the server holds besides. Once the process holds as many as its soft
// RLIMIT_NOFILE allows, accept() fails (EMFILE) for every client, from
// whatever address, while the open connections stay below the cap
// (HttpServerOptions::max_connections); and since places are made for new
// clients only at the cap (connection_registry.h), none is ever made. So the
// start fits the cap under the limit:
//
//   raise_descriptor_limit()   raises the soft limit to the hard limit, as a
//                              process may without privilege; answers the
//                              soft limit then in force (its old one when
//                              the raise is refused; nullopt when it cannot
//                              be read; the maximum for no limit)
//   open_descriptors()         how many descriptors the process holds now
//                              (the entries of /proc/self/fd); nullopt when
//                              that cannot be read
//   descriptor_reserve(needs)  what the server may hold open besides its
//                              connections (below)
//   fit_connection_cap(asked, limit, reserve)
//                              the cap used: `asked` while asked + reserve
//                              is within the limit, else limit - reserve, at
//                              least 1
//   fit_connection_cap_to_process(options)
//                              the three steps above for the start: raises
//                              the limit, counts what is open, and fits
//                              options.max_connections with the reserve of
//                              the options' threads; a limit that cannot be
//                              read leaves the cap as asked
//   connection_cap_notice(fit) the start's line for a cap lowered, in the
//                              form of the settings not taken as given
//                              (start_announcement.h), on one line:
//     MARNIVOLE_SERVER_MAX_CONNECTIONS of 5000 does not fit the descriptor limit of 1024
//     (RLIMIT_NOFILE, with 312 kept for the server's other descriptors): using 712
//
// THE RESERVE: what the server may hold open besides its connections, at
// most. What the start can count it counts: what the process holds when it
// looks (the host's files, the standard streams, the stop signal's pipe:
// kUncountedOpenDescriptors when /proc cannot be read). The rest is bounded:
//   kServerOwnDescriptors    32: the listener (1); the event loop's epoll,
//                            its wake-up eventfd and its timerfd, for the
//                            I/O context and for each of the three thread
//                            pools should one get a loop of its own (12);
//                            the signal watcher's pipe (2); the SQLite
//                            store's own connection (database and WAL: 2),
//                            its idle connections (4 x 2) and its shared
//                            memory file (1); the answer files (1,
//                            opened once the start will serve); 5 to
//                            spare
//   kDescriptorsPerThread    4 for each server thread (I/O, blocking, both
//                            reader pools: server_threads), each doing one
//                            store call or one outbound request at a time:
//                            a fresh SQLite connection (database, WAL and a
//                            temporary file of a large sort: 3), or an OIDC
//                            request (its socket and its resolver's socket
//                            pair: 3; the auth store it opens afterwards is
//                            one of the others); 1 to spare
//   3 x the PostgreSQL pool  the store's pool (2 per online CPU:
//                            store-postgres/core/pool.h), and the idle
//                            connections the process-wide cache keeps for
//                            its DSN and for AUTH_DB_URL's, each at most a
//                            pool's size
//   kMostGivingWay           connections closing to make room, whose places
//                            count as free meanwhile (connection_registry.h)
//   kWaitingRoomCapacity     clients accepted while no place could be made,
//                            waiting for one (waiting_room.h)
//   kMostTurnedAway          connections turned away from the waiting room,
//                            closing (connection_registry.h)
//
// Thread-safety: the pure functions are pure; raise_descriptor_limit
// changes the process's limit (call it on the starting thread only).
#ifndef MARNIVOLE_API_SERVER_CONNECTION_CAP_H_
#define MARNIVOLE_API_SERVER_CONNECTION_CAP_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "api/server/http_server.h"

namespace marnivole {

inline constexpr std::size_t kUncountedOpenDescriptors = 64;
inline constexpr std::size_t kServerOwnDescriptors = 32;
inline constexpr std::size_t kDescriptorsPerThread = 4;

struct DescriptorNeeds {
  std::size_t open_at_start = 0;
  std::size_t server_threads = 0;
  std::size_t postgres_pool = 0;
};

struct ConnectionCapFit {
  std::size_t asked = 0;
  std::size_t used = 0;
  std::uint64_t descriptor_limit = 0;
  std::size_t reserve = 0;

  bool lowered() const noexcept { return used < asked; }
};

std::optional<std::uint64_t> raise_descriptor_limit();
std::optional<std::size_t> open_descriptors();

// The threads serve_http runs with `options` on `cpus` online CPUs (0s
// resolved as http_server.h says).
std::size_t server_threads(const HttpServerOptions& options, std::size_t cpus);
std::size_t descriptor_reserve(const DescriptorNeeds& needs);
ConnectionCapFit fit_connection_cap(std::size_t asked, std::uint64_t descriptor_limit, std::size_t reserve);
ConnectionCapFit fit_connection_cap_to_process(const HttpServerOptions& options);
std::string connection_cap_notice(const ConnectionCapFit& fit);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_CONNECTION_CAP_H_
