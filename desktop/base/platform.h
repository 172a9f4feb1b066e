#pragma once
// The running build's platform in Go's words: the service, the hub and the download tables
// key on "linux"/"darwin"/"windows" and "amd64"/"arm64". Any other build says "unknown",
// which matches no download row rather than fetching programs it cannot run.
#include <string>

namespace q {

inline std::string goOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

inline std::string goArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

// "<os>/<arch>", the key of the download tables ("linux/amd64").
inline std::string platformKey() { return goOS() + "/" + goArch(); }

}  // namespace q
