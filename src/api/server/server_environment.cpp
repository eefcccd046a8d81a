/*
 * Turns environment text into server settings. A text lookup either falls back to a default or
 * returns the reason its value is unusable, while roles are split from text the caller supplies.
 * Connection limits overwrite fields of a by-value copy, so the caller's own options stay
 * unchanged.
 */
#include "api/server/server_environment.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "api/config/environment_variable.h"
#include "api/config/number_setting.h"
#include "json/unicode_text.h"

namespace marnivole {

std::string environment(const char* name, std::string_view default_value) {
  std::optional<std::string> value = environment_variable(name);
  return value ? std::move(*value) : std::string(default_value);
}

std::expected<std::string, std::string> usable_environment(const char* name) {
  const char* given = std::getenv(name);
  if (given == nullptr) return std::unexpected("is not set");
  const std::string_view value(given);
  // Tested before the trim below, which would also leave "" empty and so report it as white space.
  if (value.empty()) return std::unexpected("is set but empty");
  if (!is_valid_utf8(value)) return std::unexpected("is not UTF-8");
  if (trim_unicode_white_space(value).empty()) return std::unexpected("is set to white space only");
  return std::string(value);
}

std::vector<std::string> parse_required_roles(std::string_view text) {
  std::vector<std::string> roles;
  for (;;) {
    const std::size_t comma = text.find(',');
    // Without a comma the count is npos, so the piece is the whole rest: " ro , rw " gives "ro",
    // then "rw".
    const std::string_view piece = trim_unicode_white_space(text.substr(0, comma));
    if (!piece.empty()) roles.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return roles;
}

HttpServerOptions with_connection_limits(HttpServerOptions options) {
  if (const auto seconds = given_number_setting(NumberSettingId::kServerBodyTimeoutSeconds)) {
    options.body_timeout = std::chrono::seconds(*seconds);
  }
  if (const auto connections = given_number_setting(NumberSettingId::kServerMaxConnections)) {
    options.max_connections = static_cast<std::size_t>(
        std::min<std::uint64_t>(*connections, std::numeric_limits<std::size_t>::max()));
  }
  if (const auto mib = given_number_setting(NumberSettingId::kServerMemoryBudgetMib)) {
    // MiB to bytes: 40 becomes 41943040.
    options.memory_budget = static_cast<std::size_t>(*mib << 20);
  }
  return options;
}

}  // namespace marnivole
