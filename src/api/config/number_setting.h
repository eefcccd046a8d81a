// The whole-number settings of the server: one table, one reading rule, and
// the notices the start writes for values it does not take as given.
//
// Every such setting is a row of `kNumberSettings` and is read only through
// `number_setting` or `given_number_setting` by its `NumberSettingId`, so
// that the start's report (`number_setting_notices`) covers each one; a new
// setting is a new id and row here.
//
//   setting                                 default  least  greatest
//   MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS   30       1      86400 (a day)
//   MARNIVOLE_SERVER_MAX_CONNECTIONS        256      1      1048576
//   MARNIVOLE_SERVER_MEMORY_BUDGET_MIB      512      32     1048576 (1 TiB)
//   MARNIVOLE_SERVER_ANSWER_FILES_MIB       4096     1      16777216 (16 TiB)
//   MARNIVOLE_RUNTIME_MAX_QUEUE             128      1      1000000
//   MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS     3600     1      604800 (a week)
//
// Why these bounds:
//   connections  each is a descriptor, and Linux lets a process hold at
//                most 1048576 of them (the default of fs.nr_open): a cap
//                above it could never be reached. The start lowers the cap
//                further to what the process's own descriptor limit leaves
//                (api/server/connection_cap.h).
//   memory       a run-history read holds at least 256 KiB of the budget
//                (kReadShareBase, api/runs/run_event_batches.h), and a read
//                is small, let in through the small reads' reserve whatever
//                large reads hold, only when its share is at most 1/64 of
//                the budget (api/budget/memory_budget.h): from 32 MiB a tiny
//                run's read is small, below it every read would be large and
//                wait behind a large stream its client does not take.
//   answer files the most that answers waiting for their clients may hold
//                on disk (api/budget/answer_files.h): any size works; 16 TiB
//                is the most one file may hold on common file systems.
//   queue        each submission counts the open step messages up to the
//                bound under the admission lock (runtime_queue_count): the
//                bound is also the most index entries one admission walks.
//   lease        api/application/runtime_max_lease.h.
//
// Reading rule (`read_number`), of the variable's bytes (UTF-8 or not):
//   unset                          the default, without a notice
//   the empty text                 the default: `is empty`
//   not a whole number: anything else but plain ASCII digits (a sign "+"
//   or "-", spaces, letters, a fraction, not UTF-8)
//                                  the default: `is not a whole number`
//   0                              the default: `is 0`
//   below the least value          the least: `is less than 32`
//   above the greatest value, however many digits
//                                  the greatest: `is more than 86400`
//   otherwise (leading zeros read as the number: "0030" is 30)
//                                  the value
// The notice names the setting and the value as given (given_setting.h:
// bounded, escaped; these values hold no secret) and the value used:
//
//   MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="abc" is not a whole number: using 512 (the default)
//   MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="86401" is more than 86400: using 86400
//
// The listening port, MARNIVOLE_SERVER_PORT, is not a row: its digits are
// read by the same rule (`listening_port`), but a value that is no port
// number from 0 to 65535 fails the start instead of being replaced, and the
// start's failure line names it with its problem.
//
// Thread-safety: the table is constant; the readers read the environment
// (see environment_variable.h).
#ifndef MARNIVOLE_API_CONFIG_NUMBER_SETTING_H_
#define MARNIVOLE_API_CONFIG_NUMBER_SETTING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnivole {

struct NumberSetting {
  std::string_view name;
  std::uint64_t default_value;
  std::uint64_t least;
  std::uint64_t greatest;
};

enum class NumberSettingId : std::size_t {
  kServerBodyTimeoutSeconds,
  kServerMaxConnections,
  kServerMemoryBudgetMib,
  kServerAnswerFilesMib,
  kRuntimeMaxQueue,
  kRuntimeMaxLeaseSeconds,
};

inline constexpr std::array<NumberSetting, 6> kNumberSettings = {{
    {"MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS", 30, 1, 86400},
    {"MARNIVOLE_SERVER_MAX_CONNECTIONS", 256, 1, std::uint64_t{1} << 20},
    {"MARNIVOLE_SERVER_MEMORY_BUDGET_MIB", 512, 32, std::uint64_t{1} << 20},
    {"MARNIVOLE_SERVER_ANSWER_FILES_MIB", 4096, 1, std::uint64_t{1} << 24},
    {"MARNIVOLE_RUNTIME_MAX_QUEUE", 128, 1, 1000000},
    {"MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS", 3600, 1, 7 * 86400},
}};

constexpr const NumberSetting& number_setting_row(NumberSettingId id) {
  return kNumberSettings[static_cast<std::size_t>(id)];
}

inline constexpr NumberSetting kServerPortSetting{"MARNIVOLE_SERVER_PORT", 8000, 0, 65535};

// The number `text` spells in plain ASCII digits (at least one; leading
// zeros allowed), saturating at 2^64 - 1; nullopt for any other text.
std::optional<std::uint64_t> whole_number(std::string_view text);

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

// One line per row whose value is not taken as given, in table order.
std::vector<std::string> number_setting_notices();

// The port `given` names (nullopt: unset, 8000): a whole number up to
// 65535, 0 letting the system choose one; else the problem,
// `MARNIVOLE_SERVER_PORT="80x" is not a whole number`, `... is more than
// 65535` or `MARNIVOLE_SERVER_PORT="" is empty`.
std::expected<std::uint16_t, std::string> listening_port(std::optional<std::string_view> given);
// listening_port of the environment's value.
std::expected<std::uint16_t, std::string> listening_port();

}  // namespace marnivole

#endif  // MARNIVOLE_API_CONFIG_NUMBER_SETTING_H_
