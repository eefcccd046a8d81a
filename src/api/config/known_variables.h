// Every environment variable that marnivole reads, in one table: the
// server's settings (what `api_run_server` and the stores under it read)
// and the variables of the rest of the package (its tests, its scripts and
// its benchmarks), so that none of them is taken for a mistyped setting.
// A variable read anywhere is a row here: a new one is one more line.
//
// The start names each variable of the environment whose name begins with
// one of the server's own prefixes (kSettingPrefixes: MARNIVOLE_, JWT_,
// AUTH_, OIDC_) and that is not a row, one line each, in the order of their
// names (`unknown_variable_notices`), with the nearest row's name when one
// is close (`nearest_known_variable`):
//
//   JWT_SECERT is not a setting (JWT_SECRET is): ignored
//   MARNIVOLE_SERVER_MEMORY_BUDGET is not a setting (MARNIVOLE_SERVER_MEMORY_BUDGET_MIB is): ignored
//   MARNIVOLE_COLOUR is not a setting: ignored
//
// A variable's value is never shown (a secret under a mistyped name stays
// unsaid). A name other than letters, digits and "_", or longer than 64
// bytes, is shown quoted and bounded as a value is (given_setting.h).
//
// Close: the names differ by at most a quarter of the row's length in
// single-byte edits (a byte inserted, deleted or replaced, or two neighbours
// swapped): a typo, a letter swapped, a unit suffix left off
// (MARNIVOLE_SERVER_MAX_CONNECTION, MARNIVOLE_PG_DNS, ..._MEMORY_BUDGET); of
// rows equally near, the first in the table.
//
// Thread-safety: the table is constant; the functions are pure.
#ifndef MARNIVOLE_API_CONFIG_KNOWN_VARIABLES_H_
#define MARNIVOLE_API_CONFIG_KNOWN_VARIABLES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marnivole {

// Who reads a variable: the server (and the stores it opens), or another
// part of the package.
enum class VariableReader : std::uint8_t {
  kServer,
  kTests,       // the C++ and Python tests, and a test hook of the native module
  kScripts,     // scripts/*.sh
  kBenchmarks,  // bench/
};

struct KnownVariable {
  std::string_view name;
  VariableReader reader;
};

inline constexpr KnownVariable kKnownVariables[] = {
    // Where the server listens and what it says (server_startup.h).
    {"MARNIVOLE_SERVER_HOST", VariableReader::kServer},
    {"MARNIVOLE_SERVER_PORT", VariableReader::kServer},
    {"MARNIVOLE_SERVER_ANNOUNCE", VariableReader::kServer},
    // Its limits (number_setting.h) and its answer files (answer_files_setting.h).
    {"MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS", VariableReader::kServer},
    {"MARNIVOLE_SERVER_MAX_CONNECTIONS", VariableReader::kServer},
    {"MARNIVOLE_SERVER_MEMORY_BUDGET_MIB", VariableReader::kServer},
    {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", VariableReader::kServer},
    {"MARNIVOLE_SERVER_ANSWER_FILES_MIB", VariableReader::kServer},
    {"MARNIVOLE_RUNTIME_MAX_QUEUE", VariableReader::kServer},
    {"MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS", VariableReader::kServer},
    // The store it serves, and what /health reports.
    {"MARNIVOLE_BACKEND", VariableReader::kServer},
    {"MARNIVOLE_META_SQLITE_PATH", VariableReader::kServer},
    {"MARNIVOLE_PG_DSN", VariableReader::kServer},
    {"MARNIVOLE_PG_SCHEMA_BASE", VariableReader::kServer},
    {"MARNIVOLE_PERSIST_DIRECTORY", VariableReader::kServer},
    {"MARNIVOLE_CONVERSATION_PERSIST_DIRECTORY", VariableReader::kServer},
    {"MARNIVOLE_WORKFLOW_PERSIST_DIRECTORY", VariableReader::kServer},
    {"MARNIVOLE_WISDOM_PERSIST_DIRECTORY", VariableReader::kServer},
    {"MARNIVOLE_SQLITE_DIAGNOSTICS", VariableReader::kServer},
    // Who may call it (auth_config.h, role_gate.h, app_tokens.h).
    {"MARNIVOLE_SERVER_REQUIRED_ROLES", VariableReader::kServer},
    {"MARNIVOLE_SERVER_TRUST_ROLES_HEADER", VariableReader::kServer},
    {"AUTH_MODE", VariableReader::kServer},
    {"AUTH_DB_URL", VariableReader::kServer},
    {"JWT_ALG", VariableReader::kServer},
    {"JWT_SECRET", VariableReader::kServer},
    {"JWT_JWKS_JSON", VariableReader::kServer},
    {"JWT_ISS", VariableReader::kServer},
    {"JWT_AUD", VariableReader::kServer},
    {"OIDC_PROVIDERS_JSON", VariableReader::kServer},
    {"DEV_AUTH_EMAIL", VariableReader::kServer},
    {"DEV_AUTH_SUBJECT", VariableReader::kServer},
    {"DEV_AUTH_NAME", VariableReader::kServer},
    {"DEV_AUTH_ROLE", VariableReader::kServer},
    {"DEV_AUTH_NS", VariableReader::kServer},
    {"UI_URL", VariableReader::kServer},
    // The rest of the package.
    {"MARNIVOLE_TEST_PG_DSN", VariableReader::kTests},
    {"MARNIVOLE_TEST_PG_SESSION_FAULT_KIND", VariableReader::kTests},
    {"MARNIVOLE_VIZ_PAGE", VariableReader::kTests},
    {"MARNIVOLE_D3_FILE", VariableReader::kTests},
    {"MARNIVOLE_FUZZ_EXAMPLES", VariableReader::kTests},
    {"MARNIVOLE_PG_STATE", VariableReader::kScripts},
    {"MARNIVOLE_RUN_SKIP_INSTALL", VariableReader::kScripts},
    {"MARNIVOLE_JOBS", VariableReader::kScripts},
    {"MARNIVOLE_BENCH_BASELINE", VariableReader::kBenchmarks},
};

inline constexpr std::string_view kSettingPrefixes[] = {"MARNIVOLE_", "JWT_", "AUTH_", "OIDC_"};

constexpr bool is_known_variable(std::string_view name) {
  for (const KnownVariable& variable : kKnownVariables) {
    if (variable.name == name) return true;
  }
  return false;
}

// The row nearest `name` when one is close (above), else nullopt; nullopt
// for a row's own name.
std::optional<std::string_view> nearest_known_variable(std::string_view name);

// One line per distinct name of `names` (the environment's variable names)
// that has a setting prefix and is not a row, in byte order of the names.
std::vector<std::string> unknown_variable_notices(std::span<const std::string> names);

}  // namespace marnivole

#endif  // MARNIVOLE_API_CONFIG_KNOWN_VARIABLES_H_
