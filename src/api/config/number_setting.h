// The whole-number settings of the server: one table, one reading rule, and
// the notices the start writes for values it does not take as given.
//
// Every such setting is a row of `kNumberSettings` and is read only through
// `number_setting` or `given_number_setting` by its `NumberSettingId`, so
// that the start's report (`number_setting_notices`) covers each one; a new
// setting is a new id and row here.
//
//   setting                                 default  greatest
//   MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS   30       86400
//   MARNIVOLE_SERVER_MAX_CONNECTIONS        256      -
//   MARNIVOLE_SERVER_MEMORY_BUDGET_MIB      512      1048576
//   MARNIVOLE_RUNTIME_MAX_QUEUE             128      -
//   MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS     3600     604800
//
// Reading rule (`read_number`), of the variable's bytes (UTF-8 or not):
//   unset                          the default, without a notice
//   not a whole number: anything but an optional "+" and ASCII digits
//   (the empty text, spaces, a sign "-", letters, a fraction, not UTF-8)
//                                  the default: `is not a whole number`
//   digits past 18446744073709551615
//                                  the default: `is more than 18446744073709551615`
//   below the least value          the default: `is less than 1`
//   above the greatest value       the greatest: `is more than 86400`
//   otherwise                      the value
// The notice names the setting and the value as given (given_setting.h:
// bounded, escaped; these values hold no secret) and the value used:
//
//   MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="abc" is not a whole number: using 512 (the default)
//   MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="86401" is more than 86400: using 86400
//
// The listening port is not a row: it is a text the bind reads, and a value
// that is not a port number (`kServerPortSetting`, 0 to 65535) fails the
// start; the start's failure line adds `read_number`'s problem of it.
//
// Thread-safety: the table is constant; the readers read the environment
// (see environment_variable.h).
#ifndef MARNIVOLE_API_CONFIG_NUMBER_SETTING_H_
#define MARNIVOLE_API_CONFIG_NUMBER_SETTING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnivole {

struct NumberSetting {
  std::string_view name;
  std::uint64_t default_value;
  std::uint64_t least = 1;
  std::uint64_t greatest = std::numeric_limits<std::uint64_t>::max();
};

enum class NumberSettingId : std::size_t {
  kServerBodyTimeoutSeconds,
  kServerMaxConnections,
  kServerMemoryBudgetMib,
  kRuntimeMaxQueue,
  kRuntimeMaxLeaseSeconds,
};

inline constexpr std::array<NumberSetting, 5> kNumberSettings = {{
    {"MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS", 30, 1, 86400},
    {"MARNIVOLE_SERVER_MAX_CONNECTIONS", 256},
    {"MARNIVOLE_SERVER_MEMORY_BUDGET_MIB", 512, 1, std::uint64_t{1} << 20},
    {"MARNIVOLE_RUNTIME_MAX_QUEUE", 128},
    {"MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS", 3600, 1, 7 * 86400},
}};

constexpr const NumberSetting& number_setting_row(NumberSettingId id) {
  return kNumberSettings[static_cast<std::size_t>(id)];
}

inline constexpr NumberSetting kServerPortSetting{"MARNIVOLE_SERVER_PORT", 8000, 0, 65535};

struct NumberReading {
  std::optional<std::uint64_t> value;  // nullopt: the default applies
  // `NAME="given" is not a whole number` when the value given is not used
  // as given.
  std::optional<std::string> problem;
};

// The rule above for `given` (nullopt: unset).
NumberReading read_number(const NumberSetting& setting, std::optional<std::string_view> given);

// The value the environment gives, nullopt when the default applies.
std::optional<std::uint64_t> given_number_setting(NumberSettingId id);
// The value used when the variable holds `given` (nullopt: unset): the
// value read, else the default.
std::uint64_t number_setting_from(NumberSettingId id, std::optional<std::string_view> given);
// The value used: number_setting_from of the environment's value.
std::uint64_t number_setting(NumberSettingId id);

// `read_number`'s problem of the variable's value, if any.
std::optional<std::string> number_setting_problem(const NumberSetting& setting);

// One line per row whose value is not taken as given, in table order.
std::vector<std::string> number_setting_notices();

}  // namespace marnivole

#endif  // MARNIVOLE_API_CONFIG_NUMBER_SETTING_H_
