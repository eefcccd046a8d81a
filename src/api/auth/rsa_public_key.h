// RsaPublicKey: an RSA public key that verifies RSASSA-PKCS1-v1_5 SHA-256
// signatures (RS256), read from PEM or from the modulus and exponent of a
// JSON Web Key.
//
// PEM: one block labelled "PUBLIC KEY" (SubjectPublicKeyInfo holding an RSA
// key) or "RSA PUBLIC KEY" (PKCS #1 RSAPublicKey); private keys,
// certificates, encrypted blocks and other key types are refused.
//
// Thread-safety: immutable after construction; verify() may run on many
// threads at once (each call has its own OpenSSL context). Copies share the
// key.
#ifndef MARNIVOLE_API_AUTH_RSA_PUBLIC_KEY_H_
#define MARNIVOLE_API_AUTH_RSA_PUBLIC_KEY_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

struct evp_pkey_st;

namespace marnivole {

class RsaPublicKey {
 public:
  static std::optional<RsaPublicKey> from_pem(std::string_view pem);
  // Big-endian unsigned modulus and exponent bytes; both must be non-zero.
  static std::optional<RsaPublicKey> from_components(std::string_view modulus, std::string_view exponent);

  // Size of a signature: the modulus in bytes.
  std::size_t signature_size() const noexcept { return signature_size_; }

  // True when `signature` is a valid RS256 signature of `message`.
  bool verify_sha256(std::string_view message, std::string_view signature) const;

 private:
  explicit RsaPublicKey(std::shared_ptr<evp_pkey_st> key);
  // The work of the public functions, which then clear OpenSSL's error queue.
  static std::optional<RsaPublicKey> read_pem(std::string_view pem);
  static std::optional<RsaPublicKey> build_from_components(std::string_view modulus, std::string_view exponent);
  bool check_sha256(std::string_view message, std::string_view signature) const;

  std::shared_ptr<evp_pkey_st> key_;
  std::size_t signature_size_ = 0;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_AUTH_RSA_PUBLIC_KEY_H_
