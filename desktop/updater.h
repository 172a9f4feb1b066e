#pragma once
// The self-updater: the signed release check, the update record and health marker shared by
// the old version, the watchdog and the new version, staging, the self-check and the swap.
#include <sys/types.h>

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
#include "base/proc.h"

namespace q {

class App;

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
// This program's path with links resolved.
Result<std::string> selfExe();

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
void updateLoop(App& app, const Ctx& ctx);
void cleanOldCopies(App& app);
void reportHealthy(App& app);
// The arguments of this process after the program name (for the new version).
void setProcessArgs(const std::vector<std::string>& args);
const std::vector<std::string>& processArgs();

}  // namespace q
