/*
 * Checks how environment variables become an AuthConfig and which values switch on token mode and
 * development mode. Most tests set variables and read them back through from_environment; the
 * Modes test fills the fields by hand.
 */
#include "api/auth/auth_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace marnivole {
namespace auth_config_test {

constexpr const char* kVariables[] = {"AUTH_MODE", "JWT_ALG",  "JWT_SECRET",          "JWT_JWKS_JSON",
                                      "JWT_ISS",   "JWT_AUD",  "OIDC_PROVIDERS_JSON", "AUTH_DB_URL"};

// Clears the eight variables around each test (tests run on one thread).
class AuthConfigTest : public ::testing::Test {
 protected:
  // Clearing beforehand removes what the calling shell exported; clearing afterwards keeps one
  // test's values from the next, as the environment belongs to the whole process.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kVariables) unsetenv(name);
  }
};

TEST_F(AuthConfigTest, Defaults) {
  const AuthConfig config = AuthConfig::from_environment();
  EXPECT_EQ(config.auth_mode, "oidc");
  EXPECT_EQ(config.jwt_alg, "HS256");
  EXPECT_FALSE(config.jwt_secret || config.jwt_jwks_json || config.jwt_iss || config.jwt_aud ||
               config.oidc_providers_json);
  EXPECT_EQ(config.auth_db_url, "sqlite:///auth.sqlite");
  EXPECT_FALSE(config.token_mode());
  EXPECT_FALSE(config.development_mode());
  EXPECT_FALSE(config.trust_roles_header);
  // A key object is built even when neither a secret nor a key set is given, so the pointer is set
  // in header mode too.
  EXPECT_NE(config.keys, nullptr);
}

TEST_F(AuthConfigTest, ValuesAreTakenVerbatim) {
  setenv("AUTH_MODE", "", 1);
  setenv("JWT_ALG", "hs256", 1);
  setenv("JWT_SECRET", " s ", 1);
  setenv("JWT_ISS", "", 1);
  setenv("AUTH_DB_URL", "sqlite:////tmp/x.sqlite", 1);
  const AuthConfig config = AuthConfig::from_environment();
  EXPECT_EQ(config.auth_mode, "");
  EXPECT_EQ(config.jwt_alg, "hs256");
  EXPECT_EQ(config.jwt_secret, " s ");
  EXPECT_EQ(config.jwt_iss, "");
  EXPECT_EQ(config.auth_db_url, "sqlite:////tmp/x.sqlite");
  // The empty AUTH_MODE has replaced the default "oidc", and the empty text is not "dev" either.
  EXPECT_FALSE(config.development_mode());
  EXPECT_TRUE(config.token_mode());
}

TEST_F(AuthConfigTest, NotUtf8CountsAsUnset) {
  setenv("AUTH_MODE", "dev\xff", 1);
  // 0xc3 opens a two-byte UTF-8 sequence whose second byte is missing, so this value is as invalid
  // as the one with 0xff.
  setenv("JWT_SECRET", "\xc3", 1);
  const AuthConfig config = AuthConfig::from_environment();
  EXPECT_EQ(config.auth_mode, "oidc");
  EXPECT_FALSE(config.jwt_secret.has_value());
}

TEST_F(AuthConfigTest, Modes) {
  const auto mode = [](const char* value) {
    AuthConfig config;
    config.auth_mode = value;
    return config.development_mode();
  };
  EXPECT_TRUE(mode("dev"));
  EXPECT_TRUE(mode("DEV"));
  EXPECT_TRUE(mode("dEv"));
  // Only the case is ignored: a longer word or a leading blank does not match.
  EXPECT_FALSE(mode("devel"));
  EXPECT_FALSE(mode(" dev"));
  EXPECT_FALSE(mode(""));

  AuthConfig config;
  EXPECT_FALSE(config.token_mode());
  config.jwt_secret = "";
  config.jwt_jwks_json = "";
  EXPECT_FALSE(config.token_mode());
  config.jwt_jwks_json = "x";
  EXPECT_TRUE(config.token_mode());
  config.jwt_jwks_json.reset();
  config.jwt_secret = "k";
  EXPECT_TRUE(config.token_mode());
}

}  // namespace auth_config_test
}  // namespace marnivole
