/*
 * Checks how numeric settings and the listening port are read from the process environment. The
 * two table-driven tests put one text at a time in a variable, read it back through the functions
 * under test and compare the number together with the start's notice or the error text. The test
 * between them sets all the settings wrong at once to check the order of the notices. They share
 * the environment of the whole process, so they must run one after another, and they unset their
 * variables before a normal end.
 */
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
  // Marks the rows that expect no notice line, so that a bare `nullptr` in the second column can
  // only mean that the variable is unset.
  constexpr const char* kNone = nullptr;
  // One row: the text put in the environment, the number that must come out and the exact notice.
  // The notice also tells the loop below whether the default was taken: a line ending in " (the
  // default)" says so, a line ending in a bound such as "using 32" does not.
  struct Case {
    NumberSettingId id;
    const char* given;  // nullptr: unset
    // The number in effect after any replacement, so it is filled in even where the given text is
    // no number.
    std::uint64_t used;
    const char* notice;  // nullptr: none
  };
  // A value is replaced in one of two ways. Text that is empty, zero or not all digits gives the
  // default, while a number out of range moves to the nearest bound: for the memory budget "0"
  // gives 512, but "1" gives 32 and "1048577" gives 1048576. Leading zeros do not count, so "064"
  // is 64 and "000" is refused as 0.
  const Case cases[] = {
      {NumberSettingId::kServerMemoryBudgetMib, nullptr, 512, kNone},
      {NumberSettingId::kServerMemoryBudgetMib, "64", 64, kNone},
      {NumberSettingId::kServerMemoryBudgetMib, "064", 64, kNone},
      {NumberSettingId::kServerMemoryBudgetMib, "32", 32, kNone},
      {NumberSettingId::kServerMemoryBudgetMib, "abc", 512,
       R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="abc" is not a whole number: using 512 (the default))"},
      {NumberSettingId::kServerMemoryBudgetMib, "0", 512,
       R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="0" is 0: using 512 (the default))"},
      {NumberSettingId::kServerMemoryBudgetMib, "000", 512,
       R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="000" is 0: using 512 (the default))"},
      // Below the least budget in which a tiny read is small: the least.
      {NumberSettingId::kServerMemoryBudgetMib, "1", 32,
       R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="1" is less than 32: using 32)"},
      {NumberSettingId::kServerMemoryBudgetMib, "31", 32,
       R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="31" is less than 32: using 32)"},
      {NumberSettingId::kServerMemoryBudgetMib, "1048577", 1048576,
       R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="1048577" is more than 1048576: using 1048576)"},
      {NumberSettingId::kServerAnswerFilesMib, nullptr, 4096, kNone},
      {NumberSettingId::kServerAnswerFilesMib, "1", 1, kNone},
      {NumberSettingId::kServerAnswerFilesMib, "16777217", 16777216,
       R"(MARNIVOLE_SERVER_ANSWER_FILES_MIB="16777217" is more than 16777216: using 16777216)"},
      {NumberSettingId::kServerMaxConnections, "0", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="0" is 0: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="" is empty: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, " 5", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS=" 5" is not a whole number: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "-5", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="-5" is not a whole number: using 256 (the default))"},
      // A sign is no digit, "+" as much as "-".
      {NumberSettingId::kServerMaxConnections, "+5", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="+5" is not a whole number: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "1e3", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="1e3" is not a whole number: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "1.0", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="1.0" is not a whole number: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "+", 256,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="+" is not a whole number: using 256 (the default))"},
      {NumberSettingId::kServerMaxConnections, "1048576", 1048576, kNone},
      {NumberSettingId::kServerMaxConnections, "1048577", 1048576,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="1048577" is more than 1048576: using 1048576)"},
      {NumberSettingId::kServerMaxConnections, "18446744073709551615", 1048576,
       R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="18446744073709551615" is more than 1048576: using 1048576)"},
      {NumberSettingId::kServerBodyTimeoutSeconds, "86400", 86400, kNone},
      {NumberSettingId::kServerBodyTimeoutSeconds, "0030", 30, kNone},
      {NumberSettingId::kServerBodyTimeoutSeconds, "86401", 86400,
       R"(MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="86401" is more than 86400: using 86400)"},
      // Past what 64 bits hold, however many digits: still the greatest.
      {NumberSettingId::kServerBodyTimeoutSeconds, "18446744073709551616", 86400,
       R"(MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="18446744073709551616" is more than 86400: using 86400)"},
      {NumberSettingId::kServerBodyTimeoutSeconds, "99999999999999999999999", 86400,
       R"(MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="99999999999999999999999" is more than 86400: using 86400)"},
      {NumberSettingId::kServerBodyTimeoutSeconds, "99999999999999999999x", 30,
       R"(MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="99999999999999999999x" is not a whole number: using 30 (the default))"},
      // Not UTF-8: no number either, and said so rather than passed over.
      {NumberSettingId::kRuntimeMaxQueue, "\xFF" "7", 128,
       R"(MARNIVOLE_RUNTIME_MAX_QUEUE="\xff7" is not a whole number: using 128 (the default))"},
      {NumberSettingId::kRuntimeMaxQueue, "7\n", 128,
       R"(MARNIVOLE_RUNTIME_MAX_QUEUE="7\x0a" is not a whole number: using 128 (the default))"},
      {NumberSettingId::kRuntimeMaxQueue, "\xEF\xBC\x97", 128,  // a fullwidth 7
       R"(MARNIVOLE_RUNTIME_MAX_QUEUE="\xef\xbc\x97" is not a whole number: using 128 (the default))"},
      {NumberSettingId::kRuntimeMaxQueue, "007", 7, kNone},
      {NumberSettingId::kRuntimeMaxQueue, "1000000", 1000000, kNone},
      {NumberSettingId::kRuntimeMaxQueue, "1000001", 1000000,
       R"(MARNIVOLE_RUNTIME_MAX_QUEUE="1000001" is more than 1000000: using 1000000)"},
      {NumberSettingId::kRuntimeMaxLeaseSeconds, "1", 1, kNone},
      {NumberSettingId::kRuntimeMaxLeaseSeconds, "604801", 604800,
       R"(MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS="604801" is more than 604800: using 604800)"},
      {NumberSettingId::kRuntimeMaxLeaseSeconds, "-60", 3600,
       R"(MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS="-60" is not a whole number: using 3600 (the default))"},
  };
  for (const Case& c : cases) {
    const NumberSetting& setting = number_setting_row(c.id);
    const std::string name(setting.name);
    // Puts the variable and its text in the failure messages of this pass, since all rows fail at
    // the same source lines.
    SCOPED_TRACE(name + " " + (c.given ? c.given : "unset"));
    // All the settings are cleared, not just this row's, because number_setting_notices reports on
    // the whole table: a bad value left by an earlier row, or by the shell that started the test,
    // would add a line.
    for (const NumberSetting& other : kNumberSettings) ::unsetenv(std::string(other.name).c_str());
    // The 1 makes setenv overwrite. An unset row skips the call, as an empty text is a case of its
    // own with its own notice.
    if (c.given != nullptr) ::setenv(name.c_str(), c.given, 1);
    EXPECT_EQ(number_setting(c.id), c.used);
    // The same text handed over directly must give the same number as the one read from the
    // environment. Null is sorted out first, because a string_view cannot be built from a null
    // pointer.
    EXPECT_EQ(number_setting_from(c.id, c.given ? std::optional<std::string_view>(c.given) : std::nullopt), c.used);
    // The default applies (the caller keeps its own) when unset or unread.
    const bool default_applies =
        c.given == nullptr || (c.notice != nullptr && std::string_view(c.notice).ends_with(" (the default)"));
    // A value moved to a bound still counts as given: "31" must answer 32 here, while "abc" must
    // answer an empty optional although number_setting gives 512.
    EXPECT_EQ(given_number_setting(c.id), default_applies ? std::nullopt : std::optional(c.used));
    // At most one variable is set, so the list has one line or none. Comparing the whole vector
    // also catches a line about some other setting.
    const std::vector<std::string> expected = c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{};
    EXPECT_EQ(number_setting_notices(), expected);
  }
  // Clears the last row's value, so the check that follows sees a table with nothing set and
  // expects no notices.
  for (const NumberSetting& setting : kNumberSettings) ::unsetenv(std::string(setting.name).c_str());
  EXPECT_EQ(number_setting_notices(), std::vector<std::string>{});
}

// One line per setting, in table order.
TEST(NumberSetting, EveryMisreadSettingHasItsLine) {
  // A sign is no digit, so "+1" is refused whatever the setting's range, and each row of the table
  // owes one notice.
  for (const NumberSetting& setting : kNumberSettings) ::setenv(std::string(setting.name).c_str(), "+1", 1);
  const std::vector<std::string> notices = number_setting_notices();
  // Fatal, because the loop indexes kNumberSettings by positions in notices and a longer list
  // would run past the table's end.
  ASSERT_EQ(notices.size(), kNumberSettings.size());
  for (std::size_t i = 0; i < notices.size(); ++i) {
    // Only the start of the line is compared, as the rest names the default, which differs between
    // settings.
    EXPECT_TRUE(notices[i].starts_with(std::string(kNumberSettings[i].name) + "=\"+1\" is not a whole number"))
        << notices[i];
    ::unsetenv(std::string(kNumberSettings[i].name).c_str());
  }
}

// The port's digits are read by the same rule, but a value that is no port
// is not replaced: the start fails naming it.
TEST(NumberSetting, ListeningPort) {
  struct Case {
    const char* given;  // nullptr: unset
    // Holds either the port or the whole error text. The type ends at 65535, the same bound that
    // the errors name.
    std::expected<std::uint16_t, std::string> port;
  };
  // Unlike in the settings table, zero is accepted and nothing is moved to a bound: 65536 is an
  // error. Leading zeros do not count however many there are, so the long row ending in 80 is port
  // 80.
  const Case cases[] = {
      {nullptr, 8000},
      {"0", 0},
      {"65535", 65535},
      {"018102", 18102},
      {"0000000000000000000000080", 80},
      {"", std::unexpected(R"(MARNIVOLE_SERVER_PORT="" is empty)")},
      {"80x", std::unexpected(R"(MARNIVOLE_SERVER_PORT="80x" is not a whole number)")},
      {"+80", std::unexpected(R"(MARNIVOLE_SERVER_PORT="+80" is not a whole number)")},
      {" 80", std::unexpected(R"(MARNIVOLE_SERVER_PORT=" 80" is not a whole number)")},
      {"\xFF", std::unexpected(R"(MARNIVOLE_SERVER_PORT="\xff" is not a whole number)")},
      {"65536", std::unexpected(R"(MARNIVOLE_SERVER_PORT="65536" is more than 65535)")},
      {"99999999999999999999999",
       std::unexpected(R"(MARNIVOLE_SERVER_PORT="99999999999999999999999" is more than 65535)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "unset");
    // An unset row has to remove the variable, both to clear the row before it and because an
    // empty text is an error and not the default 8000.
    if (c.given != nullptr) {
      ::setenv("MARNIVOLE_SERVER_PORT", c.given, 1);
    } else {
      ::unsetenv("MARNIVOLE_SERVER_PORT");
    }
    // Compares value with value and error text with error text; a port never equals an error.
    EXPECT_EQ(listening_port(), c.port);
  }
  ::unsetenv("MARNIVOLE_SERVER_PORT");
}

}  // namespace number_setting_test
}  // namespace marnivole
