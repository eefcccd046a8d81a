/*
 * Computes a MAC with OpenSSL's one-shot EVP_Q_mac and checks a received one by recomputing it
 * with the same function.
 */
#include "api/auth/hmac_sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace marnivole {

HmacSha256 hmac_sha256(std::string_view key, std::string_view message) {
  HmacSha256 out{};
  std::size_t size = 0;
  // A one-byte buffer stands in for an empty key: OpenSSL wants a pointer.
  static const unsigned char kNoKey[1] = {0};
  const unsigned char* key_bytes = key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  // The reported size must be the full 32 bytes: `out` starts zeroed, so a shorter result would
  // otherwise pass its trailing zeros off as MAC bytes.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), out.size(),
                &size) == nullptr ||
      size != out.size()) {
    throw std::runtime_error("OpenSSL HMAC-SHA-256 failed");
  }
  return out;
}

bool hmac_sha256_matches(std::string_view key, std::string_view message, std::string_view mac) {
  // CRYPTO_memcmp reads 32 bytes from both sides, so a shorter `mac` has to be turned away first.
  if (mac.size() != kHmacSha256Size) return false;
  const HmacSha256 expected = hmac_sha256(key, message);
  return CRYPTO_memcmp(expected.data(), mac.data(), kHmacSha256Size) == 0;
}

}  // namespace marnivole
