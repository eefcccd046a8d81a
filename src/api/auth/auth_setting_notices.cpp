#include "api/auth/auth_setting_notices.h"

#include "api/auth/jwt_verifier.h"
#include "api/auth/request_headers.h"
#include "api/auth/request_identity.h"
#include "api/config/given_setting.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

constexpr std::string_view kRequiredRoles = "MARNIVOLE_SERVER_REQUIRED_ROLES";

std::optional<std::string> algorithm_notice(const AuthConfig& auth) {
  if (!auth.token_mode() || verifiable_jwt_algorithm(auth.jwt_alg)) return std::nullopt;
  std::string line = given_word_setting("JWT_ALG", auth.jwt_alg);
  std::optional<std::string_view> same_letters;
  std::string choices;
  for (const std::string_view alg : kVerifiableJwtAlgorithms) {
    if (ascii_equal_ignoring_case(alg, auth.jwt_alg)) same_letters = alg;
    choices += choices.empty() ? "\"" : " nor \"";
    choices.append(alg).append("\"");
  }
  if (same_letters) {
    line.append(" is not \"").append(*same_letters).append("\" (the case counts)");
  } else {
    line += " is neither " + choices;
  }
  return line + ": every bearer token is refused";
}

std::optional<std::string> roles_notice(const AuthConfig& auth, std::optional<std::string_view> given,
                                        std::span<const std::string> required_roles) {
  const bool token_mode = auth.token_mode();
  std::string unheld;
  std::size_t unheld_count = 0;
  for (const std::string& role : required_roles) {
    const bool carried = token_mode ? token_role(role) == role : is_visible_ascii_header_value(role);
    if (carried) continue;
    if (unheld_count++ > 0) unheld += ", ";
    unheld += shown_setting_value(role);
  }
  if (unheld_count == 0) return std::nullopt;
  const std::string_view carrier = token_mode ? "token" : "roles header";
  const std::string_view why = token_mode ? "(a token's roles are read in lower case)"
                                          : "(the x-marnivole-roles header holds visible ASCII only)";
  std::string line = given_setting(kRequiredRoles, given.value_or(""));
  if (unheld_count == required_roles.size()) {
    line.append(" names no role a ").append(carrier).append(" carries ").append(why);
    return line + ": the gate refuses every request";
  }
  line.append(" names ").append(unheld).append(", which no ").append(carrier).append(" carries ").append(why);
  return line + ": only the others let a request through";
}

}  // namespace

std::vector<std::string> auth_setting_notices(const AuthConfig& auth,
                                              std::optional<std::string_view> required_roles_given,
                                              std::span<const std::string> required_roles) {
  std::vector<std::string> notices;
  if (std::optional<std::string> line = algorithm_notice(auth)) notices.push_back(std::move(*line));
  if (std::optional<std::string> line = roles_notice(auth, required_roles_given, required_roles)) {
    notices.push_back(std::move(*line));
  }
  if (!auth.token_mode() && !required_roles.empty()) {
    for (const auto& [name, key] :
         {std::pair{"JWT_SECRET", &auth.jwt_secret}, std::pair{"JWT_JWKS_JSON", &auth.jwt_jwks_json}}) {
      if (*key && (*key)->empty()) {
        notices.push_back(std::string(name) +
                          " is set but empty: header mode, where the required roles are read from the "
                          "x-marnivole-roles header, not from a token");
      }
    }
  }
  return notices;
}

std::string serving_mode(const AuthConfig& auth) {
  if (auth.token_mode()) {
    return auth.jwt_jwks_json ? "token mode: bearer tokens verified with the key set of JWT_JWKS_JSON"
                              : "token mode: bearer tokens verified with JWT_SECRET";
  }
  if (auth.trust_roles_header) return "header mode: no token verified, any caller's x-marnivole-roles header believed";
  return "header mode: no token verified, the x-marnivole-roles header ignored (not a loopback listener): no request "
         "holds a role";
}

}  // namespace marnivole
