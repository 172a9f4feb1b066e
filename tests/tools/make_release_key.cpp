// Makes the build tree's test release key: an Ed25519 key pair the tests sign releases with.
// Writes the private half as a PKCS#8 PEM file (kept when one is there already, so a rebuild
// keeps trusting what earlier runs signed) and a header that defines QUORLIN_RELEASE_KEY as the
// Base64 of the public half, for the node builds that trust it.
#include <cstdio>
#include <string>

#include "base/ed25519.h"
#include "base/files.h"
#include "base/util.h"

using namespace q;

namespace {

// The DER of a PKCS#8 Ed25519 private key is this prefix and the 32-byte seed.
const std::string kPrefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
const std::string kBegin = "-----BEGIN PRIVATE KEY-----", kEnd = "-----END PRIVATE KEY-----";

// The seed of a PEM file this program (or `openssl genpkey -algorithm ed25519`) wrote.
std::string seedOf(const std::string& pem) {
  size_t b = pem.find(kBegin), e = pem.find(kEnd);
  if (b == std::string::npos || e == std::string::npos || e < b) return "";
  std::string body;
  for (char c : pem.substr(b + kBegin.size(), e - b - kBegin.size()))
    if (c != '\n' && c != '\r') body += c;
  auto der = base64Decode(body);
  if (!der.ok() || der->size() != kPrefix.size() + 32 || der->compare(0, kPrefix.size(), kPrefix) != 0) return "";
  return der->substr(kPrefix.size());
}

int fail(const std::string& what) {
  std::fprintf(stderr, "make_release_key: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: make_release_key <private key .pem> <header .h>");
  std::string pemPath = argv[1], headerPath = argv[2], seed;
  auto old = readFile(pemPath, 1 << 16);
  if (old.ok()) {
    seed = seedOf(*old);
    if (seed.empty()) return fail(pemPath + " holds no Ed25519 private key; remove it to make a new one");
  } else {
    seed = randomBytes(32);
    std::string b64 = base64Encode(kPrefix + seed);
    Status st = writeFileAtomic(pemPath, kBegin + "\n" + b64 + "\n" + kEnd + "\n", 0600);
    if (!st.ok()) return fail(pemPath + ": " + st.error().msg);
  }
  auto key = ed25519FromSeed(seed);
  if (!key) return fail("no key pair from the seed");
  Status st = writeFileAtomic(headerPath, "#define QUORLIN_RELEASE_KEY \"" + base64Encode(key->pub) + "\"\n", 0644);
  if (!st.ok()) return fail(headerPath + ": " + st.error().msg);
  return 0;
}
