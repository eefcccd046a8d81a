#include "api/auth/auth_setting_notices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/server/server_environment.h"

namespace marnivole {
namespace auth_setting_notices_test {

// Settings x the lines the start writes: only those that let no request
// through, or leave token mode unsaid, are named; a secret never is.
TEST(AuthSettingNotices, NamesSettingsThatLockClientsOut) {
  const std::string secret = "s3cret-value";
  struct Case {
    const char* name;
    std::string jwt_alg = "HS256";
    std::optional<std::string> jwt_secret = std::nullopt;
    std::optional<std::string> jwt_jwks_json = std::nullopt;
    std::optional<std::string> required_roles = std::nullopt;  // nullopt: unset
    std::vector<std::string> notices = {};
  };
  const std::string all_refused = ": the gate refuses every request";
  const std::string by_token = " (a token's roles are read in lower case)";
  const std::string header_mode =
      " is set but empty: header mode, where the required roles are read from the x-marnivole-roles header, not "
      "from a token";
  const std::vector<Case> cases = {
      {.name = "header mode, nothing set"},
      {.name = "token mode as meant", .jwt_secret = secret, .required_roles = "ro, worker"},
      {.name = "RS256", .jwt_alg = "RS256", .jwt_secret = secret},
      {.name = "an algorithm in another case",
       .jwt_alg = "hs256",
       .jwt_secret = secret,
       .notices = {R"(JWT_ALG="hs256" is not "HS256" (the case counts): every bearer token is refused)"}},
      {.name = "RS256 in another case",
       .jwt_alg = "Rs256",
       .jwt_jwks_json = R"({"keys":[]})",
       .notices = {R"(JWT_ALG="Rs256" is not "RS256" (the case counts): every bearer token is refused)"}},
      {.name = "an algorithm the verifier does not take",
       .jwt_alg = "ES256",
       .jwt_secret = secret,
       .notices = {R"(JWT_ALG="ES256" is neither "HS256" nor "RS256": every bearer token is refused)"}},
      {.name = "a secret put in the algorithm's place is not echoed",
       .jwt_alg = "key=s3cret;",
       .jwt_secret = secret,
       .notices = {R"(JWT_ALG (11 bytes, not shown) is neither "HS256" nor "RS256": every bearer token is refused)"}},
      {.name = "an algorithm that verifies nothing in header mode says nothing", .jwt_alg = "hs256"},
      {.name = "a role no token carries",
       .jwt_secret = secret,
       .required_roles = "RO",
       .notices = {R"(MARNIVOLE_SERVER_REQUIRED_ROLES="RO" names no role a token carries)" + by_token + all_refused}},
      {.name = "some roles no token carries",
       .jwt_secret = secret,
       .required_roles = " RO ,rw,Worker",
       .notices = {R"(MARNIVOLE_SERVER_REQUIRED_ROLES=" RO ,rw,Worker" names "RO", "Worker", which no token carries)" +
                   by_token + ": only the others let a request through"}},
      {.name = "the roles header carries any case", .required_roles = "RO"},
      {.name = "a role the roles header cannot carry",
       .required_roles = "r\xC3\xB4le",
       .notices = {R"(MARNIVOLE_SERVER_REQUIRED_ROLES="r\xc3\xb4le" names no role a roles header carries (the )"
                   R"(x-marnivole-roles header holds visible ASCII only))" +
                   all_refused}},
      {.name = "an empty secret with required roles",
       .jwt_secret = "",
       .required_roles = "ro",
       .notices = {"JWT_SECRET" + header_mode}},
      {.name = "an empty key set with required roles",
       .jwt_jwks_json = "",
       .required_roles = "ro",
       .notices = {"JWT_JWKS_JSON" + header_mode}},
      {.name = "an empty secret beside a key set: token mode",
       .jwt_secret = "",
       .jwt_jwks_json = "{}",
       .required_roles = "ro"},
      {.name = "an empty secret without required roles", .jwt_secret = "", .required_roles = " , "},
      {.name = "every lock at once",
       .jwt_alg = "hs256",
       .jwt_secret = secret,
       .required_roles = "RW",
       .notices = {R"(JWT_ALG="hs256" is not "HS256" (the case counts): every bearer token is refused)",
                   R"(MARNIVOLE_SERVER_REQUIRED_ROLES="RW" names no role a token carries)" + by_token + all_refused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthConfig auth;
    auth.jwt_alg = c.jwt_alg;
    auth.jwt_secret = c.jwt_secret;
    auth.jwt_jwks_json = c.jwt_jwks_json;
    const std::vector<std::string> roles = parse_required_roles(c.required_roles.value_or(""));
    const std::vector<std::string> notices = auth_setting_notices(auth, c.required_roles, roles);
    EXPECT_EQ(notices, c.notices);
    for (const std::string& line : notices) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace auth_setting_notices_test
}  // namespace marnivole
