// The connection cap fitted under the descriptor limit: which cap is used
// for which limit, what the reserve counts, and the start's line for a cap
// lowered.
#include "api/server/connection_cap.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace marnivole {
namespace connection_cap_test {

constexpr std::uint64_t kNoDescriptorLimit = std::numeric_limits<std::uint64_t>::max();

// The limit in force (after the raise) and the cap asked, against a reserve
// of 312 (a server of 8 online CPUs and 8 descriptors open at the start):
// the cap used, and whether the start names it (a cap lowered).
TEST(ConnectionCap, FitsUnderTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t asked;
    std::size_t used;
  };
  const Case cases[] = {
      // The usual soft limit of a shell or a service: the default cap fits,
      // a large one is lowered to what is left.
      {1024, 256, 256},
      {1024, 712, 712},
      {1024, 713, 712},
      {1024, 5000, 712},
      {1024, 1048576, 712},
      // Raised to a hard limit of 4096, or of the kernel's ceiling.
      {4096, 5000, 3784},
      {1048576, 5000, 5000},
      {1048576, 1048576, 1048264},
      // No limit at all.
      {kNoDescriptorLimit, 1048576, 1048576},
      // A limit that leaves nothing beside the reserve: one connection.
      {313, 256, 1},
      {312, 256, 1},
      {64, 256, 1},
      {0, 1, 1},
  };
  const std::size_t reserve = descriptor_reserve({.open_at_start = 8, .server_threads = 32, .postgres_pool = 16});
  ASSERT_EQ(reserve, 312u);
  for (const Case& c : cases) {
    const ConnectionCapFit fit = fit_connection_cap(c.asked, c.limit, reserve);
    EXPECT_EQ(fit.used, c.used) << c.limit << " " << c.asked;
    EXPECT_EQ(fit.lowered(), c.used < c.asked) << c.limit << " " << c.asked;
    EXPECT_EQ(fit.asked, c.asked);
    EXPECT_EQ(fit.descriptor_limit, c.limit);
    EXPECT_EQ(fit.reserve, reserve);
  }
}

// The server's threads by the options and the online CPUs, 0s resolved as
// serve_http resolves them (http_server.h).
TEST(ConnectionCap, CountsTheServersThreads) {
  HttpServerOptions defaults;
  EXPECT_EQ(server_threads(defaults, 1), 1u + 4 + 2 * 2);
  EXPECT_EQ(server_threads(defaults, 8), 8u + 16 + 2 * 4);
  EXPECT_EQ(server_threads(defaults, 64), 64u + 128 + 2 * 32);
  HttpServerOptions given;
  given.io_threads = 2;
  given.blocking_threads = 3;
  given.reader_threads = 1;
  EXPECT_EQ(server_threads(given, 64), 2u + 3 + 2 * 1);
}

TEST(ConnectionCap, NoticeNamesTheCapAskedTheCapUsedAndTheLimit) {
  EXPECT_EQ(connection_cap_notice(fit_connection_cap(5000, 1024, 232)),
            "MARNIVOLE_SERVER_MAX_CONNECTIONS of 5000 does not fit the descriptor limit of 1024 (RLIMIT_NOFILE, "
            "with 232 kept for the server's other descriptors): using 792");
  EXPECT_EQ(connection_cap_notice(fit_connection_cap(256, 200, 232)),
            "MARNIVOLE_SERVER_MAX_CONNECTIONS of 256 does not fit the descriptor limit of 200 (RLIMIT_NOFILE, "
            "with 232 kept for the server's other descriptors): using 1");
}

// The start's own steps on this process: the soft limit ends at the hard
// one, what is open is counted (each descriptor opened more counts), and
// the start fits its cap under the raised limit with what it counted.
TEST(ConnectionCap, RaisesTheSoftLimitAndCountsWhatIsOpen) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::optional<std::uint64_t> raised = raise_descriptor_limit();
  ASSERT_TRUE(raised.has_value());
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, after.rlim_cur == RLIM_INFINITY ? kNoDescriptorLimit : after.rlim_cur);

  const std::optional<std::size_t> open = open_descriptors();
  ASSERT_TRUE(open.has_value());
  EXPECT_GE(*open, 3u);  // the standard streams at least
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_EQ(open_descriptors(), *open + 2);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(open_descriptors(), open);

  HttpServerOptions options;
  options.max_connections = 300;
  const ConnectionCapFit fit = fit_connection_cap_to_process(options);
  EXPECT_EQ(fit.descriptor_limit, *raised);
  EXPECT_GT(fit.reserve, *open + kServerOwnDescriptors);
  EXPECT_EQ(fit.used, fit_connection_cap(300, *raised, fit.reserve).used);
}

}  // namespace connection_cap_test
}  // namespace marnivole
