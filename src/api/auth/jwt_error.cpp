/*
 * Maps a JwtError to a string literal, so the returned view stays valid for the whole run and
 * nothing is allocated.
 */
#include "api/auth/jwt_error.h"

namespace marnivole {

std::string_view jwt_error_text(JwtError error) noexcept {
  // There is no default label, which lets a compiler's switch warning point here when an
  // enumerator is added.
  switch (error) {
    case JwtError::MissingBearerToken:
      return "Missing bearer token";
    case JwtError::UnsupportedAlgorithm:
      return "Unsupported JWT algorithm";
    case JwtError::InvalidBearerToken:
      return "Invalid bearer token";
    case JwtError::AlgorithmMismatch:
      return "JWT algorithm mismatch";
    case JwtError::KidRequired:
      return "JWT kid is required";
    case JwtError::InvalidJwksJson:
      return "Invalid JWKS JSON";
    case JwtError::KidNotTrusted:
      return "JWT kid is not trusted";
    case JwtError::JwkAlgorithmMismatch:
      return "JWT JWK algorithm mismatch";
    case JwtError::InvalidJwk:
      return "Invalid JWK";
    case JwtError::KeyNotConfigured:
      return "JWT verification key is not configured";
    case JwtError::InvalidRsaPublicKey:
      return "Invalid RSA public key";
  }
  // Reached for a value outside the enumerators, such as a cast integer.
  return "Invalid bearer token";
}

}  // namespace marnivole
