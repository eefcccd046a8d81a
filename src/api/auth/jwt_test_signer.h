// Test helper: signs JSON Web Tokens with OpenSSL directly (not through the
// verifier's own code), and holds one RSA key made for the test run, with
// its public half in every form the verifier reads.
#ifndef MARNIVOLE_API_AUTH_JWT_TEST_SIGNER_H_
#define MARNIVOLE_API_AUTH_JWT_TEST_SIGNER_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/auth/base64url.h"

namespace marnivole::jwt_test {

// The buffer fits the largest digest OpenSSL has; `size` then reports 32 for SHA-256, and those
// raw bytes are returned without base64url.
inline std::string hs256_signature(std::string_view secret, std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), size);
}

// "header.payload.signature" from JSON texts and a signature function over
// the signing input.
template <class Sign>
std::string token(std::string_view header_json, std::string_view payload_json, Sign sign) {
  // The signature covers the encoded text including its dot, so the same string is signed and then
  // sent. The JSON texts are not parsed, which lets tests sign malformed headers and payloads.
  std::string input = base64url_encode(header_json) + "." + base64url_encode(payload_json);
  const std::string signature = sign(input);
  return input + "." + base64url_encode(signature);
}

inline std::string hs256_token(std::string_view secret, std::string_view header_json, std::string_view payload_json) {
  return token(header_json, payload_json, [&](std::string_view input) { return hs256_signature(secret, input); });
}

// One RSA key pair, 1024 bits (quick to make; the size does not matter to
// the verifier), made on first use.
class RsaTestKey {
 public:
  // A function-local static: initialised once even with several threads, and shared by the tests
  // of one program, since making a key is the slow part.
  static const RsaTestKey& instance() {
    static const RsaTestKey key;
    return key;
  }

  // Signs in two passes: the call with a null buffer asks for the largest possible length, the
  // second writes the signature and sets the real one. A 1024-bit key gives 128 bytes.
  std::string sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1) {
      throw std::runtime_error("RSA sign failed");
    }
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      throw std::runtime_error("RSA sign failed");
    }
    signature.resize(size);
    return signature;
  }

  // The header is taken as given. The signature is RSA with SHA-256 even if the header's "alg"
  // names something else.
  std::string rs256_token(std::string_view header_json, std::string_view payload_json) const {
    return token(header_json, payload_json, [&](std::string_view input) { return sign(input); });
  }

  // The structure name picks the PEM form: "BEGIN PUBLIC KEY" here, "BEGIN RSA PUBLIC KEY" for the
  // type-specific one, and "BEGIN PRIVATE KEY" for PrivateKeyInfo.
  std::string spki_pem() const { return encode("SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY); }
  std::string pkcs1_pem() const { return encode("type-specific", EVP_PKEY_PUBLIC_KEY); }
  std::string private_pem() const { return encode("PrivateKeyInfo", EVP_PKEY_KEYPAIR); }
  std::string modulus_b64() const { return component(OSSL_PKEY_PARAM_RSA_N); }
  std::string exponent_b64() const { return component(OSSL_PKEY_PARAM_RSA_E); }

 private:
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the cast is needed: a
  // plain int could be read at the wrong width.
  RsaTestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("RSA keygen failed");
  }

  std::string encode(const char* structure, int selection) const {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), selection, "PEM", structure, nullptr), OSSL_ENCODER_CTX_free);
    // Must start null: OSSL_ENCODER_to_data then allocates the buffer itself, and it is freed
    // below once copied.
    unsigned char* data = nullptr;
    std::size_t size = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1) throw std::runtime_error("encode failed");
    std::string pem(reinterpret_cast<const char*>(data), size);
    OPENSSL_free(data);
    return pem;
  }

  // Gives the number as big-endian bytes without leading zeros, the form JWK members use. An
  // exponent of 65537 is the three bytes 01 00 01, which encode to "AQAB".
  std::string component(const char* name) const {
    // Starts null so that OpenSSL allocates the number, which this method then has to free.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), name, &bn) != 1) throw std::runtime_error("no RSA component");
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return base64url_encode(bytes);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace marnivole::jwt_test

#endif  // MARNIVOLE_API_AUTH_JWT_TEST_SIGNER_H_
