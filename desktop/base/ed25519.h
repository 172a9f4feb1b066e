#pragma once
// Plain Ed25519 (no pre-hashing, no context) over OpenSSL.
#include <optional>
#include <string>
#include <string_view>

namespace q {

struct Ed25519Key {
  std::string seed;  // 32 bytes
  std::string pub;   // 32 bytes
};

// The key pair of a 32-byte seed; none for a seed of another length.
std::optional<Ed25519Key> ed25519FromSeed(std::string_view seed);
// The 64-byte signature of msg.
std::string ed25519Sign(const Ed25519Key& key, std::string_view msg);
// False for a key or signature of the wrong length as well as for a bad signature.
bool ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig);

}  // namespace q
