#include "api/config/known_variables.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace marnivole {
namespace known_variables_test {

// The environment's names x the lines the start writes: a variable of the
// server's prefixes that no part of the package reads is named, with the
// nearest setting when one is close; a setting, a variable of the tests or
// scripts, and any variable of another prefix say nothing.
TEST(KnownVariables, NamesEachVariableOfTheServersPrefixesThatIsNoSetting) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> notices;
  };
  const std::string ignored = ": ignored";
  const Case cases[] = {
      // Mistyped settings: a letter swapped, dropped, a unit left off.
      {{"JWT_SECERT"}, {"JWT_SECERT is not a setting (JWT_SECRET is)" + ignored}},
      {{"MARNIVOLE_SERVER_MEMORY_BUDGET"},
       {"MARNIVOLE_SERVER_MEMORY_BUDGET is not a setting (MARNIVOLE_SERVER_MEMORY_BUDGET_MIB is)" + ignored}},
      {{"MARNIVOLE_SERVER_MAX_CONNECTION"},
       {"MARNIVOLE_SERVER_MAX_CONNECTION is not a setting (MARNIVOLE_SERVER_MAX_CONNECTIONS is)" + ignored}},
      {{"MARNIVOLE_PG_DNS"}, {"MARNIVOLE_PG_DNS is not a setting (MARNIVOLE_PG_DSN is)" + ignored}},
      {{"AUTH_MOD"}, {"AUTH_MOD is not a setting (AUTH_MODE is)" + ignored}},
      {{"OIDC_PROVIDER_JSON"}, {"OIDC_PROVIDER_JSON is not a setting (OIDC_PROVIDERS_JSON is)" + ignored}},
      {{"MARNIVOLE_SERVER_ANSWER_FILES_MB"},
       {"MARNIVOLE_SERVER_ANSWER_FILES_MB is not a setting (MARNIVOLE_SERVER_ANSWER_FILES_MIB is)" + ignored}},
      // The case counts, as it does for the variable.
      {{"Jwt_SECRET"}, {}},
      {{"JWT_secret"}, {"JWT_secret is not a setting" + ignored}},
      // Of the server's prefixes, but near no setting.
      {{"MARNIVOLE_COLOUR"}, {"MARNIVOLE_COLOUR is not a setting" + ignored}},
      {{"AUTH_TOKEN"}, {"AUTH_TOKEN is not a setting" + ignored}},
      {{"MARNIVOLE_"}, {"MARNIVOLE_ is not a setting" + ignored}},
      // Settings, and the variables of the rest of the package.
      {{"JWT_SECRET", "MARNIVOLE_SERVER_MEMORY_BUDGET_MIB", "MARNIVOLE_PG_DSN",
        "MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", "MARNIVOLE_SERVER_ANSWER_FILES_MIB", "OIDC_PROVIDERS_JSON",
        "AUTH_DB_URL"},
       {}},
      {{"MARNIVOLE_TEST_PG_DSN", "MARNIVOLE_PG_STATE", "MARNIVOLE_VIZ_PAGE", "MARNIVOLE_RUN_SKIP_INSTALL",
        "MARNIVOLE_JOBS", "MARNIVOLE_BENCH_BASELINE"},
       {}},
      // Another prefix, or none: the server's business is its own.
      {{"PATH", "HOME", "PGPASSWORD", "DEV_AUTH_EMAIL", "MARNIVOLEX_BACKEND", "MY_JWT_SECRET", "BENCH_FAIRNESS_CASES"},
       {}},
      // One line each, in the names' order, a name given twice once.
      {{"MARNIVOLE_PG_DNS", "PATH", "JWT_SECERT", "MARNIVOLE_PG_DSN", "JWT_SECERT"},
       {"JWT_SECERT is not a setting (JWT_SECRET is)" + ignored,
        "MARNIVOLE_PG_DNS is not a setting (MARNIVOLE_PG_DSN is)" + ignored}},
      // A name of any length or bytes is shown bounded, on one line.
      {{"MARNIVOLE_" + std::string(100000, 'X')},
       {"\"MARNIVOLE_" + std::string(22, 'X') + "\"... (100010 bytes) is not a setting" + ignored}},
      {{"JWT_\x1b[2J\n"}, {"\"JWT_\\x1b[2J\\x0a\" is not a setting" + ignored}},
      {{"MARNIVOLE_BACKEND\xC3\xA9"},
       {"\"MARNIVOLE_BACKEND\\xc3\\xa9\" is not a setting (MARNIVOLE_BACKEND is)" + ignored}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unknown_variable_notices(c.names), c.notices) << c.names.front().substr(0, 40);
  }
}

// Each row of the server's prefixes, its last byte dropped or its last two
// swapped, is named with that row, not with another equally near; the row
// itself says nothing.
TEST(KnownVariables, ASlipOffAnyRowNamesThatRow) {
  for (const KnownVariable& variable : kKnownVariables) {
    const std::string name(variable.name);
    if (!name.starts_with("MARNIVOLE_") && !name.starts_with("JWT_") && !name.starts_with("AUTH_") &&
        !name.starts_with("OIDC_")) {
      continue;
    }
    std::string swapped = name;
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    for (const std::string& slip : {name.substr(0, name.size() - 1), swapped}) {
      if (slip == name) continue;  // JWT_ISS: its last two bytes alike
      EXPECT_EQ(nearest_known_variable(slip), variable.name) << slip;
    }
    EXPECT_EQ(nearest_known_variable(name), std::nullopt) << name;
    EXPECT_TRUE(unknown_variable_notices(std::vector<std::string>{name}).empty()) << name;
  }
}

}  // namespace known_variables_test
}  // namespace marnivole
