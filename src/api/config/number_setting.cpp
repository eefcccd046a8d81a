#include "api/config/number_setting.h"

#include <cstdlib>

#include "api/config/given_setting.h"

namespace marnivole {

namespace {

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

}  // namespace

NumberReading read_number(const NumberSetting& setting, std::optional<std::string_view> given) {
  if (!given) return {};
  std::string_view digits = *given;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return {std::nullopt, problem(setting, *given, "is not a whole number")};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t number = 0;
  bool past_max = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return {std::nullopt, problem(setting, *given, "is not a whole number")};
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (past_max || number > (kMax - digit) / 10) {
      past_max = true;
    } else {
      number = number * 10 + digit;
    }
  }
  if (past_max) return {std::nullopt, problem(setting, *given, "is more than " + std::to_string(kMax))};
  if (number < setting.least) {
    return {std::nullopt, problem(setting, *given, "is less than " + std::to_string(setting.least))};
  }
  if (number > setting.greatest) {
    return {setting.greatest, problem(setting, *given, "is more than " + std::to_string(setting.greatest))};
  }
  return {number, std::nullopt};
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

std::optional<std::string> number_setting_problem(const NumberSetting& setting) {
  return read_number(setting, variable_bytes(setting.name)).problem;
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

}  // namespace marnivole
