#include "api/server/server_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include "api/server/listener_bind.h"

namespace marnivole {
namespace server_environment_test {

TEST(ServerEnvironment, RequiredRoles) {
  using Roles = std::vector<std::string>;
  EXPECT_EQ(parse_required_roles(""), Roles{});
  EXPECT_EQ(parse_required_roles(" , ,, \t,"), Roles{});
  EXPECT_EQ(parse_required_roles(" ro , rw "), (Roles{"ro", "rw"}));
  EXPECT_EQ(parse_required_roles("RW,rw,rw"), (Roles{"RW", "rw", "rw"}));
  EXPECT_EQ(parse_required_roles("\xE3\x80\x80" "a b" "\xC2\xA0"), (Roles{"a b"}));
}

// A text setting that is not usable says why, so that a value given is
// never named as one not set.
TEST(ServerEnvironment, Values) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string environment;
    std::expected<std::string, std::string> usable;
  };
  const Case cases[] = {
      {nullptr, "d", std::unexpected("is not set")},
      {"", "", std::unexpected("is set but empty")},
      {" \xE2\x80\xA8 ", " \xE2\x80\xA8 ", std::unexpected("is set to white space only")},
      {"\t", "\t", std::unexpected("is set to white space only")},
      {"\xFF", "d", std::unexpected("is not UTF-8")},
      {" p ", " p ", " p "},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("MARNIVOLE_TEST_VALUE");
    } else {
      ::setenv("MARNIVOLE_TEST_VALUE", c.value, 1);
    }
    const std::string shown = c.value == nullptr ? "(unset)" : c.value;
    EXPECT_EQ(environment("MARNIVOLE_TEST_VALUE", "d"), c.environment) << shown;
    EXPECT_EQ(usable_environment("MARNIVOLE_TEST_VALUE"), c.usable) << shown;
  }
  ::unsetenv("MARNIVOLE_TEST_VALUE");
}

// The connection limits and the memory budget: a whole number sets one
// (within each one's bounds: the body's time limit at most a day, the
// connections at most 1048576, the budget from 32 MiB to 1 TiB, in MiB);
// anything else leaves the option passed in.
TEST(ServerEnvironment, ConnectionLimits) {
  using std::chrono::seconds;
  constexpr std::size_t kMib = std::size_t{1} << 20;
  struct Case {
    const char* value;  // nullptr: unset
    seconds body_timeout;
    std::size_t max_connections;
    std::size_t memory_budget;
  };
  const Case cases[] = {
      {nullptr, seconds(7), 9, 3},
      {"", seconds(7), 9, 3},
      {"0", seconds(7), 9, 3},
      {" 5", seconds(7), 9, 3},
      {"5s", seconds(7), 9, 3},
      {"-5", seconds(7), 9, 3},
      {"+5", seconds(7), 9, 3},
      {"\xFF", seconds(7), 9, 3},
      {"5", seconds(5), 5, 32 * kMib},
      {"040", seconds(40), 40, 40 * kMib},
      {"86401", seconds(86400), 86401, 86401 * kMib},
      {"18446744073709551615", seconds(86400), 1048576, std::size_t{1} << 40},
      {"18446744073709551616", seconds(86400), 1048576, std::size_t{1} << 40},
  };
  const char* const names[] = {"MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS", "MARNIVOLE_SERVER_MAX_CONNECTIONS",
                               "MARNIVOLE_SERVER_MEMORY_BUDGET_MIB"};
  HttpServerOptions defaults;
  defaults.body_timeout = seconds(7);
  defaults.max_connections = 9;
  defaults.memory_budget = 3;
  for (const Case& c : cases) {
    for (const char* name : names) {
      if (c.value == nullptr) {
        ::unsetenv(name);
      } else {
        ::setenv(name, c.value, 1);
      }
    }
    const HttpServerOptions options = with_connection_limits(defaults);
    EXPECT_EQ(options.body_timeout, c.body_timeout) << (c.value ? c.value : "unset");
    EXPECT_EQ(options.max_connections, c.max_connections) << (c.value ? c.value : "unset");
    EXPECT_EQ(options.memory_budget, c.memory_budget) << (c.value ? c.value : "unset");
    EXPECT_EQ(options.head_timeout, defaults.head_timeout);
  }
  for (const char* name : names) ::unsetenv(name);
  // The default, as the README states it.
  EXPECT_EQ(HttpServerOptions{}.memory_budget, 512 * kMib);
}

TEST(BindListener, NumericAddressesAndTheResolver) {
  auto v4 = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(v4.has_value()) << v4.error();
  EXPECT_EQ(v4->address_text(), "127.0.0.1");
  EXPECT_NE(v4->port(), 0);

  auto any = bind_listener("0.0.0.0:0");
  ASSERT_TRUE(any.has_value()) << any.error();
  EXPECT_EQ(any->address_text(), "0.0.0.0");

  auto named = bind_listener("localhost:0");
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_TRUE(named->address_text() == "127.0.0.1" || named->address_text() == "::1");

  // The port of a listener in use: the operating system's text.
  const std::string taken = "127.0.0.1:" + std::to_string(v4->port());
  auto in_use = bind_listener(taken);
  ASSERT_FALSE(in_use.has_value());
  EXPECT_EQ(in_use.error(), "Address already in use (os error 98)");

  EXPECT_EQ(bind_listener("127.0.0.1").error(), "invalid socket address");
  EXPECT_EQ(bind_listener("127.0.0.1:65536").error(), "invalid port value");
  EXPECT_EQ(bind_listener("127.0.0.1:x").error(), "invalid port value");
  EXPECT_EQ(bind_listener("127.0.0.1:").error(), "invalid port value");
  // An empty host is not a wildcard: it goes to the resolver and fails.
  auto empty_host = bind_listener(":0");
  ASSERT_FALSE(empty_host.has_value());
  EXPECT_TRUE(empty_host.error().starts_with("failed to lookup address information: ")) << empty_host.error();
  auto unknown = bind_listener("no-such-host.invalid:0");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("failed to lookup address information: ")) << unknown.error();
}

}  // namespace server_environment_test
}  // namespace marnivole
