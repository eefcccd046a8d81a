/*
 * Checks the lease bound for a table of setting texts, each passed in directly.
 */
#include "api/application/runtime_max_lease.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace marnivole {
namespace runtime_max_lease_test {

TEST(RuntimeMaxLease, Values) {
  struct Case {
    std::optional<std::string_view> value;
    std::int64_t seconds;
  };
  // Signs, spaces and fractions fall back to 3600 rather than being trimmed or rounded, a leading
  // zero stays decimal (090 is 90), and the last text is too long for 64 bits yet still clamps.
  const Case cases[] = {
      {std::nullopt, 3600},  {"", 3600},          {"0", 3600},         {"-60", 3600},
      {"60 ", 3600},         {"1.5", 3600},       {"1", 1},            {"+90", 3600},
      {"090", 90},           {"86400", 86400},    {"604800", 604800},  {"604801", 604800},
      {"18446744073709551615", 604800},           {"99999999999999999999999", 604800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_max_lease_seconds_from(c.value), c.seconds) << (c.value ? *c.value : "unset");
  }
}

}  // namespace runtime_max_lease_test
}  // namespace marnivole
