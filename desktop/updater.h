#pragma once
// The self-updater: the signed release check, the update record and health marker shared by
// the old version, the watchdog and the new version, staging, the self-check and the swap.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/proc.h"
#include "config.h"

namespace q {

// The release-signing public key (44 characters of Base64) and the release base: build
// settings, linked in per program so that tests build with a key of their own.
extern const char* const kReleaseKey;
extern const char* const kReleaseBase;
std::string releaseKey();
// The maker's release base (…/latest/).
std::string releasesURL();

// Whether dotted version a is newer than b; missing or non-numeric parts count as 0.
bool newer(const std::string& a, const std::string& b);

// update-state.json: which update is under way and how earlier ones ended.
struct updateRecord {
  std::string from{}, to{}, exe{}, restore{}, saved{}, prevRun{};
  std::vector<std::string> args{};
  std::string phase{};
  int64_t started = 0;
  int64_t boots = 0;
  std::map<std::string, int64_t> fails{};
  std::map<std::string, std::string> blocked{};
  std::string last{};

  // Counts a failure; true when the version is now blocked.
  bool noteFail(const std::string& version, const std::string& reason);
  void succeeded(const std::string& version);
  // The stored reason when the version is never to be installed again, else "".
  std::string blockedFor(const std::string& version) const;
};

std::string recordToJSON(const updateRecord& r);
updateRecord loadUpdateRecord(const std::string& dataDir);
Status saveUpdateRecord(const std::string& dataDir, const updateRecord& r);
// Read-change-write under the process's record lock; a failed save is logged and the
// changed record is returned all the same.
updateRecord editUpdateRecord(const std::string& dataDir, const std::function<void(updateRecord&)>& change);

struct healthMarker {
  std::string version;
  int64_t pid = 0;
  int64_t at = 0;
};
healthMarker readHealthMarker(const std::string& dataDir);
Status writeHealthMarker(const std::string& dataDir, const healthMarker& m);

// The JSON text indented by two spaces, written through "<path>.tmp-<pid>" with mode 0600.
Status writeJSONAtomic(const std::string& path, const std::string& text);

// The release check.
struct releaseFile {
  std::string name, sha256;
  int64_t size = 0;
};
using releaseFiles = std::map<std::string, releaseFile>;
struct relCand {
  std::string base, version;
  releaseFiles files;
};
// The platform key of this build's files entry ("linux/amd64").
std::string platformFilesKey();
// GET with the updater's user agent; over limit bytes is an error, not a cut body.
Result<std::string> fetch(const Ctx& ctx, const std::string& url, size_t limit);
// Verifies sig (Base64 text) over data under key (Base64 text of 32 bytes).
bool verifySignature(const std::string& data, const std::string& sigText, const std::string& key);
Result<relCand> readManifest(const Ctx& ctx, const std::string& base, const std::string& key);
// The manifest text, once its signature is proved.
Result<relCand> parseReleaseManifest(const std::string& base, std::string_view body);
std::optional<relCand> pickRelease(const std::vector<relCand>& cands);
// The manifest bases of channel c below r, then the mirror (QUORLIN_API + "/download/").
Result<relCand> newestRelease(const Ctx& ctx, const std::string& base, const std::string& channel,
                              const std::string& key);

// Staging and the swap.
struct stagedUpdate {
  std::string run;
  std::function<Result<updateRecord>()> swap;
  std::function<void()> discard;
};
std::string windowsAppPath();
Result<stagedUpdate> stageExe(const std::string& exePath, const std::string& body);
Result<stagedUpdate> stageUpdate(const std::string& body);
// Moves staged over target, keeping target as target.prev; the kept path ("" when none).
Result<std::string> swapExeKeep(const std::string& target, const std::string& staged);

// A version started by the updater, the watchdog or a rollback.
struct startedVersion {
  std::unique_ptr<Child> proc;
  // Empty for a clean exit, else "exit status N" or "signal: …"; nullopt while it runs.
  std::optional<std::string> exited();
};
Result<startedVersion> startVersion(const std::string& path, const std::vector<std::string>& args,
                                    bool watched);
// The arguments a new version gets: ours with --background unless already headless or background.
std::vector<std::string> newVersionArgs(const std::vector<std::string>& ours);

Status selfCheck();
Status runSelfCheck(const std::string& path, const std::string& version,
                    Duration limit = std::chrono::seconds(180));

bool startupGuard(const std::string& dataDir);
void runWatchdog();
// The arguments of this process after the program name (for the new version).
void setProcessArgs(const std::vector<std::string>& args);
const std::vector<std::string>& processArgs();

// What an update attempt needs of the rest of the node.
struct UpdaterHooks {
  Store* store = nullptr;
  // Woken when a member or the network wants a check now.
  Wake* checkNow = nullptr;
  // Runs an attempt the UI asked for; the node waits for such tasks before it ends. An error
  // when no thread can be had.
  std::function<Status(std::function<void()>)> spawn;

  // What a swap waits for: keep-awake holding, running jobs, relayed video and chain work.
  std::function<bool()> held;
  std::function<int64_t()> runningJobs;
  std::function<bool()> relayingVideo;
  std::function<bool()> chainBusy;
  // The chain stage announces that it leaves for version v; stay() takes that back.
  std::function<void(const std::string& v)> leaving;
  std::function<void()> stay;
  // The worker takes no new jobs; undrain lets it take them again.
  std::function<void()> drain;
  std::function<void()> undrain;

  // The hand-over: the companion is told and stopped, then every child and the hub session.
  std::function<void()> farewell;
  std::function<void()> stopChildren;
  std::function<void()> stopNode;
  // A start-at-login entry left by an older install points at this copy again.
  std::function<void()> fixAutostart;
};

// The node's self-update: the periodic check, one attempt at a time, and its state for the UI.
class Updater {
 public:
  explicit Updater(UpdaterHooks h);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One update attempt; force installs even with automatic updates off. It does not return
  // when the hand-over succeeds.
  Status checkUpdate(const Ctx& ctx, bool force);
  // The update object of the state document, and the release channel of the next check.
  json UpdateState(const Settings& s);
  std::string channel();
  void setRingChannel(const std::optional<std::string>& channel);
  // Running work the update waits for, then every child activity stopped.
  void waitForJobs(const std::string& version);
  // Starts the watchdog (or the new version) and ends this process; returns only on failure.
  Status handOver(const updateRecord& rec);
  // The periodic check, for the node's whole life.
  void updateLoop(const Ctx& ctx);
  // Copies an earlier update left beside this program.
  void cleanOldCopies();
  // POST /api/update: an attempt on its own task; the answer waits for the release check.
  void apiUpdate(ServerRequest& req, ResponseWriter& w);

  AtomicText avail, state, step, seen;
  AtomicText wait;  // what a waiting update waits for; empty when it waits for nothing
  std::atomic<int64_t> at{0};
  std::atomic<bool> busy{false};  // one update attempt at a time
  // A UI request that asked for the attempt still awaits its answer: the hand-over waits for it.
  std::atomic<bool> answerDue{false};
  AtomicText ringChannel;

 private:
  void updStep(const std::string& step);

  UpdaterHooks h_;
};

}  // namespace q
