#pragma once
// Engine bundles: one tar.gz carrying a whole engine build for one platform and GPU
// backend, with bundle.json listing every file with its size and SHA-256. This module
// reads and proves bundles; it holds no state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace q::bundle {

struct Requires {
  std::optional<int64_t> VRAMMB, RAMMB, DiskGB;
};

struct File {
  std::string Path{};  // relative to files/, "/" as separator
  int64_t Size = 0;
  std::string SHA256{};  // hexadecimal, either case
  std::optional<uint32_t> Mode{};
  std::string Link{};  // set: a symbolic link with exactly this target
};

struct Manifest {
  int64_t Format = 0;
  std::string Engine, Version, OS, Arch, GPU;
  std::vector<std::string> Backends;
  std::vector<std::string> Path;
  std::vector<std::string> SelfTest;  // executable relative to files/, then its arguments
  std::string SelfTestExpect;
  std::optional<Requires> Req;
  std::vector<File> Files;
};

constexpr int64_t kFormat = 1;

// The known backends among backends, lower-cased, in the fixed order
// cuda, rocm, metal, vulkan, dml, cpu.
std::vector<std::string> Order(const std::vector<std::string>& backends);
// Reads and checks one bundle.json.
Result<Manifest> Read(const std::string& path);
// Parses the text of a bundle.json (what Read does after reading the file).
Result<Manifest> Parse(std::string_view text);
// Proves that an extracted files/ folder holds every listed file as listed.
Status Verify(const std::string& filesDir, const Manifest& m);
// Unpacks a bundle archive into destDir, then reads and proves it. The archive is unpacked
// and proved beside destDir and moved into it only when proved, so a failure leaves
// nothing of it in destDir.
Result<Manifest> Extract(const std::string& archivePath, const std::string& destDir);

}  // namespace q::bundle
