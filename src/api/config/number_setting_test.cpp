#include "api/config/number_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace marnivole {
namespace number_setting_test {

// Each setting x a value given: the value used and the start's notice.
TEST(NumberSetting, ValueUsedAndNotice) {
  constexpr const char* kNone = nullptr;
  struct Case {
    NumberSettingId id;
    const char* given;  // nullptr: unset
    std::uint64_t used;
    const char* notice;  // nullptr: none
  };
  const Case cases[] = {
      {NumberSettingId::kServerMemoryBudgetMib, nullptr, 512, kNone},
      {NumberSettingId::kServerMemoryBudgetMib, "64", 64, kNone},
      {NumberSettingId::kServerMemoryBudgetMib, "+064", 64, kNone},
      {NumberSettingId::kServerMemoryBudgetMib, "abc", 512,
       R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="abc" is not a whole number: using 512 (the default))"},
      {NumberSettingId::kServerMemoryBudgetMib, "0", 512,
       R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="0" is less than 1: using 512 (the default))"},
      {NumberSettingId::kServerMemoryBudgetMib, "1048577", 1048576,
       R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="1048577" is more than 1048576: using 1048576)"},
      {NumberSettingId::kServerMaxConnections, "0", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="0" is less than 1: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="" is not a whole number: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, " 5", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS=" 5" is not a whole number: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "-5", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="-5" is not a whole number: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "1e3", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="1e3" is not a whole number: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "+", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="+" is not a whole number: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "18446744073709551615", 18446744073709551615u, kNone},
      {NumberSettingId::kServerBodyTimeoutSeconds, "86400", 86400, kNone},
      {NumberSettingId::kServerBodyTimeoutSeconds, "86401", 86400,
       R"(MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="86401" is more than 86400: using 86400)"},
      // Too large to read is not clamped: the default, as for any other
      // value that does not read.
      {NumberSettingId::kServerBodyTimeoutSeconds, "18446744073709551616", 30,
       R"(MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="18446744073709551616" is more than 18446744073709551615: )"
       "using 30 (the default)"},
      {NumberSettingId::kServerBodyTimeoutSeconds, "99999999999999999999x", 30,
       R"(MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="99999999999999999999x" is not a whole number: using 30 (the default))"},
      // Not UTF-8: no number either, and said so rather than passed over.
      {NumberSettingId::kRuntimeMaxQueue, "\xFF" "7", 128,
       R"(MARNIVOLE_RUNTIME_MAX_QUEUE="\xff7" is not a whole number: using 128 (the default))"},
      {NumberSettingId::kRuntimeMaxQueue, "7\n", 128,
       R"(MARNIVOLE_RUNTIME_MAX_QUEUE="7\x0a" is not a whole number: using 128 (the default))"},
      {NumberSettingId::kRuntimeMaxQueue, "007", 7, kNone},
      {NumberSettingId::kRuntimeMaxLeaseSeconds, "604801", 604800,
       R"(MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS="604801" is more than 604800: using 604800)"},
  };
  for (const Case& c : cases) {
    const NumberSetting& setting = number_setting_row(c.id);
    const std::string name(setting.name);
    SCOPED_TRACE(name + " " + (c.given ? c.given : "unset"));
    for (const NumberSetting& other : kNumberSettings) ::unsetenv(std::string(other.name).c_str());
    if (c.given != nullptr) ::setenv(name.c_str(), c.given, 1);
    EXPECT_EQ(number_setting(c.id), c.used);
    // The default applies (the caller keeps its own) when unset or unread.
    const bool default_applies = c.given == nullptr || (c.notice != nullptr && c.used == setting.default_value);
    EXPECT_EQ(given_number_setting(c.id), default_applies ? std::nullopt : std::optional(c.used));
    const std::vector<std::string> expected = c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{};
    EXPECT_EQ(number_setting_notices(), expected);
  }
  for (const NumberSetting& setting : kNumberSettings) ::unsetenv(std::string(setting.name).c_str());
  EXPECT_EQ(number_setting_notices(), std::vector<std::string>{});
}

// One line per setting, in table order.
TEST(NumberSetting, EveryMisreadSettingHasItsLine) {
  for (const NumberSetting& setting : kNumberSettings) ::setenv(std::string(setting.name).c_str(), "0", 1);
  const std::vector<std::string> notices = number_setting_notices();
  ASSERT_EQ(notices.size(), kNumberSettings.size());
  for (std::size_t i = 0; i < notices.size(); ++i) {
    EXPECT_TRUE(notices[i].starts_with(std::string(kNumberSettings[i].name) + "=\"0\" is less than 1")) << notices[i];
    ::unsetenv(std::string(kNumberSettings[i].name).c_str());
  }
}

// The port is read by the bind: only its problem is told.
TEST(NumberSetting, PortProblem) {
  struct Case {
    const char* given;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"0", std::nullopt},
      {"65535", std::nullopt},
      {"", R"(MARNIVOLE_SERVER_PORT="" is not a whole number)"},
      {"80x", R"(MARNIVOLE_SERVER_PORT="80x" is not a whole number)"},
      {"65536", R"(MARNIVOLE_SERVER_PORT="65536" is more than 65535)"},
  };
  for (const Case& c : cases) {
    ::setenv("MARNIVOLE_SERVER_PORT", c.given, 1);
    EXPECT_EQ(number_setting_problem(kServerPortSetting), c.problem) << c.given;
  }
  ::unsetenv("MARNIVOLE_SERVER_PORT");
  EXPECT_EQ(number_setting_problem(kServerPortSetting), std::nullopt);
}

}  // namespace number_setting_test
}  // namespace marnivole
