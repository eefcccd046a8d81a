#include "api/config/empty_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marnivole {
namespace empty_settings_test {

// The table's settings unset but for `given`, for one case; what was there
// before comes back after it.
class GivenOnly {
 public:
  explicit GivenOnly(const std::vector<std::pair<std::string, std::string>>& given) {
    for (const EmptySetting& row : kEmptySettings) {
      const std::string name(row.name);
      if (const char* before = std::getenv(name.c_str())) saved_.emplace_back(name, before);
      ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : given) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~GivenOnly() {
    for (const EmptySetting& row : kEmptySettings) ::unsetenv(std::string(row.name).c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Settings set to the empty text x the mode and backend of the start: the
// lines that say what each means there; none for a setting whose own reader
// names it, for one the start does not read, or for a value that is not
// the empty text.
TEST(EmptySettings, SaysWhatEachEmptySettingMeansWhereItIsRead) {
  const EmptySettingContext header{.token_mode = false, .postgres = false};
  const EmptySettingContext token{.token_mode = true, .postgres = false};
  const EmptySettingContext postgres{.token_mode = false, .postgres = true};
  const std::string no_token = ": not used, as header mode verifies and issues no token";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> given;
    EmptySettingContext context;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, header, {}},
      {"an empty secret alone: header mode",
       {{"JWT_SECRET", ""}},
       header,
       {R"(JWT_SECRET="" is empty: header mode, as unset: no bearer token is verified)"}},
      {"an empty secret beside a key set: token mode, and nothing to issue tokens with",
       {{"JWT_SECRET", ""}, {"JWT_JWKS_JSON", "{}"}},
       token,
       {R"(JWT_SECRET="" is empty: as unset: the key set of JWT_JWKS_JSON verifies the tokens, and no token is )"
        "issued here"}},
      {"an empty key set alone: header mode",
       {{"JWT_JWKS_JSON", ""}},
       header,
       {R"(JWT_JWKS_JSON="" is empty: header mode, as unset: no bearer token is verified)"}},
      // In token mode its own line says that every token is refused
      // (auth_setting_notices.h); so does the algorithm's.
      {"an empty key set and algorithm beside a secret", {{"JWT_JWKS_JSON", ""}, {"JWT_ALG", ""}}, token, {}},
      {"the issuer and audience in token mode",
       {{"JWT_ISS", ""}, {"JWT_AUD", ""}},
       token,
       {R"(JWT_ISS="" is empty: a token that carries "iss" must carry the empty text, and tokens issued here )"
        R"(carry an empty "iss" (unset: any "iss" passes, and they carry "local"))",
        R"(JWT_AUD="" is empty: a token that carries "aud" must name the empty text among its audiences, and )"
        R"(tokens issued here carry an empty "aud" (unset: "aud" is not checked, and they carry none))"}},
      {"the algorithm, issuer and audience in header mode",
       {{"JWT_ALG", ""}, {"JWT_ISS", ""}, {"JWT_AUD", ""}},
       header,
       {R"(JWT_ALG="" is empty)" + no_token, R"(JWT_ISS="" is empty)" + no_token,
        R"(JWT_AUD="" is empty)" + no_token}},
      {"white space is not the empty text", {{"JWT_SECRET", " "}, {"JWT_ISS", "\t"}}, token, {}},
      {"the schema base on PostgreSQL",
       {{"MARNIVOLE_PG_SCHEMA_BASE", ""}},
       postgres,
       {R"(MARNIVOLE_PG_SCHEMA_BASE="" is empty: it names no schema, so PostgreSQL cannot be opened on it)"}},
      {"the schema base is not read on SQLite", {{"MARNIVOLE_PG_SCHEMA_BASE", ""}}, header, {}},
      // Named by their own readers: the start line, the number rule, the
      // failure to listen.
      {"settings whose readers name them",
       {{"MARNIVOLE_PG_DSN", ""},
        {"MARNIVOLE_META_SQLITE_PATH", ""},
        {"MARNIVOLE_SERVER_MAX_CONNECTIONS", ""},
        {"MARNIVOLE_SERVER_HOST", ""},
        {"MARNIVOLE_SERVER_TRUST_ROLES_HEADER", ""}},
       postgres,
       {}},
      // In the table's order, whatever the environment's.
      {"several at once",
       {{"UI_URL", ""},
        {"AUTH_MODE", ""},
        {"MARNIVOLE_SERVER_REQUIRED_ROLES", ""},
        {"MARNIVOLE_PERSIST_DIRECTORY", ""}},
       header,
       {R"(MARNIVOLE_PERSIST_DIRECTORY="" is empty: /health reports it empty (the server only reports it and )"
        "keeps nothing there)",
        R"(MARNIVOLE_SERVER_REQUIRED_ROLES="" is empty: no role is required, as unset: the gate lets every )"
        "request through",
        R"(AUTH_MODE="" is empty: OIDC mode, as unset (only "dev", in any case, is development mode))",
        R"(UI_URL="" is empty: a login redirects to "?token=...", on its own path (unset: to "/?token=..."))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GivenOnly environment(c.given);
    EXPECT_EQ(empty_setting_notices(c.context), c.notices);
  }
}

}  // namespace empty_settings_test
}  // namespace marnivole
