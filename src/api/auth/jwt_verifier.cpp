#include "api/auth/jwt_verifier.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/auth/base64url.h"
#include "api/auth/bearer_token.h"
#include "api/auth/jwt_keys.h"
#include "json/json_reader.h"

namespace marnivole {

namespace {

constexpr std::array<std::string_view, 16> kRegisteredAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256", "PS384",
    "PS512", "ES256", "ES384", "ES512", "EdDSA", "none",
};

bool registered_algorithm(std::string_view alg) {
  for (std::string_view known : kRegisteredAlgorithms) {
    if (alg == known) return true;
  }
  return false;
}

// A compact JWS split into its three parts.
struct TokenParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signing_input;  // "header.payload"
};

std::optional<TokenParts> split_token(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return TokenParts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
                    token.substr(0, second)};
}

// A base64url part holding a JSON object.
std::optional<JsonObject> decode_object(std::string_view part) {
  std::optional<std::string> bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  std::expected<JsonValue, JsonError> value = parse_json(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

struct JoseHeader {
  std::string alg;
  std::optional<std::string> kid;
};

std::optional<JoseHeader> decode_header(std::string_view part) {
  std::optional<JsonObject> header = decode_object(part);
  if (!header) return std::nullopt;
  const JsonValue* alg = header->find("alg");
  if (alg == nullptr || !alg->is_string() || !registered_algorithm(alg->as_string())) return std::nullopt;
  JoseHeader out{alg->as_string(), std::nullopt};
  if (const JsonValue* kid = header->find("kid"); kid != nullptr && !kid->is_null()) {
    if (!kid->is_string()) return std::nullopt;
    out.kid = kid->as_string();
  }
  return out;
}

// "exp" no more than the leeway in the past.
bool expiry_holds(const JsonValue* exp, std::int64_t now) {
  if (exp == nullptr) return false;
  const std::int64_t oldest = now - kJwtExpiryLeewaySeconds;
  if (exp->is_u64()) return oldest < 0 || exp->as_u64() >= static_cast<std::uint64_t>(oldest);
  if (exp->is_i64()) return exp->as_i64() >= oldest;
  if (exp->is_double()) return exp->as_double() >= static_cast<double>(oldest);
  return false;
}

bool issuer_holds(const JsonObject& claims, const AuthConfig& config) {
  if (!config.jwt_iss) return true;
  const JsonValue* iss = claims.find("iss");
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
    if (!element.is_string()) return false;  // an array of strings, or refused
    found = found || element.as_string() == *config.jwt_aud;
  }
  return found;
}

}  // namespace

std::int64_t unix_now_seconds() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<JsonObject, JwtError> verify_bearer_token(std::string_view token, const AuthConfig& config,
                                                        std::int64_t now) {
  // 1. Algorithm.
  if (config.jwt_alg != "HS256" && config.jwt_alg != "RS256") return std::unexpected(JwtError::UnsupportedAlgorithm);
  // 2. Header.
  std::optional<TokenParts> parts = split_token(token);
  if (!parts) return std::unexpected(JwtError::InvalidBearerToken);
  std::optional<JoseHeader> header = decode_header(parts->header);
  if (!header) return std::unexpected(JwtError::InvalidBearerToken);
  // 3. Header algorithm.
  if (header->alg != config.jwt_alg) return std::unexpected(JwtError::AlgorithmMismatch);
  // 4. Key.
  std::shared_ptr<const JwtKeys> built;
  const JwtKeys* keys = config.keys.get();
  if (keys == nullptr) {
    built = JwtKeys::build(config);
    keys = built.get();
  }
  std::expected<const VerificationKey*, JwtError> key = keys->select(header->kid);
  if (!key) return std::unexpected(key.error());
  // 5. Signature, then the claims.
  std::optional<std::string> signature = base64url_decode(parts->signature);
  if (!signature || !(*key)->verifies(config.jwt_alg, parts->signing_input, *signature)) {
    return std::unexpected(JwtError::InvalidBearerToken);
  }
  std::optional<JsonObject> claims = decode_object(parts->payload);
  if (!claims || !expiry_holds(claims->find("exp"), now) || !issuer_holds(*claims, config) ||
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
