/*
 * Tests the role rule, the header role reader, the trust rule and the identity that joins them.
 * Small builders make a configuration for each mode and a header list with either a roles header
 * or a freshly signed token. The identity tests then send these through the gate and the principal
 * builder, and compare principals as compact JSON text, so member order counts too.
 */
#include "api/auth/request_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/auth/jwt_test_signer.h"
#include "api/auth/jwt_verifier.h"
#include "api/auth/principal_readers.h"
#include "api/auth/role_gate.h"
#include "json/json_writer.h"

namespace marnivole {
namespace request_identity_test {

using Roles = std::vector<std::string>;
// Signs the test tokens and configures the verifier; the two uses must agree, or no token here
// would verify.
constexpr std::string_view kSecret = "gate-test-secret";

// No secret is set, which leaves the configuration in header mode. Keys are prepared after the
// fields are filled, the same order as in token_mode below.
AuthConfig header_mode(bool trusted) {
  AuthConfig config;
  config.trust_roles_header = trusted;
  config.prepare_keys();
  return config;
}

AuthConfig token_mode() {
  AuthConfig config;
  config.jwt_secret = std::string(kSecret);
  config.prepare_keys();
  return config;
}

HeaderList roles_header(std::string value) { return HeaderList{{"X-Marnivole-Roles", std::move(value)}}; }

// Signs the given claims with an expiry added in front. The argument must be a JSON object text
// without an exp of its own, and an empty object must be written exactly as {}.
HeaderList bearer(std::string_view claims_without_exp) {
  // Live for an hour: {"exp":...,<claims>}.
  std::string claims = R"({"exp":)" + std::to_string(unix_now_seconds() + 3600);
  // The text so far is an open object, so the argument loses its opening brace and brings the
  // closing one: {"role":"rw"} becomes {"exp":N,"role":"rw"}. For {} that would leave a comma
  // before the brace, hence the separate branch.
  if (claims_without_exp != "{}") claims += "," + std::string(claims_without_exp.substr(1));
  else claims += "}";
  return HeaderList{{"authorization", "Bearer " + jwt_test::hs256_token(kSecret, R"({"alg":"HS256"})", claims)}};
}

std::string principal_text(const RequestHeaders& headers, const AuthConfig& config) {
  return compact_json(request_principal(headers, config));
}

TEST(RoleRuleTest, Authorize) {
  struct Case {
    Roles held, required;
    bool allowed;
  };
  // The rw rows mark the limits of the one implication: rw satisfies ro but not admin, and RW
  // satisfies neither. The last row shows that an empty role is an ordinary string that matches
  // itself.
  const Case cases[] = {
      {{}, {}, true},
      {{"x"}, {}, true},
      {{}, {"ro"}, false},
      {{"ro"}, {"ro"}, true},
      {{"rw"}, {"ro"}, true},
      {{"ro"}, {"rw"}, false},
      {{"RW"}, {"rw"}, false},
      {{"RW"}, {"ro"}, false},
      {{"ops"}, {"admin", "ops"}, true},
      {{"rw"}, {"admin"}, false},
      {{""}, {""}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(authorize(c.held, c.required), c.allowed);
}

TEST(RoleRuleTest, AuthorizeFromStr) {
  struct Case {
    std::string text, answer;
  };
  // The array row fills the fields by position, roles first and then required_roles. Columns count
  // from 1 and name the last character consumed: in {"roles": [], "extra": 1} the closing quote of
  // "extra" is character 21. Empty input has consumed nothing, hence column 0.
  const Case cases[] = {
      {"{}", R"({"allowed":true})"},
      {R"({"roles": ["rw"], "required_roles": ["ro"]})", R"({"allowed":true})"},
      {R"({"roles": [], "required_roles": ["ro"]})", R"({"allowed":false})"},
      {R"({"required_roles": ["rw"], "roles": ["RW"]})", R"({"allowed":false})"},
      {R"( [["ro"], ["ro"]] )", R"({"allowed":true})"},
      {R"({"roles": [], "extra": 1})", "unknown field `extra`, expected `roles` or `required_roles` at line 1 column 21"},
      {R"({"roles": [], "roles": []})", "duplicate field `roles` at line 1 column 21"},
      {R"({"roles": null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"roles": [null]})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"roles": [1]})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"[]", R"({"allowed":true})"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto answer = authorize_from_str(c.text);
    // Success and failure share one expected column: the answer text, or the error's message with
    // its position.
    EXPECT_EQ(answer ? *answer : answer.error().to_string(), c.answer) << c.text;
  }
}

TEST(RoleGateTest, RolesHeader) {
  struct Case {
    std::string value;
    Roles roles;
  };
  // In " rw ,, ro " the middle piece is empty and vanishes, and the others are trimmed to rw and
  // ro. One byte outside the accepted range discards the whole value, so the valid rw before the
  // comma is lost as well.
  const Case cases[] = {
      {"rw", {"rw"}},
      {" rw ,, ro ", {"rw", "ro"}},
      {"RW", {"RW"}},
      {"ro,ro", {"ro", "ro"}},
      {",,", {}},
      {"", {}},
      {"\trw\t", {"rw"}},
      {"rw,r\xc3\xa9", {}},   // not visible ASCII: no roles at all
      {"rw\x01", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roles_from_headers(roles_header(c.value), true), c.roles) << c.value;
    // The same values must give nothing once the header is untrusted, however well formed they
    // are.
    EXPECT_EQ(roles_from_headers(roles_header(c.value), false), Roles{}) << c.value;
  }
  // The headers are not merged: the rw in the second one must not raise the caller above ro.
  HeaderList two{{"x-marnivole-roles", "ro"}, {"x-marnivole-roles", "rw"}};
  EXPECT_EQ(roles_from_headers(two, true), Roles{"ro"});
  EXPECT_EQ(roles_from_headers(HeaderList{}, true), Roles{});
}

TEST(RoleGateTest, TrustRule) {
  struct Case {
    std::optional<std::string_view> setting;
    std::string_view address;
    bool trusted;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1", true},
      {std::nullopt, "127.255.3.4", true},
      {std::nullopt, "::1", true},
      {std::nullopt, "::ffff:127.0.0.2", true},
      {std::nullopt, "0:0:0:0:0:0:0:1", true},
      {std::nullopt, "0.0.0.0", false},
      {std::nullopt, "::", false},
      {std::nullopt, "128.0.0.1", false},
      {std::nullopt, "10.1.2.3", false},
      {std::nullopt, "::ffff:10.0.0.1", false},
      {std::nullopt, "::127.0.0.1", false},  // IPv4-compatible, not mapped
      {std::nullopt, "localhost", false},    // names are not addresses
      {std::nullopt, "", false},
      {"1", "0.0.0.0", true},
      {"1", "10.0.0.1", true},
      {"true", "0.0.0.0", false},
      {" 1", "0.0.0.0", false},
      {"0", "127.0.0.1", true},  // loopback is trusted whatever the setting
      {"", "::", false},
  };
  for (const Case& c : cases) {
    // An unset setting prints as "-", which tells it apart from an empty one in a failure message.
    EXPECT_EQ(roles_header_trusted(c.setting, c.address), c.trusted) << c.address << " " << c.setting.value_or("-");
  }
}

TEST(RequestIdentityTest, HeaderMode) {
  const AuthConfig trusted = header_mode(true);
  const Roles none, ro{"ro"}, rw{"rw"};
  // No required roles: everything passes.
  EXPECT_TRUE(has_required_role(HeaderList{}, none, trusted));
  // An unknown role does no harm when nothing is required.
  EXPECT_TRUE(has_required_role(roles_header("x"), none, trusted));
  EXPECT_EQ(principal_text(HeaderList{}, trusted), R"({"sub":"anonymous","role":"ro","roles":[],"ns":"workflow"})");

  EXPECT_TRUE(has_required_role(roles_header(" rw , , ro "), rw, trusted));
  EXPECT_EQ(principal_text(roles_header(" rw , , ro "), trusted),
            R"({"sub":"anonymous","role":"rw","roles":["rw","ro"],"ns":"workflow"})");
  // Header roles keep their case, so RW does not satisfy rw here; the same text in a token would,
  // because token roles are lowered.
  EXPECT_FALSE(has_required_role(roles_header("RW"), rw, trusted));
  EXPECT_EQ(principal_text(roles_header("RW"), trusted),
            R"({"sub":"anonymous","role":"ro","roles":["RW"],"ns":"workflow"})");
  // The implication runs one way: rw meets a demand for ro, but ro does not meet one for rw.
  EXPECT_TRUE(has_required_role(roles_header("rw"), ro, trusted));
  EXPECT_FALSE(has_required_role(roles_header("ro"), rw, trusted));
  EXPECT_FALSE(has_required_role(HeaderList{}, ro, trusted));
  // A bearer token is not looked at in header mode.
  EXPECT_FALSE(has_required_role(bearer(R"({"role":"rw"})"), rw, trusted));
}

// An untrusted header must behave like an absent one: the gate opens only when nothing is
// required, and the principal shows no trace of the rw that was sent.
TEST(RequestIdentityTest, UntrustedHeaderIsIgnored) {
  const AuthConfig untrusted = header_mode(false);
  const Roles none, ro{"ro"}, rw{"rw"};
  EXPECT_TRUE(has_required_role(roles_header("rw"), none, untrusted));
  EXPECT_FALSE(has_required_role(roles_header("rw"), rw, untrusted));
  EXPECT_FALSE(has_required_role(roles_header("rw"), ro, untrusted));
  EXPECT_EQ(principal_text(roles_header("rw"), untrusted),
            R"({"sub":"anonymous","role":"ro","roles":[],"ns":"workflow"})");
}

TEST(RequestIdentityTest, TokenMode) {
  const AuthConfig config = token_mode();
  const Roles none, ro{"ro"}, rw{"rw"};
  // No token (or a bad one) never passes, even with nothing required.
  EXPECT_FALSE(has_required_role(HeaderList{}, none, config));
  // The roles header does not stand in for a missing token.
  EXPECT_FALSE(has_required_role(roles_header("rw"), none, config));
  // Three dot-separated parts have the outline of a token but do not verify.
  EXPECT_FALSE(has_required_role(HeaderList{{"authorization", "Bearer a.b.c"}}, none, config));
  EXPECT_EQ(principal_text(HeaderList{}, config), "{}");

  // A verified token without roles passes an empty requirement and fails any other, unlike a
  // missing token, which fails both.
  EXPECT_TRUE(has_required_role(bearer("{}"), none, config));
  EXPECT_FALSE(has_required_role(bearer("{}"), ro, config));

  struct Case {
    std::string claims;
    Roles held;
  };
  // A role of the wrong type is skipped rather than converted, so role 5 with roles "rw" holds
  // nothing. An empty or padded string is still a string and is held as it stands.
  const Case cases[] = {
      {R"({"role":"RW"})", {"rw"}},
      {R"({"role":"rw","roles":["Admin",5,"ro"]})", {"rw", "admin", "ro"}},
      {R"({"role":" rw"})", {" rw"}},
      {R"({"role":""})", {""}},
      {R"({"role":5,"roles":"rw"})", {}},
      {R"({"roles":["R\u00c9"]})", {"r\u00c9"}},  // only ASCII letters are lowered
  };
  for (const Case& c : cases) {
    RequestIdentity identity = identify_request(bearer(c.claims), config);
    // Must stop the test here: a token that failed to verify also holds no roles, so the row
    // expecting an empty list would pass for the wrong reason.
    ASSERT_TRUE(identity.claims.has_value()) << c.claims;
    EXPECT_EQ(held_roles(identity), c.held) << c.claims;
  }
  EXPECT_TRUE(has_required_role(bearer(R"({"role":"RW"})"), rw, config));
  EXPECT_TRUE(has_required_role(bearer(R"({"roles":["x","rw"]})"), ro, config));
  // The leading space survives lowering, so " rw" equals neither rw nor ro and the implication
  // does not apply.
  EXPECT_FALSE(has_required_role(bearer(R"({"role":" rw"})"), ro, config));

  // The principal is the claims object unchanged.
  const HeaderList headers = bearer(R"({"sub":"Alice","role":" rw"})");
  const JsonValue principal = request_principal(headers, config);
  EXPECT_EQ(principal.find("sub")->as_string(), "Alice");
  EXPECT_EQ(principal.find("role")->as_string(), " rw");
  // The readers normalise only their own answers: the claims still say "Alice" and " rw", while
  // the subject reads alice and the padded role falls back to ro.
  EXPECT_EQ(principal_role(principal), "ro");
  EXPECT_EQ(principal_subject(principal), "alice");
}

// Follows the order a handler needs: identify once, ask the gate, then move the identity into the
// principal. Reversed, the gate would read claims that had been moved away.
TEST(RequestIdentityTest, OneVerificationServesGateAndPrincipal) {
  const AuthConfig config = token_mode();
  RequestIdentity identity = identify_request(bearer(R"({"sub":"bob","role":"rw"})"), config);
  EXPECT_TRUE(has_required_role(identity, Roles{"rw"}));
  const JsonValue principal = request_principal(std::move(identity));
  EXPECT_EQ(principal_subject(principal), "bob");
  EXPECT_EQ(principal_role(principal), "rw");
}

}  // namespace request_identity_test
}  // namespace marnivole
