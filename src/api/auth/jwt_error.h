// JwtError: why a request's bearer token gave no claims. Eleven variants,
// each with one fixed text; none carries a payload.
//
//   variant                 text
//   MissingBearerToken      "Missing bearer token"
//   UnsupportedAlgorithm    "Unsupported JWT algorithm"
//   InvalidBearerToken      "Invalid bearer token"
//   AlgorithmMismatch       "JWT algorithm mismatch"
//   KidRequired             "JWT kid is required"
//   InvalidJwksJson         "Invalid JWKS JSON"
//   KidNotTrusted           "JWT kid is not trusted"
//   JwkAlgorithmMismatch    "JWT JWK algorithm mismatch"
//   InvalidJwk              "Invalid JWK"
//   KeyNotConfigured        "JWT verification key is not configured"
//   InvalidRsaPublicKey     "Invalid RSA public key"
//
// The texts are for logs and tests: the role gate, the principal and the
// "me" endpoint never show them to HTTP clients.
//
// Thread-safety: plain values.
#ifndef MARNIVOLE_API_AUTH_JWT_ERROR_H_
#define MARNIVOLE_API_AUTH_JWT_ERROR_H_

#include <cstdint>
#include <string_view>

namespace marnivole {

enum class JwtError : std::uint8_t {
  MissingBearerToken,
  UnsupportedAlgorithm,
  InvalidBearerToken,
  AlgorithmMismatch,
  KidRequired,
  InvalidJwksJson,
  KidNotTrusted,
  JwkAlgorithmMismatch,
  InvalidJwk,
  KeyNotConfigured,
  InvalidRsaPublicKey,
};

std::string_view jwt_error_text(JwtError error) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_JWT_ERROR_H_
