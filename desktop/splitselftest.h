#pragma once
// The Python worker's GPU self-test on this machine: its stored result, the diagnosis of a
// failure with the fix the member can apply, when a failure is tested again, and the small
// pieces the block check and the load test share with it (runners, line pickers, exit texts,
// the one-slot GPU check gate).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"
#include "base/proc.h"

namespace q {

inline constexpr int kNodeVersion = 48;  // the chain-node version of this build

struct selftestResult {
  bool ok = false;
  std::string backend, gpu, torch;
  json checks;  // null or an array of objects, kept as they came
  std::string error;
  int64_t rev = 0;
  std::string kind, fix, link, log;
  bool retried = false;
  int64_t at = 0;
};
// Compact JSON in the stored key order; empty fields are left out where the file leaves them out.
std::string selftestJSON(const selftestResult& r);
// Decodes the stored file or the worker's last line; none for anything but a JSON object
// whose known keys have their types.
std::optional<selftestResult> parseSelftest(std::string_view text);
// The error text, or every check as "name err=… ok=… error" joined by "; ".
std::string selftestSummary(const selftestResult& r);
std::string selftestErrText(const selftestResult& r);

// The runtime libraries the worker's wheels load (the platform layer finds them).
struct vcRuntime {
  std::vector<std::string> Missing;
  std::string MSVCP;  // the C++ runtime's version, "" when unknown
  std::string problem() const;
};
vcRuntime checkVCRuntime();  // platform layer
// Through a 60-second cache.
vcRuntime vcRuntimeNow();
bool versionBelow(std::string_view v, int major, int minor);
bool driverTooOld(std::string_view v, bool blackwell);

struct selftestFacts {
  std::string stdout_, stderr_, runError;  // runError: "" for a clean exit
  std::string os;                          // "linux", "windows"
  std::string nodeBackend;
  vcRuntime runtime;
  std::string driver;
  bool blackwell = false;
  bool timedOut = false;
};
// Completes r: rev, at and, for a failure, log, kind, error, fix and link.
void explainSelftest(selftestResult& r, const selftestFacts& f, int64_t now);
bool shouldRetest(const std::optional<selftestResult>& prev, const vcRuntime& now, int64_t nowUnix);

// Line pickers of worker output.
std::string matchLine(std::string_view text, std::string_view pattern);
std::string lastLine(std::string_view text);
std::string firstLine(std::string_view preferred, std::string_view text);

// How a worker run ended, as the diagnosis prints it: "exit status 3", "signal: killed",
// with the status name where one is known; "" for a clean exit.
std::string runErrorText(const RunResult& r);
std::string exitText(uint32_t status);

// The replaceable runners of the three worker runs.
using workerRunner = std::function<RunResult(const std::vector<std::string>& argv, Duration timeout,
                                             const RunOptions& o, const Ctx& ctx)>;
extern workerRunner selftestRunner, parityRunner, loadtestRunner;
extern std::function<std::string()> nvidiaDriverVersion;
extern std::function<vcRuntime()> vcRuntimeCheck;
// Engine-version gates: the worker has the block check, and walks its own ladder of paths.
extern std::function<bool()> parityCapable, ladderCapable;

// At most one block-check or load-test worker runs in the process.
class gpuCheckSlot {
 public:
  // Waits for the slot; false when ctx ended first.
  bool take(const Ctx& ctx);
  ~gpuCheckSlot();

 private:
  bool held_ = false;
};

// A worker's private temporary folder, made fresh and removed on every way out.
class workerTemp {
 public:
  explicit workerTemp(std::string path);
  ~workerTemp();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Output kept of one worker run: its last bytes, so the answer line survives chatter.
inline constexpr size_t kWorkerOutput = 1u << 20;

}  // namespace q
