/*
 * Checks the queue bound for a table of setting texts, each passed in directly.
 */
#include "api/application/runtime_max_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace marnivole {
namespace runtime_max_queue_test {

TEST(RuntimeMaxQueue, Values) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t bound;
  };
  // 1000000 is kept and 1000001 is cut to it. 18446744073709551616 is one past the largest
  // `std::uint64_t`, so it shows that overflow clamps instead of wrapping to 0, which would give
  // 128.
  const Case cases[] = {
      {std::nullopt, 128}, {"", 128},        {"0", 128},        {"+0", 128},
      {"7", 7},            {"+7", 128},      {"007", 7},        {" 7", 128},
      {"7 ", 128},         {"-7", 128},      {"+", 128},        {"1_000", 128},
      {"7a", 128},         {"1000000", 1000000},                {"1000001", 1000000},
      {"18446744073709551616", 1000000},     {"++7", 128},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_max_queue_from(c.value), c.bound) << (c.value ? *c.value : "unset");
  }
}

}  // namespace runtime_max_queue_test
}  // namespace marnivole
