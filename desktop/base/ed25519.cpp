/*
 * Builds OpenSSL key and digest objects from raw bytes for each call and frees them on return
 * through unique_ptr. Signing works from the seed alone; the public half is derived in
 * ed25519FromSeed, for whoever verifies.
 */
#include "base/ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace q {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::optional<Ed25519Key> ed25519FromSeed(std::string_view seed) {
  if (seed.size() != 32) return std::nullopt;
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!k) return std::nullopt;
  std::string pub(32, '\0');
  size_t n = pub.size();
  // n goes in as the buffer's size and comes back as the length written.
  if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != 32)
    return std::nullopt;
  return Ed25519Key{std::string(seed), pub};
}

std::string ed25519Sign(const Ed25519Key& key, std::string_view msg) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(key.seed), key.seed.size()));
  MdCtx c(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t n = sig.size();
  // The digest type is null because Ed25519 does its own hashing. A failed step gives an empty
  // string, which its length tells apart from a signature.
  if (!k || !c || EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(c.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(msg), msg.size()) != 1)
    return {};
  sig.resize(n);
  return sig;
}

bool ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(pub), pub.size()));
  MdCtx c(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for other errors, so
  // only 1 counts as verified.
  return k && c && EVP_DigestVerifyInit(c.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
         EVP_DigestVerify(c.get(), bytes(sig), sig.size(), bytes(msg), msg.size()) == 1;
}

}  // namespace q
