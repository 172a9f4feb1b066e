#pragma once
// The security-software guard: notices engine files that antivirus or application control
// removed, changed or blocked, tells the member, holds the video engine back meanwhile, and
// runs the member's "try again" repair.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/task.h"
#include "enginecheck.h"

namespace q {

class Engines;

// One problem as the UI lists it.
struct avIssue {
  std::string engine;  // "llama", "llama-cuda", "sd", "sd-cuda" or "vidloom"
  std::string kind;    // "removed", "blocked" or "dll"
  std::string detail;
  bool gpu = false;
  bool operator==(const avIssue&) const = default;
};
json toJSON(const avIssue& i);

// The member's repair as the UI follows it.
struct avRepair {
  bool running = false;
  std::string step{}, result{}, detail{};
  int64_t at = 0;
};
json toJSON(const avRepair& r);

// The video engine's recorded files, kept in engines/vidloom.files.v2.json.
struct vlManifest {
  std::string tag;
  std::map<std::string, int64_t> marks;
  std::map<std::string, manifestFile> files;
};

struct AVGuardOptions {
  Duration firstWait{20000}, every{60000};
  Duration repairTimeout{30 * 60 * 1000};
  Duration testLimit{60000}, probeLimit{5000};
  // QUORLIN_AV_SECONDS sets the check interval (and caps the first wait at it).
  static AVGuardOptions fromEnv();
};

// What the guard asks of the rest of the node. The split hooks are unset where the node has no
// split controller, tell where it has no companion.
struct AVGuardHooks {
  Engines* engines = nullptr;  // none in a partial node
  std::string dataDir;
  // A private Python build exists for this platform: the video engine can be installed here.
  bool videoEngineBuilt = false;
  // The environment of a Python that ignores the member's own Python settings.
  std::function<std::vector<std::string>()> pythonEnv;
  // The environment an engine of the store runs in.
  std::function<Env(const std::string& engine)> engineEnv;
  std::function<std::string()> splitDir, splitStatus, torchKey, selftestFile;
  std::function<bool()> nodeFilesReady;
  std::function<Status(const Ctx&)> installNode;
  std::function<void()> reloadSplit, reloadSplitWhenIdle;
  // What the guard holds back or lets go changes what the node plans and takes.
  std::function<void()> kickPlanner, wakeWorker;
  std::function<void(const std::string& text)> tell;
};

class AVGuard {
 public:
  explicit AVGuard(AVGuardHooks h, AVGuardOptions o = {});
  ~AVGuard();
  AVGuard(const AVGuard&) = delete;
  AVGuard& operator=(const AVGuard&) = delete;
  // Cancels a repair in progress and waits for the guard's tasks.
  void Stop();

  void loop(const Ctx& ctx);
  void checkVidLoom();
  // (bad names relative to the split folder, detail); both empty when nothing is wrong.
  std::pair<std::vector<std::string>, std::string> verifyVidLoom();
  Status recordVidLoom();
  std::optional<vlManifest> readVLManifest() const;
  std::string vlManifestPath() const;
  void flagVidLoom(const std::string& status, std::vector<std::string> bad, const std::string& detail);
  // "" (no claim), "repairing", or the video engine's problem.
  std::string vidLoomHeld() const;
  Error vidLoomStartFailed(Error err);
  void vidLoomExited(const Error& err);
  std::vector<avIssue> Issues() const;
  std::map<std::string, std::string> Health() const;
  json State() const;
  void tellNew();

  void apiRepair(ServerRequest& req, ResponseWriter& w);
  bool startRepair();
  void setStep(const std::string& text);
  void runRepair();
  Status repairEngine(const Ctx& ctx, const std::string& engine);
  Status startTest(const Ctx& ctx, const std::string& engine);
  Status repairVidLoom(const Ctx& ctx);
  avRepair repairState() const;

  // Replaceable steps of the repair; the defaults act on the real engines.
  std::function<Status(const Ctx&, const std::string& exe)> probeStart;
  std::function<Status(const Ctx&)> reinstallSplitEngine;
  std::function<Status(const Ctx&, const std::string& engine)> ensureEngine;

 private:
  // The refusal-only flag: every finding was a file this computer would not let us open or run.
  struct finding {
    std::vector<std::string> bad;
    std::string detail;
    bool refused = false;
  };
  finding verify();
  std::string splitDir() const;
  // False, with a line, when no thread can be had.
  bool spawn(std::string_view what, std::function<void()> fn);

  AVGuardHooks h_;
  AVGuardOptions o_;
  mutable std::mutex mu_;
  std::string vlStatus_;
  std::vector<std::string> vlBad_;
  std::set<std::string> hashed_;
  avRepair repair_;
  std::set<std::string> said_;
  std::atomic<bool> repairing_{false};
  Ctx life_ = Ctx::withCancel(Ctx::background());
  DropLog drops_;
  TaskGroup tasks_;
};

// "access denied: locked by security software?" for a refusal of this computer, else the text.
std::string accessWords(const Error& err);
// The text shows that a library the engine needs could not be loaded.
bool dllMissing(std::string_view text);
// The guarded engines of the engine store, in the order they are listed.
inline constexpr const char* kGuardedEngines[] = {"llama", "llama-cuda", "sd", "sd-cuda"};

// Platform layer (avguard_linux.cpp): what "blocked" means on this system.
// A refusal to open or run a file: a permission or mandatory-access denial.
bool accessRefused(const Error& err);
// The file exists but may not be run here; the refusal, or nullopt.
std::optional<Error> execRefused(const std::string& path);
// The dynamic loader could not find or load a library the program needs.
bool loaderFailed(std::string_view output);
// classifyStart with this system's refusals counted as blocked.
int classifyHere(const std::optional<Error>& err);
// The private Python of the split folder, relative to it.
std::string vlPythonRel();

}  // namespace q
