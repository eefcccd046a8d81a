// The identity resolutions every auth store answers alike, as one table of
// logins each backend's test executable runs, in order, on a fresh store of
// its own. A backend gives an AuthStoreBench: its store and its way of
// reading and changing the users table underneath it. Header-only; for
// tests.
#ifndef MARNIVOLE_STORE_AUTH_STORE_TESTING_H_
#define MARNIVOLE_STORE_AUTH_STORE_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/auth_records.h"
#include "store/read_interfaces.h"

namespace marnivole::testing {

class AuthStoreBench {
 public:
  virtual ~AuthStoreBench() = default;
  virtual AuthIdentityStore& store() = 0;
  // The rows of `table` that meet the SQL condition `where`.
  virtual std::int64_t count(std::string_view table, std::string_view where) = 0;
  // The user's last_login_at as text.
  virtual std::string last_login(std::string_view user_id) = 0;
  // Every user turns inactive.
  virtual void deactivate_users() = 0;
};

// A verified login of "Ada" at https://idp, role "member" in "ns".
inline ResolveExternalIdentity auth_request(std::string subject, std::string email, std::string user_id) {
  return ResolveExternalIdentity{.issuer = "https://idp",
                                 .subject = std::move(subject),
                                 .email = std::move(email),
                                 .display_name = "Ada",
                                 .user_id = std::move(user_id),
                                 .global_role = "member",
                                 .global_ns = "ns",
                                 .email_verified = true};
}

// The user a resolution answers; fails the test on an error or a refusal.
inline AuthUser resolved_user(AuthIdentityStore& store, const ResolveExternalIdentity& identity) {
  auto outcome = store.resolve_external_identity(identity);
  EXPECT_TRUE(outcome) << outcome.error().display();
  if (!outcome || !std::holds_alternative<AuthUser>(*outcome)) {
    ADD_FAILURE() << "no user";
    return AuthUser{};
  }
  return std::get<AuthUser>(*outcome);
}

// One login and what the store holds after it.
struct AuthLoginStep {
  std::string name{};
  bool deactivate_first = false;  // deactivate_users() before the login
  std::string subject{};
  std::string email{};
  std::string user_id{};
  bool email_verified = true;
  std::optional<std::string> display_name = "Ada";
  std::string global_role = "member";
  // The answer: the user, or none for UnverifiedEmailLink.
  std::optional<AuthUser> user{};
  std::int64_t users = 0;       // every one with created_at and last_login_at
  std::int64_t identities = 0;  // external identities
  std::int64_t identities_of_u1 = 0;
  std::int64_t identities_with_ada_address = 0;  // their stored email
};

inline const std::vector<AuthLoginStep>& auth_login_steps() {
  static const AuthUser ada{"u1", "ada@example.org", "Ada", true, "member", "ns"};
  static const std::vector<AuthLoginStep> steps = {
      {.name = "a first login makes the user and binds the identity",
       .subject = "s1",
       .email = "ada@example.org",
       .user_id = "u1",
       .user = ada,
       .users = 1,
       .identities = 1,
       .identities_of_u1 = 1,
       .identities_with_ada_address = 1},
      {.name = "the bound identity with another address and name, unverified: the same user, nothing stored changes",
       .subject = "s1",
       .email = "new@example.org",
       .user_id = "u-other",
       .email_verified = false,
       .display_name = "Changed",
       .user = ada,
       .users = 1,
       .identities = 1,
       .identities_of_u1 = 1,
       .identities_with_ada_address = 1},
      {.name = "a new identity with the known address, unverified: refused, nothing written",
       .subject = "s2",
       .email = "ada@example.org",
       .user_id = "u2",
       .email_verified = false,
       .users = 1,
       .identities = 1,
       .identities_of_u1 = 1,
       .identities_with_ada_address = 1},
      {.name = "the same verified: linked to the address's user, whose fields stay",
       .subject = "s2",
       .email = "ada@example.org",
       .user_id = "u2",
       .display_name = "Someone",
       .global_role = "admin",
       .user = ada,
       .users = 1,
       .identities = 2,
       .identities_of_u1 = 2,
       .identities_with_ada_address = 2},
      {.name = "an unknown address (compared byte for byte) makes its own user without verification",
       .subject = "s3",
       .email = "Ada@example.org",
       .user_id = "u3",
       .email_verified = false,
       .user = AuthUser{"u3", "Ada@example.org", "Ada", true, "member", "ns"},
       .users = 2,
       .identities = 3,
       .identities_of_u1 = 2,
       .identities_with_ada_address = 2},
      {.name = "an inactive user is answered as such",
       .deactivate_first = true,
       .subject = "s1",
       .email = "ada@example.org",
       .user_id = "u1",
       .user = AuthUser{"u1", "ada@example.org", "Ada", false, "member", "ns"},
       .users = 2,
       .identities = 3,
       .identities_of_u1 = 2,
       .identities_with_ada_address = 2},
  };
  return steps;
}

// Runs the steps in order on the bench's fresh store.
inline void run_auth_login_steps(AuthStoreBench& bench) {
  for (const AuthLoginStep& step : auth_login_steps()) {
    SCOPED_TRACE(step.name);
    if (step.deactivate_first) bench.deactivate_users();
    const std::string login_before = step.user ? std::string() : bench.last_login("u1");
    ResolveExternalIdentity login = auth_request(step.subject, step.email, step.user_id);
    login.email_verified = step.email_verified;
    login.display_name = step.display_name;
    login.global_role = step.global_role;
    auto outcome = bench.store().resolve_external_identity(login);
    ASSERT_TRUE(outcome) << outcome.error().display();
    if (step.user) {
      ASSERT_TRUE(std::holds_alternative<AuthUser>(*outcome));
      EXPECT_EQ(std::get<AuthUser>(*outcome), *step.user);
    } else {
      EXPECT_TRUE(std::holds_alternative<UnverifiedEmailLink>(*outcome));
      EXPECT_EQ(bench.last_login("u1"), login_before);
    }
    EXPECT_EQ(bench.count("users", "true"), step.users);
    EXPECT_EQ(bench.count("users", "created_at IS NOT NULL AND last_login_at IS NOT NULL"), step.users);
    EXPECT_EQ(bench.count("external_identities", "true"), step.identities);
    EXPECT_EQ(bench.count("external_identities", "user_id = 'u1'"), step.identities_of_u1);
    EXPECT_EQ(bench.count("external_identities", "email = 'ada@example.org'"), step.identities_with_ada_address);
  }
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_AUTH_STORE_TESTING_H_
