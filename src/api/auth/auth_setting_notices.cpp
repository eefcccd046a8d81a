/*
 * Turns authentication settings that shut callers out, or that are not taken as given, into notice
 * lines, and words the mode the server runs in. auth_setting_notices asks four helpers in a fixed
 * order, each giving one line or nothing. The algorithm and key helpers test the same condition
 * from opposite sides, so at most one of them speaks. The other two look at the mode themselves
 * and can add their lines beside either.
 */
#include "api/auth/auth_setting_notices.h"

#include "api/auth/jwt_keys.h"
#include "api/auth/jwt_verifier.h"
#include "api/auth/request_headers.h"
#include "api/auth/request_identity.h"
#include "api/auth/role_gate.h"
#include "api/config/given_setting.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

constexpr std::string_view kRequiredRoles = "MARNIVOLE_SERVER_REQUIRED_ROLES";
constexpr std::string_view kTrustRolesHeader = "MARNIVOLE_SERVER_TRUST_ROLES_HEADER";
constexpr std::string_view kEveryTokenRefused = ": every bearer token is refused";

std::optional<std::string> algorithm_notice(const AuthConfig& auth) {
  // Header mode verifies no token, so there the algorithm is not worth a line whatever it holds.
  if (!auth.token_mode() || verifiable_jwt_algorithm(auth.jwt_alg)) return std::nullopt;
  if (auth.jwt_alg.empty()) return given_empty_setting("JWT_ALG").append(kEveryTokenRefused);
  std::string line = given_word_setting("JWT_ALG", auth.jwt_alg);
  std::optional<std::string_view> same_letters;
  std::string choices;
  // One pass prepares both endings. "hs256" matches "HS256" apart from case and gets the hint
  // about case; "ES256" matches nothing and gets the list, which reads "HS256" nor "RS256" after
  // the word neither.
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
  return line.append(kEveryTokenRefused);
}

// In token mode with an algorithm the verifier takes (else the algorithm's
// line says it all), a key setting that verifies no token, as the keys built
// from it say (jwt_keys.h). Beside a key set that verifies none, a secret is
// said to be unused: the set is the only key source while it is set.
std::optional<std::string> key_notice(const AuthConfig& auth) {
  if (!auth.token_mode() || !verifiable_jwt_algorithm(auth.jwt_alg)) return std::nullopt;
  // The returned pointer may be the sole owner of keys built just now and is gone after this
  // statement, so the shortfall is kept as a value.
  const std::optional<JwtKeys::Shortfall> shortfall = auth.prepared_or_built_keys()->shortfall();
  if (!shortfall) return std::nullopt;
  std::string line;
  switch (*shortfall) {
    case JwtKeys::Shortfall::kNoKey:  // header mode: not reached
      return std::nullopt;
    // Returns at once instead of breaking: this is the case without a key set, where the closing
    // remark that JWT_SECRET is not consulted would be false.
    case JwtKeys::Shortfall::kInvalidSecret:
      return "JWT_SECRET is not a PEM RSA public key, which " + given_word_setting("JWT_ALG", auth.jwt_alg) +
             " verifies with" + std::string(kEveryTokenRefused);
    case JwtKeys::Shortfall::kInvalidKeySet:
      // The dereference relies on this shortfall being reported only when a key set is present. An
      // empty set gets here only beside a non-empty secret, since otherwise token mode would be
      // off, so its line also ends with the remark on JWT_SECRET.
      line = auth.jwt_jwks_json->empty()
                 ? given_empty_setting("JWT_JWKS_JSON")
                 : R"(JWT_JWKS_JSON is not a JSON Web Key Set (an object whose "keys" is an array of keys))";
      break;
    case JwtKeys::Shortfall::kEmptyKeySet:
      line = "JWT_JWKS_JSON holds no key";
      break;
    case JwtKeys::Shortfall::kNoUsableKey: {
      // The family of each algorithm, as jwk_verification_key reads it.
      const std::string_view kty = auth.jwt_alg == "RS256" ? "RSA" : "oct";
      line = "JWT_JWKS_JSON holds no key that verifies an " + auth.jwt_alg + R"( token (of "kty" ")" +
             std::string(kty) + R"(", with a "kid" of its own, naming no other "alg"))";
      break;
    }
  }
  line.append(kEveryTokenRefused);
  if (auth.jwt_secret && !auth.jwt_secret->empty()) {
    line += " (JWT_SECRET is not consulted while JWT_JWKS_JSON is set)";
  }
  return line;
}

std::optional<std::string> roles_notice(const AuthConfig& auth, std::optional<std::string_view> given,
                                        std::span<const std::string> required_roles) {
  const bool token_mode = auth.token_mode();
  std::string unheld;
  std::size_t unheld_count = 0;
  for (const std::string& role : required_roles) {
    // In token mode a role is carried only when lower-casing leaves it unchanged: "RO" becomes
    // "ro" and fails, "rw" stays and passes. In header mode case plays no part, only whether the
    // header can hold the bytes.
    const bool carried = token_mode ? token_role(role) == role : is_visible_ascii_header_value(role);
    if (carried) continue;
    // The count is tested before it is raised, so the separator stands between names and not
    // before the first.
    if (unheld_count++ > 0) unheld += ", ";
    unheld += shown_setting_value(role);
  }
  // An empty list of required roles ends here too, so the comparison of counts below never sees 0
  // equal to 0.
  if (unheld_count == 0) return std::nullopt;
  const std::string_view carrier = token_mode ? "token" : "roles header";
  const std::string_view why = token_mode ? "(a token's roles are read in lower case)"
                                          : "(the x-marnivole-roles header holds visible ASCII only)";
  std::string line = given_setting(kRequiredRoles, given.value_or(""));
  // For "RO" in token mode both counts are 1 and nobody gets in; for "RO,rw" it is 1 of 2, so the
  // line names "RO" and leaves "rw" as the way through.
  if (unheld_count == required_roles.size()) {
    line.append(" names no role a ").append(carrier).append(" carries ").append(why);
    return line + ": the gate refuses every request";
  }
  line.append(" names ").append(unheld).append(", which no ").append(carrier).append(" carries ").append(why);
  return line + ": only the others let a request through";
}

// MARNIVOLE_SERVER_TRUST_ROLES_HEADER given as anything that does not trust
// the header (role_gate.h).
std::optional<std::string> trust_notice(const AuthConfig& auth, std::optional<std::string_view> given) {
  if (!given || roles_header_trust_setting(*given)) return std::nullopt;
  const std::string line = given->empty() ? given_empty_setting(kTrustRolesHeader)
                                          : given_setting(kTrustRolesHeader, *given) + R"( is not "1")";
  // The value makes no difference in token mode, so the line says that instead of the loopback
  // rule. A value of "1" has already returned above in either mode.
  if (auth.token_mode()) return line + ": ignored, as token mode reads no x-marnivole-roles header";
  return line + ": the x-marnivole-roles header is believed on a loopback listener only";
}

}  // namespace

std::vector<std::string> auth_setting_notices(const AuthConfig& auth,
                                              std::optional<std::string_view> required_roles_given,
                                              std::span<const std::string> required_roles,
                                              std::optional<std::string_view> trust_roles_header_given) {
  std::vector<std::string> notices;
  if (std::optional<std::string> line = algorithm_notice(auth)) notices.push_back(std::move(*line));
  if (std::optional<std::string> line = key_notice(auth)) notices.push_back(std::move(*line));
  if (std::optional<std::string> line = roles_notice(auth, required_roles_given, required_roles)) {
    notices.push_back(std::move(*line));
  }
  if (std::optional<std::string> line = trust_notice(auth, trust_roles_header_given)) {
    notices.push_back(std::move(*line));
  }
  return notices;
}

std::string serving_mode(const AuthConfig& auth) {
  if (auth.token_mode()) {
    // Presence decides, not content: with an empty JWT_JWKS_JSON beside a secret, the secret
    // switches token mode on, yet the key set is named as the source, in line with key_notice.
    return auth.jwt_jwks_json ? "token mode: bearer tokens verified with the key set of JWT_JWKS_JSON"
                              : "token mode: bearer tokens verified with JWT_SECRET";
  }
  // The answer is right only once trust_roles_header has been decided; from_environment leaves it
  // false, which reads as the header being ignored.
  if (auth.trust_roles_header) return "header mode: no token verified, any caller's x-marnivole-roles header believed";
  return "header mode: no token verified, the x-marnivole-roles header ignored (not a loopback listener): no request "
         "holds a role";
}

}  // namespace marnivole
