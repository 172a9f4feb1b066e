#pragma once
// Verified resumable downloads: every pinned file the node fetches goes through
// downloadVerified. Success means dest holds exactly the file whose SHA-256 was pinned.
#include <cstdint>
#include <functional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace q {

class HttpClient;

// Recognised by Error::kind, also when wrapped.
inline constexpr const char* kChecksumMismatch = "checksum mismatch; not installing";
inline constexpr const char* kDownloadRefused = "download refused";
bool isChecksumError(const Error& e);
bool isRefusedError(const Error& e);

struct DownloadOptions {
  HttpClient* client = nullptr;  // default: downloadClient()
  int attempts = 6;
  Duration retryUnit{5000};  // the wait before attempt i is i*i units
  // Bytes in dest so far and the expected whole (-1 while unknown), for the UI.
  std::function<void(int64_t have, int64_t total)> onProgress;
};

// The process's download client: its own connection pool, an overall time-out of 3 hours.
HttpClient& downloadClient();

// Fetches url into dest, resuming a partial dest with a range request, reading at most
// sizeMB MiB + 64 MiB, proving the SHA-256 as the bytes arrive, retrying transient failures
// with waits of 5, 20, 45, 80 and 125 s. On failure dest is deleted unless its name ends in
// ".part" (kept for resuming) or ctx ended during a wait. The folder of dest must exist.
[[nodiscard]] Status downloadVerified(const Ctx& ctx, const std::string& url, const std::string& sha,
                                      int64_t sizeMB, const std::string& dest, const DownloadOptions& o = {});

// One attempt; internal, visible to the tests.
[[nodiscard]] Status downloadOnce(const Ctx& ctx, const std::string& url, const std::string& sha, int64_t sizeMB,
                                  const std::string& dest, const DownloadOptions& o = {});

}  // namespace q
