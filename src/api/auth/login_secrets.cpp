/*
 * Draws the random values of one login and derives the code challenge from a verifier. Each secret
 * joins two fresh UUIDs of 32 characters, so no secret reuses another's.
 */
#include "api/auth/login_secrets.h"

#include "api/auth/base64url.h"
#include "contracts/random_uuid.h"
#include "contracts/sha_digest.h"

namespace marnivole {

std::string random_login_secret() { return uuid_simple(uuid_v4()) + uuid_simple(uuid_v4()); }

LoginSecrets LoginSecrets::generate() {
  LoginSecrets secrets;
  secrets.state = random_login_secret();
  secrets.verifier = random_login_secret();
  secrets.nonce = random_login_secret();
  return secrets;
}

std::string pkce_code_challenge(std::string_view verifier) {
  const Sha256Digest digest = sha256(verifier);
  // Encodes the 32 raw digest bytes, not their hexadecimal form.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace marnivole
