/*
 * Turns the table of empty-text meanings into the lines printed for one start. While compiling,
 * the table is checked by name against the known server variables; at run time each row is
 * filtered by its case and then by the environment.
 */
#include "api/config/empty_settings.h"

#include "api/config/environment_variable.h"
#include "api/config/given_setting.h"
#include "api/config/known_variables.h"

namespace marnivole {

namespace {

constexpr bool has_row(std::string_view name) {
  for (const EmptySetting& row : kEmptySettings) {
    if (row.name == name) return true;
  }
  return false;
}

// Every setting of the server is a row, and every row is a setting of the
// server: what a new setting's empty text means is said when it is added.
constexpr bool rows_are_the_servers_settings() {
  // Only names are compared: a setting with a row for just one case passes, as MARNIVOLE_PG_DSN
  // does with its PostgreSQL row.
  for (const KnownVariable& variable : kKnownVariables) {
    if (variable.reader == VariableReader::kServer && !has_row(variable.name)) return false;
  }
  for (const EmptySetting& row : kEmptySettings) {
    bool known = false;
    for (const KnownVariable& variable : kKnownVariables) {
      known = known || (variable.name == row.name && variable.reader == VariableReader::kServer);
    }
    if (!known) return false;
  }
  return true;
}
static_assert(rows_are_the_servers_settings());

bool holds(EmptyCase when, const EmptySettingContext& context) {
  switch (when) {
    case EmptyCase::kAlways:
      return true;
    case EmptyCase::kTokenMode:
      return context.token_mode;
    case EmptyCase::kHeaderMode:
      return !context.token_mode;
    case EmptyCase::kPostgres:
      return context.postgres;
    case EmptyCase::kNotPostgres:
      return !context.postgres;
  }
  // Reached only by a value outside the enumerators; such a row stays silent.
  return false;
}

}  // namespace

std::vector<std::string> empty_setting_notices(const EmptySettingContext& context) {
  std::vector<std::string> notices;
  for (const EmptySetting& row : kEmptySettings) {
    // Token and header mode exclude each other, so a setting with a row for each, such as JWT_ISS,
    // gives at most one line.
    if (row.meaning.empty() || !holds(row.when, context)) continue;
    // The copy into a string supplies the terminating null that a string_view does not promise.
    const std::optional<std::string> value = environment_variable(std::string(row.name).c_str());
    // An unset variable has no value and a blank " " is not empty, so neither gives a line.
    if (value && value->empty()) notices.push_back(given_empty_setting(row.name) + ": " + std::string(row.meaning));
  }
  return notices;
}

}  // namespace marnivole
