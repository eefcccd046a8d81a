// The per-login secrets of an OIDC login: state, PKCE code verifier and
// nonce, each 64 lowercase hexadecimal characters (two random version-4
// UUIDs in simple form), and the S256 code challenge of a verifier.
//
// Thread-safety: reentrant (OpenSSL's generator is thread-safe).
#ifndef MARNIVOLE_API_AUTH_LOGIN_SECRETS_H_
#define MARNIVOLE_API_AUTH_LOGIN_SECRETS_H_

#include <string>
#include <string_view>

namespace marnivole {

struct LoginSecrets {
  std::string state;
  std::string verifier;
  std::string nonce;

  // Made in that order.
  static LoginSecrets generate();
};

// Two random UUIDs in simple form: 64 lowercase hexadecimal characters.
std::string random_login_secret();

// base64url (unpadded) of the SHA-256 of the verifier's bytes: 43 characters.
std::string pkce_code_challenge(std::string_view verifier);

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_LOGIN_SECRETS_H_
