#include "api/config/known_variables.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "api/config/given_setting.h"
#include "api/config/number_setting.h"

namespace marnivole {

namespace {

// Every whole-number setting, and the port, is a row of the table.
constexpr bool number_settings_are_known() {
  for (const NumberSetting& setting : kNumberSettings) {
    if (!is_known_variable(setting.name)) return false;
  }
  return is_known_variable(kServerPortSetting.name);
}
static_assert(number_settings_are_known());

constexpr std::size_t kPlainNameBytes = 64;

bool has_setting_prefix(std::string_view name) {
  return std::ranges::any_of(kSettingPrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// The single-byte edits (insert, delete, replace, swap two neighbours)
// that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replaced = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replaced});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// A name as a line shows it: as it is when it is a plain name, else quoted
// and bounded as a value.
std::string shown_name(std::string_view name) {
  const bool plain = name.size() <= kPlainNameBytes && std::ranges::all_of(name, [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                     });
  return plain ? std::string(name) : shown_setting_value(name);
}

}  // namespace

std::optional<std::string_view> nearest_known_variable(std::string_view name) {
  std::optional<std::string_view> nearest;
  std::size_t nearest_distance = 0;
  for (const KnownVariable& variable : kKnownVariables) {
    if (!has_setting_prefix(variable.name)) continue;
    const std::size_t close = variable.name.size() / 4;
    // The lengths' difference is edits already: a name far longer or
    // shorter than the row is not compared byte by byte.
    const std::size_t apart = std::max(name.size(), variable.name.size()) - std::min(name.size(), variable.name.size());
    if (apart > close) continue;
    const std::size_t distance = edit_distance(name, variable.name);
    if (distance == 0) return std::nullopt;
    if (distance <= close && (!nearest || distance < nearest_distance)) {
      nearest = variable.name;
      nearest_distance = distance;
    }
  }
  return nearest;
}

std::vector<std::string> unknown_variable_notices(std::span<const std::string> names) {
  std::set<std::string_view> unknown;
  for (const std::string& name : names) {
    if (has_setting_prefix(name) && !is_known_variable(name)) unknown.insert(name);
  }
  std::vector<std::string> notices;
  for (const std::string_view name : unknown) {
    std::string line = shown_name(name) + " is not a setting";
    if (const std::optional<std::string_view> nearest = nearest_known_variable(name)) {
      line.append(" (").append(*nearest).append(" is)");
    }
    notices.push_back(line + ": ignored");
  }
  return notices;
}

}  // namespace marnivole
