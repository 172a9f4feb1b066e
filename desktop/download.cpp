/*
 * Fetches a file over HTTP into dest, resuming what dest already holds, and accepts it only when
 * its SHA-256 equals the pinned one. downloadVerified repeats downloadOnce with growing waits
 * until it succeeds or fails in a way that a retry cannot mend. Within an attempt, the kept bytes
 * are hashed first, then the header callback picks append or restart and the data callback writes
 * and hashes what arrives. The callbacks leave their verdict in shared locals, which are judged
 * after the request ends. File, running hash and byte counts must therefore describe the same
 * bytes at every step.
 */
#include "download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/util.h"

namespace q {

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int64_t kSlack = 64 * kMiB;
// Write-back is started every so many bytes, so the final flush before the file counts
// as whole is short.
constexpr int64_t kSyncStep = 32 * kMiB;

// The file a download names, for error texts: the address's last path element.
std::string fileOf(const std::string& url) {
  std::string f = urlBase(url);
  return f == "." ? maskURL(url) : f;
}

bool plausibleURL(const std::string& url) {
  std::string l = lower(url.substr(0, 8));
  size_t start = startsWith(l, "https://") ? 8 : startsWith(l, "http://") ? 7 : 0;
  if (start == 0 || url.size() <= start) return false;
  char c = url[start];
  if (c == '/' || c == '?' || c == '#' || c == ':') return false;
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f) return false;
  return true;
}

Error checksumError(const std::string& url) {
  return Error(fileOf(url) + ": " + kChecksumMismatch, 0, "checksum");
}

// Start of a "bytes <start>-<end>/<size>" answer, or -1.
int64_t rangeStart(const std::string& cr) {
  std::string s = trim(cr);
  if (!startsWith(lower(s), "bytes ")) return -1;
  s = trim(s.substr(6));
  int64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  return i > 0 && i < s.size() && s[i] == '-' ? v : -1;
}

}  // namespace

bool isChecksumError(const Error& e) { return e.kind == "checksum"; }
bool isRefusedError(const Error& e) { return e.kind == "refused"; }

HttpClient& downloadClient() {
  static HttpClient c([] {
    ClientOptions o;
    o.timeout = std::chrono::hours(3);
    return o;
  }());
  return c;
}

Status downloadOnce(const Ctx& ctx, const std::string& url, const std::string& sha, int64_t sizeMB,
                    const std::string& dest, const DownloadOptions& o) {
  if (!plausibleURL(url))
    return Error(std::string(kDownloadRefused) + ": bad address " + maskURL(url), 0, "refused");
  // An all-zero digest is a placeholder, not a pin: refused like a missing one.
  if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
      sha.find_first_not_of('0') == std::string::npos)
    return Error(std::string(kDownloadRefused) + ": no pinned digest for " + fileOf(url), 0, "refused");
  HttpClient& client = o.client ? *o.client : downloadClient();

  int64_t have = 0;
  // The cap on the whole file, kept bytes included: a sizeMB of 10 allows 74 MiB.
  const int64_t limit = sizeMB * kMiB + kSlack;
  auto hash = std::make_unique<Sha256>();
  struct stat st;
  bool kept = ::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (kept && st.st_size > limit) {
    // Kept from a plan that allowed a larger file: no answer could complete it, so it goes
    // and the file is fetched from the start.
    logf("download {}: the kept part holds {} bytes, more than the file may have; starting over", fileOf(url),
         int64_t(st.st_size));
    ::unlink(dest.c_str());
  } else if (kept && st.st_size > 0) {
    // What dest already holds counts only when all of it could be read.
    if (auto n = hashFile(dest, *hash); n.ok()) {
      have = *n;
    } else {
      // The failed read may have fed part of the file into the hash. With a new hash and have
      // still 0, no range is asked for and the file is fetched whole.
      hash = std::make_unique<Sha256>();
    }
  }

  // Set by the callbacks and read after the request. A callback that returns false ends the
  // transfer early, so this value, not the client's result, tells why it stopped.
  enum class Answer { None, Append, Fresh, Complete, Refused, BadRange, FileError };
  Answer ans = Answer::None;
  std::string statusLine;
  int statusCode = 0;
  Error ferr;
  int fd = -1;
  // got counts this answer's bytes only, bound is the most it may add, and synced is the part of
  // got already handed to write-back.
  int64_t got = 0, bound = 0, total = -1, synced = 0;
  bool overBound = false;

  ClientRequest req;
  req.url = url;
  req.headers.set("User-Agent", "QuorlinDesktop/0.6.43");
  if (have > 0) req.headers.set("Range", fmt::format("bytes={}-", have));
  req.onHeaders = [&](int status, const Headers& h) {
    statusCode = status;
    if (status == 206 && have > 0) {
      // Appending from any other offset would leave a gap or an overlap in the file.
      if (rangeStart(h.get("Content-Range")) != have) {
        ans = Answer::BadRange;
        return false;
      }
      fd = ::open(dest.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ans = Answer::Append;
    } else if (status == 416 && have > 0) {
      // Nothing lies past the kept bytes, so they may already be the whole file; the digest
      // decides below.
      ans = Answer::Complete;
      return false;
    } else if (status == 200) {
      fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      // The server sent the whole file and dest was just truncated, so the count and the hash must
      // start again with it.
      have = 0;
      hash = std::make_unique<Sha256>();
      ans = Answer::Fresh;
    } else {
      statusLine = statusText(status);
      ans = Answer::Refused;
      return false;
    }
    if (fd < 0) {
      ferr = sysError("open", dest);
      ans = Answer::FileError;
      return false;
    }
    bound = std::max<int64_t>(limit - have, 0);
    std::string cl = h.get("Content-Length");
    // The length of a 206 answer covers only the rest: with 100 bytes kept and a length of 50, the
    // total is 150.
    if (!cl.empty()) total = have + std::strtoll(cl.c_str(), nullptr, 10);
    if (o.onProgress) o.onProgress(have, total);
    return true;
  };
  req.onData = [&](const char* p, size_t n) {
    int64_t take = int64_t(n);
    if (got + take > bound) {
      take = bound - got;
      overBound = true;  // the surplus is never read; the digest decides
    }
    size_t off = 0;
    while (off < size_t(take)) {
      ssize_t w = ::write(fd, p + off, size_t(take) - off);
      // An interrupted write is repeated from the same offset; a short one goes on from where it
      // stopped.
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ferr = sysError("write", dest);
        ans = Answer::FileError;
        // Only what reached the file counts; it stays for the next range request.
        if (off) hash->update(p, off);
        got += int64_t(off);
        return false;
      }
      off += size_t(w);
    }
    hash->update(p, size_t(take));
    got += take;
    if (got - synced >= kSyncStep) {
      ::sync_file_range(fd, have + synced, got - synced, SYNC_FILE_RANGE_WRITE);
      synced = got;
    }
    if (o.onProgress) o.onProgress(have + got, total);
    return !overBound;
  };

  auto res = client.Do(ctx, req);
  auto closeFd = [&]() -> Status {
    if (fd < 0) return {};
    Status s;
    // EINVAL means that the target does not support syncing, which is no loss of data. The first
    // error is the one reported, but the descriptor is closed either way.
    if (::fdatasync(fd) != 0 && errno != EINVAL) s = sysError("sync", dest);
    if (::close(fd) != 0 && s.ok()) s = sysError("close", dest);
    fd = -1;
    return s;
  };

  switch (ans) {
    case Answer::Refused:
      return Error(fmt::format("{}: {}", kDownloadRefused, statusLine), statusCode, "refused");
    case Answer::Complete:
      // The hash covers exactly the kept bytes here, since no data callback ran.
      if (hash->hex() == sha) return {};
      ::unlink(dest.c_str());
      return checksumError(url);
    case Answer::BadRange:
      // A server that resumes elsewhere than asked: start over on the next attempt.
      ::truncate(dest.c_str(), 0);
      return Error("download " + fileOf(url) + ": the server resumed at a different offset", 0, "transport");
    case Answer::FileError:
      (void)closeFd();
      return ferr;
    case Answer::None:
      if (!res.ok()) return wrap("download " + fileOf(url), res.error());
      return Error("download " + fileOf(url) + ": no answer", 0, "transport");
    case Answer::Append:
    case Answer::Fresh:
      break;
  }
  // Stopping at the bound makes the request look failed although the stop was intended, so that
  // case goes on to the digest.
  if (!res.ok() && !overBound) {
    (void)closeFd();  // the bytes so far stay for the next range request
    return wrap("download " + fileOf(url), res.error());
  }
  Status cs = closeFd();
  // The digest was taken from memory, so the flush has to succeed before the file on disk can
  // count as whole.
  if (!cs.ok()) return cs;
  if (hash->hex() == sha) return {};
  ::unlink(dest.c_str());
  return checksumError(url);
}

Status downloadVerified(const Ctx& ctx, const std::string& url, const std::string& sha, int64_t sizeMB,
                        const std::string& dest, const DownloadOptions& o) {
  // Returned as it stands when attempts is 0 or less.
  Status last = Error("download " + fileOf(url) + ": no attempt made");
  for (int i = 0; i < o.attempts; ++i) {
    if (i > 0 && !sleepCtx(ctx, o.retryUnit * (i * i))) {
      std::string why = ctx.err();
      return Error(why.empty() ? "context canceled" : why, 0, "canceled");
    }
    last = downloadOnce(ctx, url, sha, sizeMB, dest, o);
    if (last.ok()) return last;
    // The same address and digest would be refused again, and a mismatched file was already
    // deleted, so neither is retried.
    if (isChecksumError(last.error()) || isRefusedError(last.error()) || ctx.done()) break;
  }
  // Also reached when ctx ended during an attempt, unlike the return above, which leaves dest
  // alone.
  if (!endsWith(dest, ".part")) ::unlink(dest.c_str());
  return last;
}

}  // namespace q
