#include "api/server/server_environment.h"

#include <algorithm>
#include <limits>

#include "api/config/environment_variable.h"
#include "json/unicode_text.h"

namespace marnivole {

std::string environment(const char* name, std::string_view default_value) {
  std::optional<std::string> value = environment_variable(name);
  return value ? std::move(*value) : std::string(default_value);
}

std::optional<std::string> usable_environment(const char* name) {
  std::optional<std::string> value = environment_variable(name);
  if (!value || trim_unicode_white_space(*value).empty()) return std::nullopt;
  return value;
}

std::vector<std::string> parse_required_roles(std::string_view text) {
  std::vector<std::string> roles;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim_unicode_white_space(text.substr(0, comma));
    if (!piece.empty()) roles.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return roles;
}

std::optional<std::uint64_t> positive_decimal(std::optional<std::string_view> value) noexcept {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (number > (kMax - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  if (number == 0) return std::nullopt;
  return number;
}

namespace {

std::optional<std::uint64_t> positive_decimal_variable(const char* name) {
  const std::optional<std::string> value = environment_variable(name);
  return positive_decimal(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

}  // namespace

HttpServerOptions with_connection_limits(HttpServerOptions options) {
  constexpr std::uint64_t kMaxBodySeconds = 86400;
  if (const auto seconds = positive_decimal_variable("MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS")) {
    options.body_timeout = std::chrono::seconds(std::min(*seconds, kMaxBodySeconds));
  }
  if (const auto connections = positive_decimal_variable("MARNIVOLE_SERVER_MAX_CONNECTIONS")) {
    options.max_connections = static_cast<std::size_t>(
        std::min<std::uint64_t>(*connections, std::numeric_limits<std::size_t>::max()));
  }
  constexpr std::uint64_t kMaxBudgetMib = std::uint64_t{1} << 20;
  if (const auto mib = positive_decimal_variable("MARNIVOLE_SERVER_MEMORY_BUDGET_MIB")) {
    options.memory_budget = static_cast<std::size_t>(std::min(*mib, kMaxBudgetMib) << 20);
  }
  return options;
}

}  // namespace marnivole
