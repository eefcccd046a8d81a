/*
 * Takes a request's bearer token to its claims in one pass. jwt_claims extracts the token and
 * reads the clock, then verify_bearer_token checks the setting, the header, the key and the
 * signature in that order. The payload is not decoded until the signature holds, and a refused
 * claim gives the same InvalidBearerToken as a bad signature.
 */
#include "api/auth/jwt_verifier.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/auth/base64url.h"
#include "api/auth/bearer_token.h"
#include "api/auth/compact_jws.h"
#include "api/auth/jwt_keys.h"

namespace marnivole {

namespace {

bool issuer_holds(const JsonObject& claims, const AuthConfig& config) {
  if (!config.jwt_iss) return true;
  const JsonValue* iss = claims.find("iss");
  // A missing "iss" passes, but a null one is present without being a string, so it is refused.
  return iss == nullptr || (iss->is_string() && iss->as_string() == *config.jwt_iss);
}

bool audience_holds(const JsonObject& claims, const AuthConfig& config) {
  if (!config.jwt_aud) return true;
  const JsonValue* aud = claims.find("aud");
  if (aud == nullptr) return true;
  if (aud->is_string()) return aud->as_string() == *config.jwt_aud;
  if (!aud->is_array()) return false;
  bool found = false;
  for (const JsonValue& element : aud->as_array()) {
    // The loop goes on after a match so that a later non-string still refuses the token: for
    // "aud-1", the array ["aud-1",5] fails at its second element. An empty array matches nothing
    // and fails as well.
    if (!element.is_string()) return false;  // an array of strings, or refused
    found = found || element.as_string() == *config.jwt_aud;
  }
  return found;
}

}  // namespace

bool verifiable_jwt_algorithm(std::string_view alg) noexcept {
  return std::ranges::find(kVerifiableJwtAlgorithms, alg) != kVerifiableJwtAlgorithms.end();
}

std::int64_t unix_now_seconds() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<JsonObject, JwtError> verify_bearer_token(std::string_view token, const AuthConfig& config,
                                                        std::int64_t now) {
  // 1. Algorithm.
  if (!verifiable_jwt_algorithm(config.jwt_alg)) return std::unexpected(JwtError::UnsupportedAlgorithm);
  // 2. Header.
  std::optional<CompactJws> parts = split_compact_jws(token);
  if (!parts) return std::unexpected(JwtError::InvalidBearerToken);
  std::optional<JoseHeader> header = decode_jose_header(parts->header);
  if (!header) return std::unexpected(JwtError::InvalidBearerToken);
  // 3. Header algorithm.
  if (header->alg != config.jwt_alg) return std::unexpected(JwtError::AlgorithmMismatch);
  // 4. Key.
  const std::shared_ptr<const JwtKeys> keys = config.prepared_or_built_keys();
  std::expected<const VerificationKey*, JwtError> key = keys->select(header->kid);
  if (!key) return std::unexpected(key.error());
  // 5. Signature, then the claims.
  std::optional<std::string> signature = base64url_decode(parts->signature);
  // The algorithm passed on is the configured one; step 3 has already shown the header's to be
  // equal.
  if (!signature || !(*key)->verifies(config.jwt_alg, parts->signing_input, *signature)) {
    return std::unexpected(JwtError::InvalidBearerToken);
  }
  std::optional<JsonObject> claims = decode_jws_object(parts->payload);
  // The order matters: `claims` must be known to be engaged before the other checks dereference
  // it.
  if (!claims || !jwt_expiry_holds(claims->find("exp"), now) || !issuer_holds(*claims, config) ||
      !audience_holds(*claims, config)) {
    return std::unexpected(JwtError::InvalidBearerToken);
  }
  // 6.
  return std::move(*claims);
}

std::expected<JsonObject, JwtError> jwt_claims(const RequestHeaders& headers, const AuthConfig& config) {
  std::expected<std::string_view, JwtError> token = bearer_token(headers);
  if (!token) return std::unexpected(token.error());
  return verify_bearer_token(*token, config, unix_now_seconds());
}

}  // namespace marnivole
