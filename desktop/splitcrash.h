#pragma once
// Crash reports of the split stage and the engine logs the service asks for: the record both
// travel as, the evidence read from split.log, and the masks every text about this computer
// passes before it leaves.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace q {

struct splitCrash {
  std::string kind;  // "worker" or "node" for a crash, "requested" for a requested log
  std::string reason;
  std::vector<std::string> jobIds;
  std::string model, role, backend, gpu, version, log, fault, requestId;
};

// The record as compact JSON, cut to fit cap (fault, then log halved, then the reason).
std::string crashBody(splitCrash c, size_t cap);

struct logEvidence {
  std::string log, fault;
};
// The log's last n bytes (from a line start when one is near) and its last Python fault
// block, read from at most the file's last 256 KiB; invalid UTF-8 becomes "?". Unmasked.
logEvidence readLogEvidence(const std::string& path, size_t n);
// An 8 KiB tail and the fault, with the home folder and user names masked.
logEvidence readCrashEvidence(const std::string& path);
// The last n lines of the app log (its last 2 MiB) that tell of engine bundle installs.
std::string bundleLogLines(const std::string& path, size_t n);

// User names in profile paths ("/home/ann/x", "C:\Users\Ann\x") become "…".
std::string redactPaths(std::string_view s);
// The home folder becomes "~" (as written, with doubled backslashes, with slashes), then
// user names are masked.
std::string redactHome(std::string_view s);
std::string redactHomeAt(std::string_view s, const std::string& home);
// Every occurrence of a secret (8 characters or more) becomes "…".
std::string maskSecrets(std::string s, const std::vector<std::string>& secrets);
// The most of split.log that any text leaving the node is taken from: its last 256 KiB.
inline constexpr size_t kLogSentWindow = 256 * 1024;

// The secrets of the stage's starts, remembered while split.log may still hold their lines.
// An earlier start's engine lines can carry its token long after the next start began; a
// start whose secrets no longer occur in the log's sent window is forgotten, since the log
// only gains lines of later starts and a trim or rotation keeps at most a suffix of it.
class startSecrets {
 public:
  // The log's last kLogSentWindow bytes and a little more (so a secret cut by the window's
  // edge still counts); none when it cannot be told.
  using Window = std::function<std::optional<std::string>()>;
  // A start whose secrets are masked from now on; its id for end(). The ended starts none of
  // whose secrets occur in window() are forgotten first, so the set never outgrows the log.
  uint64_t begin(std::vector<std::string> values, const Window& window);
  // The start returned: its processes are killed and write nothing more.
  void end(uint64_t id);
  std::vector<std::string> all() const;
  size_t size() const;

 private:
  struct entry {
    uint64_t id;
    std::vector<std::string> values;
    bool ended = false;
  };
  mutable std::mutex mu_;  // also held while the window is read, so no start ends meanwhile
  std::vector<entry> starts_;
  uint64_t next_ = 1;
};

// Distinct non-empty ids in their first order, at most max.
std::vector<std::string> distinctIds(const std::vector<std::string>& ids, size_t max = 8);

// Platform layer (splitcrash_linux.cpp).
// The member's home folder without a trailing separator; "" when unknown.
std::string homeFolder();
// The last max bytes of a regular file; none when it cannot be read. Never reads more.
std::optional<std::string> readFileTail(const std::string& path, size_t max);

// The state of crash reports and requested logs; its lock is taken apart from the split's.
struct crashReporter {
  std::mutex mu;
  std::multiset<std::string> jobs;  // job ids in flight (a retried id may run twice)
  // Jobs that ended a moment ago: a call that failed because its engine died ends before the
  // exit is noticed, and it was still in flight at the crash.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> ended;
  std::optional<splitCrash> pending;
  std::optional<std::chrono::steady_clock::time_point> last;  // the last report's opening
  std::function<Status(const std::string& body)> post;       // empty: postCrash
  std::string askedID;

  void begin(const std::string& id);
  void end(const std::string& id);
  std::vector<std::string> inFlight();
};

}  // namespace q
