// What each setting of the server means when it is set to the empty text,
// said at the start.
//
// A variable set to the empty text is given: the server takes it as the
// empty text, which is not always what leaving it unset gives, and an empty
// value is easily given by mistake (a variable of a deployment that came
// out empty, `X=$(a command that failed)`). So the start names each setting
// of the server given empty, one line each, with what it means for this
// start (`empty_setting_notices`), in the table's order:
//
//   JWT_SECRET="" is empty: header mode, as unset: no bearer token is verified
//   JWT_ISS="" is empty: a token that carries "iss" must carry the empty text, ...
//
// `kEmptySettings` holds one row for each setting and each case its meaning
// depends on: always, in token or in header mode (JWT_SECRET or
// JWT_JWKS_JSON set and not empty, auth_config.h), with the backend "pg" or
// another. A setting that a case does not read has no row for it
// (MARNIVOLE_PG_DSN but with "pg"), and says nothing then. A row whose
// meaning is empty (kNamedByItsReader) is a setting whose own reader names
// the empty text, in its own line, with the value it uses instead or as the
// reason the start fails: the whole-number settings and the port
// (number_setting.h), the host (the failure to listen), the answer files'
// directory (answer_files_setting.h), the backend (server_startup.h), the
// database path and DSN (the start line, server_environment.h's
// usable_environment), and the authentication settings of
// auth_setting_notices.h for the cases it names. Every setting of the
// server (known_variables.h) is a row: a new one says what its empty text
// means when it is added.
//
// Every line names the setting as given_empty_setting does (given_setting.h):
// `NAME="" is empty`.
//
// Thread-safety: the table is constant; `empty_setting_notices` reads the
// environment (environment_variable.h).
#ifndef MARNIVOLE_API_CONFIG_EMPTY_SETTINGS_H_
#define MARNIVOLE_API_CONFIG_EMPTY_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marnivole {

// The case a row's meaning holds in.
enum class EmptyCase : std::uint8_t {
  kAlways,
  kTokenMode,
  kHeaderMode,
  kPostgres,     // MARNIVOLE_BACKEND exactly "pg"
  kNotPostgres,  // any other backend
};

struct EmptySetting {
  std::string_view name;
  EmptyCase when;
  // After `NAME="" is empty: `; kNamedByItsReader for a reader's own line.
  std::string_view meaning;
};

inline constexpr std::string_view kNamedByItsReader;

// Meanings that rows share.
inline constexpr std::string_view kReportedOnly =
    "/health reports it empty (the server only reports it and keeps nothing there)";
inline constexpr std::string_view kHeaderModeAsUnset = "header mode, as unset: no bearer token is verified";
inline constexpr std::string_view kNoTokenInHeaderMode = "not used, as header mode verifies and issues no token";

inline constexpr EmptySetting kEmptySettings[] = {
    // A failure to listen names them (server_startup.h).
    {"MARNIVOLE_SERVER_HOST", EmptyCase::kAlways, kNamedByItsReader},
    {"MARNIVOLE_SERVER_PORT", EmptyCase::kAlways, kNamedByItsReader},
    // Anything but "1" keeps the start silent: nothing is said at all.
    {"MARNIVOLE_SERVER_ANNOUNCE", EmptyCase::kAlways, kNamedByItsReader},
    {"MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS", EmptyCase::kAlways, kNamedByItsReader},
    {"MARNIVOLE_SERVER_MAX_CONNECTIONS", EmptyCase::kAlways, kNamedByItsReader},
    {"MARNIVOLE_SERVER_MEMORY_BUDGET_MIB", EmptyCase::kAlways, kNamedByItsReader},
    {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", EmptyCase::kAlways, kNamedByItsReader},
    {"MARNIVOLE_SERVER_ANSWER_FILES_MIB", EmptyCase::kAlways, kNamedByItsReader},
    {"MARNIVOLE_RUNTIME_MAX_QUEUE", EmptyCase::kAlways, kNamedByItsReader},
    {"MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS", EmptyCase::kAlways, kNamedByItsReader},
    {"MARNIVOLE_BACKEND", EmptyCase::kAlways, kNamedByItsReader},
    {"MARNIVOLE_META_SQLITE_PATH", EmptyCase::kNotPostgres, kNamedByItsReader},
    {"MARNIVOLE_PG_DSN", EmptyCase::kPostgres, kNamedByItsReader},
    {"MARNIVOLE_PG_SCHEMA_BASE", EmptyCase::kPostgres, "it names no schema, so PostgreSQL cannot be opened on it"},
    {"MARNIVOLE_PERSIST_DIRECTORY", EmptyCase::kAlways, kReportedOnly},
    {"MARNIVOLE_CONVERSATION_PERSIST_DIRECTORY", EmptyCase::kAlways, kReportedOnly},
    {"MARNIVOLE_WORKFLOW_PERSIST_DIRECTORY", EmptyCase::kAlways, kReportedOnly},
    {"MARNIVOLE_WISDOM_PERSIST_DIRECTORY", EmptyCase::kAlways, kReportedOnly},
    {"MARNIVOLE_SQLITE_DIAGNOSTICS", EmptyCase::kAlways, R"(no SQLite diagnostics, as unset (only "1" writes them))"},
    {"MARNIVOLE_SERVER_REQUIRED_ROLES", EmptyCase::kAlways,
     "no role is required, as unset: the gate lets every request through"},
    {"MARNIVOLE_SERVER_TRUST_ROLES_HEADER", EmptyCase::kAlways, kNamedByItsReader},
    {"AUTH_MODE", EmptyCase::kAlways, R"(OIDC mode, as unset (only "dev", in any case, is development mode))"},
    {"AUTH_DB_URL", EmptyCase::kAlways,
     R"(it names no user store: an OIDC login's callback fails with "AUTH_DB_URL backend is not supported" )"
     "(unset: sqlite:///auth.sqlite)"},
    {"JWT_ALG", EmptyCase::kTokenMode, kNamedByItsReader},
    {"JWT_ALG", EmptyCase::kHeaderMode, kNoTokenInHeaderMode},
    {"JWT_SECRET", EmptyCase::kTokenMode,
     "as unset: the key set of JWT_JWKS_JSON verifies the tokens, and no token is issued here"},
    {"JWT_SECRET", EmptyCase::kHeaderMode, kHeaderModeAsUnset},
    {"JWT_JWKS_JSON", EmptyCase::kTokenMode, kNamedByItsReader},
    {"JWT_JWKS_JSON", EmptyCase::kHeaderMode, kHeaderModeAsUnset},
    {"JWT_ISS", EmptyCase::kTokenMode,
     R"(a token that carries "iss" must carry the empty text, and tokens issued here carry an empty "iss" )"
     R"((unset: any "iss" passes, and they carry "local"))"},
    {"JWT_ISS", EmptyCase::kHeaderMode, kNoTokenInHeaderMode},
    {"JWT_AUD", EmptyCase::kTokenMode,
     R"(a token that carries "aud" must name the empty text among its audiences, and tokens issued here )"
     R"(carry an empty "aud" (unset: "aud" is not checked, and they carry none))"},
    {"JWT_AUD", EmptyCase::kHeaderMode, kNoTokenInHeaderMode},
    {"OIDC_PROVIDERS_JSON", EmptyCase::kAlways,
     R"(no OIDC provider, as unset: an OIDC login answers 400 "OIDC provider is not configured")"},
    // Read at each login (a development login's token, its redirect).
    {"DEV_AUTH_EMAIL", EmptyCase::kAlways, R"(a development login's token carries an empty "sub" and "email")"},
    {"DEV_AUTH_SUBJECT", EmptyCase::kAlways, R"(a development login's token carries an empty "user_id")"},
    {"DEV_AUTH_NAME", EmptyCase::kAlways, R"(a development login's token carries an empty "name")"},
    {"DEV_AUTH_ROLE", EmptyCase::kAlways, R"(a development login's token carries an empty "role", which is no role)"},
    {"DEV_AUTH_NS", EmptyCase::kAlways, "as unset: a development login's token carries the default namespaces"},
    {"UI_URL", EmptyCase::kAlways, R"(a login redirects to "?token=...", on its own path (unset: to "/?token=..."))"},
};

// What the start serves in, by which a row's case is chosen.
struct EmptySettingContext {
  bool token_mode = false;
  bool postgres = false;
};

// One line per row whose case holds in `context`, whose meaning is not its
// reader's, and whose variable the environment sets to the empty text.
std::vector<std::string> empty_setting_notices(const EmptySettingContext& context);

}  // namespace marnivole

#endif  // MARNIVOLE_API_CONFIG_EMPTY_SETTINGS_H_
