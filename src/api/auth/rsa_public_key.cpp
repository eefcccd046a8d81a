/*
 * Builds RSA public keys from PEM text or from a raw modulus and exponent, and checks SHA-256
 * signatures with them through OpenSSL. Each public entry point wraps an inner step that may
 * return early at many places, then clears the thread's OpenSSL error queue once on the way out.
 * Anything malformed gives an empty optional or false, not an exception. OpenSSL objects are held
 * by owners that free them on every path.
 */
#include "api/auth/rsa_public_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <limits>
#include <string>

namespace marnivole {

namespace {

// These deleters let unique_ptr release each OpenSSL type with its own free function, so the early
// returns below need no cleanup code.
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct BignumFree {
  void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* bld) const noexcept { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct OpenSslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

// Copies of a key object share one EVP_PKEY, which is freed with the last of them.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// A DER body decoded from the whole of `der`, or null.
EVP_PKEY* decode_der(const std::string& label, const unsigned char* der, long length) {
  // The decoders advance p past what they consume, so der stays behind as the start for the length
  // check.
  const unsigned char* p = der;
  EVP_PKEY* key = nullptr;
  if (label == "PUBLIC KEY") {
    key = d2i_PUBKEY(nullptr, &p, length);
  } else if (label == "RSA PUBLIC KEY") {
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length);
  }
  // Bytes left after the structure mean the body was not just a key. The type test is needed
  // because a PUBLIC KEY block can also carry other kinds, such as an elliptic curve key.
  if (key != nullptr && (p != der + length || EVP_PKEY_is_a(key, "RSA") != 1)) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

}  // namespace

// The size is read from key_, not from the moved parameter, so key_ has to be declared first in
// the class: members are initialised in declaration order. A 2048-bit key gives 256 bytes.
RsaPublicKey::RsaPublicKey(std::shared_ptr<evp_pkey_st> key)
    : key_(std::move(key)), signature_size_(static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()))) {}

std::optional<RsaPublicKey> RsaPublicKey::from_pem(std::string_view pem) {
  std::optional<RsaPublicKey> key = read_pem(pem);
  ERR_clear_error();  // the reader's complaints stay out of this thread's queue
  return key;
}

std::optional<RsaPublicKey> RsaPublicKey::read_pem(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, and a negative one would make it look for a terminator
  // instead.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  // The BIO reads the caller's bytes in place, so it must not outlive the view.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const int read = PEM_read_bio(bio.get(), &name, &header, &data, &length);
  // Ownership is taken before the result is tested, so the buffers are freed on refusal as well.
  std::unique_ptr<char, OpenSslFree> name_owner(name);
  std::unique_ptr<char, OpenSslFree> header_owner(header);
  std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
  // An encrypted block carries headers (Proc-Type, DEK-Info): refused.
  if (read != 1 || header == nullptr || header[0] != '\0') return std::nullopt;
  // The block's label selects the decoder; an unknown label, such as that of a certificate, gives
  // null. Only the first block in the text is considered.
  EVP_PKEY* key = decode_der(name, data, length);
  if (key == nullptr) return std::nullopt;
  return RsaPublicKey(own(key));
}

std::optional<RsaPublicKey> RsaPublicKey::from_components(std::string_view modulus, std::string_view exponent) {
  std::optional<RsaPublicKey> key = build_from_components(modulus, exponent);
  ERR_clear_error();
  return key;
}

std::optional<RsaPublicKey> RsaPublicKey::build_from_components(std::string_view modulus, std::string_view exponent) {
  // The bytes are an unsigned big-endian number: 01 00 01 gives 65537.
  const auto to_bignum = [](std::string_view bytes) {
    return std::unique_ptr<BIGNUM, BignumFree>(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  };
  // The bound also keeps the narrowing to int in the lambda exact, so it must come before the
  // conversions.
  if (modulus.size() > 16384 || exponent.size() > 16384) return std::nullopt;
  auto n = to_bignum(modulus);
  auto e = to_bignum(exponent);
  // An empty input converts to zero, so this refuses missing components too.
  if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get())) return std::nullopt;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  // The builder keeps references to n and e rather than copies, so both must stay alive until the
  // parameters are produced below.
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || key == nullptr) {
    return std::nullopt;
  }
  return RsaPublicKey(own(key));
}

bool RsaPublicKey::verify_sha256(std::string_view message, std::string_view signature) const {
  // An RSA signature is exactly as long as the modulus, so any other length is refused without
  // starting a verification.
  if (signature.size() != signature_size_) return false;
  // The result is stored first because the queue has to be cleared after the check, whatever its
  // outcome.
  const bool verified = check_sha256(message, signature);
  ERR_clear_error();
  return verified;
}

bool RsaPublicKey::check_sha256(std::string_view message, std::string_view signature) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pkey_ctx = nullptr;  // owned by ctx
  // The initialisation must come first, as it supplies the pkey_ctx on which the padding is set.
  // PKCS #1 v1.5 padding is named explicitly, so a PSS signature does not verify.
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pkey_ctx, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  // OpenSSL reports a mismatch as 0 and may report other failures as negative numbers, which would
  // count as true; only 1 means verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace marnivole
