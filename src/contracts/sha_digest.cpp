/*
 * Computes SHA-1 and SHA-256 through OpenSSL and writes bytes as hexadecimal. Each algorithm is
 * fetched on first use and held in a function-local static; the digest template then runs one
 * init, update and final sequence on a context of its own. Failures at any of these steps surface
 * as exceptions.
 */
#include "contracts/sha_digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace marnivole {

namespace {

struct MdFree {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Hands over a reference that the caller must free; the statics below take it. If this throws, the
// static stays uninitialized and the next call fetches again.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("OpenSSL has no ") + name);
  return md;  // kept for the life of the process
}

const EVP_MD* sha1_md() {
  static const std::unique_ptr<EVP_MD, MdFree> md(const_cast<EVP_MD*>(fetched("SHA1")));
  return md.get();
}

const EVP_MD* sha256_md() {
  static const std::unique_ptr<EVP_MD, MdFree> md(const_cast<EVP_MD*>(fetched("SHA256")));
  return md.get();
}

// N must be the digest size of md, because EVP_DigestFinal_ex writes that many bytes into out
// before size is compared with N.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view prefix, std::string_view text) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  // Empty parts are skipped, as an empty view may hold a null pointer; hashing nothing leaves the
  // digest the same.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      (!prefix.empty() && EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size()) != 1) ||
      (!text.empty() && EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1) ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != N) {
    throw std::runtime_error("OpenSSL digest failed");
  }
  return out;
}

}  // namespace

Sha1Digest sha1(std::string_view prefix, std::string_view text) { return digest<20>(sha1_md(), prefix, text); }

Sha256Digest sha256(std::string_view text) { return digest<32>(sha256_md(), {}, text); }

void push_hex(std::string& out, const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.resize(start + 2 * size);
  char* text = out.data() + start;
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: 0xAF is written as "af".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
}

std::string sha256_hex(std::string_view text) {
  const Sha256Digest d = sha256(text);
  std::string out;
  out.reserve(64);
  push_hex(out, d.data(), d.size());
  return out;
}

}  // namespace marnivole
