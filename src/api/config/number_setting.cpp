#include "api/config/number_setting.h"

#include <cstdlib>
#include <limits>

#include "api/config/given_setting.h"

namespace marnivole {

namespace {

// Every row is read by the rule of the header: 0 is no value of any row,
// its default lies within its bounds, and its greatest can be told from a
// number too long to read (which saturates).
constexpr bool rows_are_bounded() {
  for (const NumberSetting& setting : kNumberSettings) {
    if (setting.least == 0 || setting.least > setting.default_value || setting.default_value > setting.greatest ||
        setting.greatest == std::numeric_limits<std::uint64_t>::max()) {
      return false;
    }
  }
  return true;
}
static_assert(rows_are_bounded());

// The variable's bytes, UTF-8 or not: a value that is not UTF-8 is no
// number either, and is reported as such rather than passed over.
std::optional<std::string_view> variable_bytes(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::string problem(const NumberSetting& setting, std::string_view given, std::string_view what) {
  return given_setting(setting.name, given) + " " + std::string(what);
}

// The empty text is named as such: it is no number, but it was given.
std::string not_a_number(const NumberSetting& setting, std::string_view given) {
  return given.empty() ? given_empty_setting(setting.name) : problem(setting, given, "is not a whole number");
}

}  // namespace

std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    number = number > (kMax - digit) / 10 ? kMax : number * 10 + digit;
  }
  return number;
}

NumberReading read_number(const NumberSetting& setting, std::optional<std::string_view> given) {
  if (!given) return {};
  const std::optional<std::uint64_t> number = whole_number(*given);
  if (!number) return {std::nullopt, not_a_number(setting, *given)};
  if (*number == 0) return {std::nullopt, problem(setting, *given, "is 0")};
  if (*number < setting.least) {
    return {setting.least, problem(setting, *given, "is less than " + std::to_string(setting.least))};
  }
  if (*number > setting.greatest) {
    return {setting.greatest, problem(setting, *given, "is more than " + std::to_string(setting.greatest))};
  }
  return {*number, std::nullopt};
}

std::optional<std::uint64_t> given_number_setting(NumberSettingId id) {
  const NumberSetting& setting = number_setting_row(id);
  return read_number(setting, variable_bytes(setting.name)).value;
}

std::uint64_t number_setting_from(NumberSettingId id, std::optional<std::string_view> given) {
  const NumberSetting& setting = number_setting_row(id);
  return read_number(setting, given).value.value_or(setting.default_value);
}

std::uint64_t number_setting(NumberSettingId id) {
  return number_setting_from(id, variable_bytes(number_setting_row(id).name));
}

std::vector<std::string> number_setting_notices() {
  std::vector<std::string> notices;
  for (const NumberSetting& setting : kNumberSettings) {
    NumberReading reading = read_number(setting, variable_bytes(setting.name));
    if (!reading.problem) continue;
    std::string line = std::move(*reading.problem);
    line += ": using " + std::to_string(reading.value.value_or(setting.default_value));
    if (!reading.value) line += " (the default)";
    notices.push_back(std::move(line));
  }
  return notices;
}

std::expected<std::uint16_t, std::string> listening_port(std::optional<std::string_view> given) {
  const NumberSetting& setting = kServerPortSetting;
  if (!given) return static_cast<std::uint16_t>(setting.default_value);
  const std::optional<std::uint64_t> number = whole_number(*given);
  if (!number) return std::unexpected(not_a_number(setting, *given));
  if (*number > setting.greatest) {
    return std::unexpected(problem(setting, *given, "is more than " + std::to_string(setting.greatest)));
  }
  return static_cast<std::uint16_t>(*number);
}

std::expected<std::uint16_t, std::string> listening_port() {
  return listening_port(variable_bytes(kServerPortSetting.name));
}

}  // namespace marnivole
