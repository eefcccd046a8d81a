/*
 * Builds JWTs signed with HS256 for three uses: a signed-in user, the development token endpoint
 * and the development login. Each minting function first checks the secret and the algorithm, then
 * fills a claims object, adds times, issuer and audience through the shared helpers, and signs
 * last. The secret check has to come before signing, which reads the optional secret without
 * testing it. Nothing is kept between calls; the caller passes in the current time.
 */
#include "api/auth/app_tokens.h"

#include <exception>

#include "api/auth/base64url.h"
#include "api/auth/hmac_sha256.h"
#include "api/config/environment_variable.h"
#include "json/json_writer.h"
#include "json/string_member.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

// Encoded as it stands into every token. The named algorithm has to match the HMAC used in
// sign_hs256_token, or verifiers would reject the signature.
constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";
constexpr std::string_view kSecretMissing = "JWT secret is not configured";
constexpr std::string_view kEncodingFailed = "JWT encoding failed";
constexpr std::string_view kDevAlgorithm = "Dev token minting requires JWT_ALG=HS256";

// An empty secret counts as none.
bool has_secret(const AuthConfig& config) { return config.jwt_secret && !config.jwt_secret->empty(); }

// "iat", "exp" and "iss" at `now`, appended in that order.
void add_times_and_issuer(JsonObject& claims, const AuthConfig& config, std::int64_t now) {
  // A time before the epoch becomes 0. Cast directly, -1 would wrap to the largest 64-bit value,
  // and adding the lifetime to that would overflow.
  const std::uint64_t iat = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  claims.insert_or_assign("iat", JsonValue(iat));
  claims.insert_or_assign("exp", JsonValue(iat + kAppTokenLifetimeSeconds));
  claims.insert_or_assign("iss", JsonValue(config.jwt_iss ? *config.jwt_iss : std::string("local")));
}

// Without a configured audience the claim is left out altogether, not written as null.
void add_audience(JsonObject& claims, const AuthConfig& config) {
  if (config.jwt_aud) claims.insert_or_assign("aud", JsonValue(*config.jwt_aud));
}

// Signs, turning an OpenSSL failure into the endpoint's 500.
std::expected<std::string, AuthFailure> signed_or_failure(const JsonObject& claims, const AuthConfig& config) {
  // The exception's own message is dropped; the caller sees only the fixed text.
  try {
    return sign_hs256_token(claims, *config.jwt_secret);
  } catch (const std::exception&) {
    return std::unexpected(AuthFailure{500, std::string(kEncodingFailed)});
  }
}

}  // namespace

// Brings a claim given as text or list into one form. Null, a missing value and "" give the
// fallback, "docs" stays a string, "docs,workflow" becomes a list of two, and a value that is not
// a string, such as a list, is returned as it is.
JsonValue normalized_string_or_list(const JsonValue* value, const JsonValue& fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  const std::string* text = value->if_string();
  if (text == nullptr) return *value;
  if (text->empty()) return fallback;
  if (text->find(',') == std::string::npos) return *value;
  JsonArray pieces;
  for (std::string_view piece : split_trimmed(*text, ',')) pieces.emplace_back(piece);
  return JsonValue(std::move(pieces));
}

std::string sign_hs256_token(const JsonObject& claims, std::string_view secret) {
  std::string token = base64url_encode(kHeader);
  token += '.';
  push_base64url(token, compact_json(JsonValue(claims)));
  // The MAC covers the encoded header, the dot and the encoded claims, so it must be taken before
  // the second dot is appended.
  const HmacSha256 mac = hmac_sha256(secret, token);
  token += '.';
  // The MAC is raw binary and may contain zero bytes, hence the view with an explicit size.
  push_base64url(token, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return token;
}

std::expected<std::string, std::string> mint_app_token(const AuthConfig& config, const AuthUser& user,
                                                       std::int64_t now) {
  if (!has_secret(config)) return std::unexpected(std::string(kSecretMissing));
  if (config.jwt_alg != "HS256") return std::unexpected(std::string("App token minting requires JWT_ALG=HS256"));
  JsonObject claims;
  claims.insert_or_assign("sub", JsonValue(user.email));
  claims.insert_or_assign("user_id", JsonValue(user.user_id));
  claims.insert_or_assign("email", JsonValue(user.email));
  // Unlike the audience, a missing name is still written, as null.
  claims.insert_or_assign("name", user.display_name ? JsonValue(*user.display_name) : JsonValue());
  claims.insert_or_assign("role", JsonValue(user.global_role ? *user.global_role : std::string("ro")));
  // Kept in a local because the next call takes a pointer to it. An unset namespace is passed as a
  // null pointer and becomes "docs", as an empty one does.
  const JsonValue ns = user.global_ns ? JsonValue(*user.global_ns) : JsonValue();
  claims.insert_or_assign("ns", normalized_string_or_list(user.global_ns ? &ns : nullptr, JsonValue("docs")));
  add_times_and_issuer(claims, config, now);
  add_audience(claims, config);
  auto token = signed_or_failure(claims, config);
  // This function reports errors as plain text, so the status code is dropped here.
  if (!token) return std::unexpected(std::move(token.error().detail));
  return std::move(*token);
}

std::expected<std::string, AuthFailure> dev_endpoint_token(const AuthConfig& config, const JsonValue& body,
                                                           std::int64_t now) {
  // Tested first, so outside development mode the answer is 404 whatever the secret, the algorithm
  // or the body.
  if (!config.development_mode()) return std::unexpected(AuthFailure{404, "Dev token endpoint is disabled"});
  if (!has_secret(config)) return std::unexpected(AuthFailure{500, std::string(kSecretMissing)});
  if (config.jwt_alg != "HS256") return std::unexpected(AuthFailure{500, std::string(kDevAlgorithm)});
  const std::string* role_text = string_member(body, "role");
  const std::string role = role_text ? *role_text : std::string("ro");
  // The match is exact: "RW" or "admin" gives a 400, while a body without a role has already
  // become "ro".
  if (role != "ro" && role != "rw") return std::unexpected(AuthFailure{400, "role must be one of ['ro', 'rw']"});
  const std::string* username = string_member(body, "username");

  JsonObject claims;
  claims.insert_or_assign("sub", JsonValue(username ? *username : std::string("dev")));
  claims.insert_or_assign("ns", normalized_string_or_list(body.find("ns"), JsonValue("docs")));
  claims.insert_or_assign("role", JsonValue(role));
  add_times_and_issuer(claims, config, now);
  // Absent or null capabilities add no claim. An empty string does add one, with the null fallback
  // as its value.
  if (const JsonValue* capabilities = body.find("capabilities"); capabilities != nullptr && !capabilities->is_null()) {
    claims.insert_or_assign("capabilities", normalized_string_or_list(capabilities, JsonValue()));
  }
  add_audience(claims, config);
  return signed_or_failure(claims, config);
}

DevIdentity DevIdentity::from_environment() {
  DevIdentity identity;
  if (auto value = environment_variable("DEV_AUTH_EMAIL")) identity.email = std::move(*value);
  if (auto value = environment_variable("DEV_AUTH_SUBJECT")) identity.subject = std::move(*value);
  if (auto value = environment_variable("DEV_AUTH_NAME")) identity.name = std::move(*value);
  if (auto value = environment_variable("DEV_AUTH_ROLE")) identity.role = std::move(*value);
  // Assigned even when unset, unlike the fields above, which then keep their defaults. An empty
  // optional tells development_login_token to use its own namespace list.
  identity.ns = environment_variable("DEV_AUTH_NS");
  return identity;
}

std::expected<std::string, AuthFailure> development_login_token(const AuthConfig& config,
                                                                const DevIdentity& identity, std::int64_t now) {
  if (!has_secret(config)) return std::unexpected(AuthFailure{500, std::string(kSecretMissing)});
  if (config.jwt_alg != "HS256") return std::unexpected(AuthFailure{500, std::string(kDevAlgorithm)});
  // Built once, on the first call that gets this far. A configured text replaces the whole list:
  // "docs,wisdom" gives just those two.
  static const JsonValue kDefaultNamespaces(JsonArray{"docs", "conversation", "workflow", "wisdom"});
  JsonObject claims;
  // The email serves as "sub" and the configured subject goes to "user_id", the same layout as in
  // mint_app_token.
  claims.insert_or_assign("sub", JsonValue(identity.email));
  claims.insert_or_assign("user_id", JsonValue(identity.subject));
  claims.insert_or_assign("email", JsonValue(identity.email));
  claims.insert_or_assign("name", JsonValue(identity.name));
  claims.insert_or_assign("role", JsonValue(identity.role));
  const JsonValue ns = identity.ns ? JsonValue(*identity.ns) : JsonValue();
  claims.insert_or_assign("ns", normalized_string_or_list(identity.ns ? &ns : nullptr, kDefaultNamespaces));
  add_times_and_issuer(claims, config, now);
  add_audience(claims, config);
  return signed_or_failure(claims, config);
}

}  // namespace marnivole
