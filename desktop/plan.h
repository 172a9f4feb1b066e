#pragma once
// The plan the service returns to every heartbeat: its records and their JSON forms, the
// pure rules over plan lists (equality, item pickers), and the Planner that sends the
// heartbeat and holds the current plan.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/task.h"
#include "base/util.h"

namespace q {

struct ModelFile {
  std::string flag;  // engine flag before the file's path; "-m" when empty
  std::string url;
  std::string sha256;
  int64_t sizeMB = 0;
  bool operator==(const ModelFile&) const = default;
};

struct TaskSpec {
  std::string kind;
  std::string api;
  std::string runtime;
  std::string accel;
  bool gpu = false;
  std::string image;
  std::string digest;
  int64_t port = 0;
  std::string health;
  std::string path;
  std::map<std::string, std::string> env;
  bool network = false;
  double cpus = 0;
  int64_t memMB = 0;
  std::string engine;
  std::vector<ModelFile> files;
  std::vector<std::string> args;
  int64_t timeoutSec = 0;
  int64_t idleMin = 0;
  int64_t version = 0;
  std::string variant;

  // An empty env, files or args given as [] or {} encodes differently from one that
  // was null or missing, and so makes a different item.
  bool envGiven = false;
  bool filesGiven = false;
  bool argsGiven = false;
};

struct PlanItem {
  std::string model;
  std::string role;
  double budgetGB = 0;
  bool textCPU = false;
  double needGB = 0;
  std::optional<TaskSpec> task;  // present: the item is a task
  int blockStart = 0;
  int blockEnd = 0;
  std::string format;
  std::string engine;
  int blocks = 0;
  std::string packURL;
  std::string packSHA;
  int64_t packMB = 0;
  bool parts = false;
  std::vector<std::string> chain;
  std::vector<ModelFile> leadFiles;
  std::vector<std::string> leadArgs;
  std::string kind;
  std::string teNode;
  std::vector<ModelFile> teFiles;
  std::string teFamily;

  bool hasTask() const { return task.has_value(); }
  // The item's slice as a model file: only with an address and a whole SHA-256.
  std::optional<ModelFile> pack() const {
    if (packURL.empty() || packSHA.size() != 64) return std::nullopt;
    return ModelFile{"", packURL, packSHA, packMB};
  }
  bool hasRange() const { return blockStart < blockEnd; }
};

struct beatAnswer {
  std::vector<PlanItem> plan;
  std::optional<std::vector<std::string>> taskImages;  // present (even empty) prunes others
  std::optional<std::string> channel;                  // absent or null: no change
  std::string sendLog;
};

// Bounds on what an answer may hold; more is an error, never a silent cut.
inline constexpr size_t kMaxAnswerBytes = 8u << 20;
inline constexpr size_t kMaxPlanItems = 1024;
inline constexpr size_t kMaxListEntries = 4096;
inline constexpr int kMaxJSONDepth = 32;
// Values in one answer: its decoded tree stays within a few times the answer's bytes.
inline constexpr size_t kMaxAnswerValues = size_t(1) << 18;
// Block numbers of a split model (real ones have a few thousand blocks at most): every
// walk over a range stays cheap, and its arithmetic cannot overflow.
inline constexpr int kMaxBlocks = 65536;
// A file of up to 4 TiB and a task of up to 30 days: sizes become byte counts and times
// become milliseconds without overflow, and a negative one is no size at all.
inline constexpr int64_t kMaxFileMB = int64_t(1) << 22;
inline constexpr int64_t kMaxTaskSec = 30 * 24 * 3600;

// Decodes a heartbeat answer. Unknown keys are ignored, missing or null ones keep their
// defaults, key names match in any letter case; a value of the wrong type, an oversized
// list or body, or a body that is not a JSON object is an error naming where it failed.
Result<beatAnswer> decodeBeatAnswer(std::string_view body);
// The plan list alone (a JSON array or null).
Result<std::vector<PlanItem>> decodePlan(const json& v);

// Encodings in field order, omitempty keys left out when zero or empty.
ojson toJSON(const ModelFile& f);
ojson toJSON(const TaskSpec& t);
ojson toJSON(const PlanItem& it);
// The text two items are compared by: the encoding without `chain`.
std::string itemKey(const PlanItem& it);
// Same items as multisets, ignoring order and `chain`.
bool samePlan(const std::vector<PlanItem>& a, const std::vector<PlanItem>& b);
// The field values in field order, for the "plan: " log line.
std::string formatPlan(const std::vector<PlanItem>& items);

// This build carries chain-node version 48; models that need a newer one are left out
// of the split pickers.
inline constexpr int kChainNodeVersion = 48;
int minNodeVersion(std::string_view model);
bool passesGate(const PlanItem& it);

bool isStageRole(std::string_view role);  // "head" or "part"
bool isKelpdEngine(std::string_view engine);  // "kelpd" or "kelpd-img"

std::optional<PlanItem> pickSplit(const std::vector<PlanItem>& items);
std::optional<PlanItem> pickHold(const std::vector<PlanItem>& items);
std::optional<PlanItem> pickCo(const std::vector<PlanItem>& items);
std::optional<PlanItem> pickGroup(const std::vector<PlanItem>& items);
// The split item of a list for change detection: a stage, else a "hold" item.
std::optional<PlanItem> splitOf(const std::vector<PlanItem>& items);
std::optional<PlanItem> coOf(const std::vector<PlanItem>& items);
// The local UI's text stage; null when there is none.
json textPartOf(const std::vector<PlanItem>& items, const std::string& nodeId);

struct PlannerOptions {
  Duration interval{60000};   // between beats
  Duration retry{15000};      // after a failed beat
  Duration maxSkip{600000};   // longest an unchanged report goes unposted
  Duration postTimeout{20000};
};

// One beat's report as the components give it: the body with every key except `held`,
// `meshLive` and `mesh`, which are added with the signature.
struct BeatReport {
  json body = json::object();
  std::vector<std::string> held;   // keys of the cached plan files
  json links = json::object();     // member id -> {"path","rttMs"}
  bool containersOk = false;       // the container runtime check succeeded
};

// What the planner needs from the rest of the node. Start-up wires these to the App's
// components; tests put fakes in. Empty hooks are skipped.
struct PlannerHooks {
  std::function<bool()> shouldRun;        // signed in and sharing enabled
  std::function<std::string()> nodeToken;
  std::function<std::string()> nodeId;
  std::function<std::string()> apiBase;
  std::function<HttpClient&()> client;  // the shared service transport
  std::function<BeatReport(const Ctx&)> gather;
  std::function<std::string()> hubStatus;
  std::function<std::string()> splitStatus;
  std::function<void()> splitReloadWhenIdle;
  std::function<void(const std::string&)> notifyRole;
  std::function<void()> reloadGroups;
  std::function<void()> kickKeeper;
  std::function<void(const std::string&)> sendRequestedLog;
  std::function<void(const std::optional<std::string>&)> setRingChannel;
  std::function<void(const std::vector<PlanItem>&)> keepServers;
  std::function<void(const std::vector<std::string>&)> pruneImages;
  std::function<void(const Headers&, std::chrono::system_clock::time_point sent,
                     std::chrono::system_clock::time_point arrived)>
      noteServerDate;
  // Runs a task of its own (the reloads, the log request, the pruning); tests run it inline.
  // An error when no thread can be had.
  std::function<Status(std::function<void()>)> spawn;
  std::function<Clock::time_point()> now;
  // GPU backend probe inputs: a GPU exists and the gpu setting is on; the installed
  // kelpd bundle's backend ("" while none is installed); a recorded GPU refusal.
  std::function<bool()> gpuWanted;
  std::function<std::string()> kelpdBackend;
  std::function<std::string()> gpuRefusedWhy;
  std::function<bool()> rocmUsable;
  std::function<void(const std::vector<std::string>&)> maybeMigrate;
};

// The signature a report is compared by: free disk floored to a multiple of 5 GB,
// progress cut to one decimal, `busy` and the per-link details left out, `held` and
// the number of live links counted.
std::string beatSignature(const json& body, const std::vector<std::string>& held, const json& links);
int64_t meshLiveCount(const json& links);
// The posted body: the report with `held`, `meshLive` and `mesh` added.
json beatBody(json body, const std::vector<std::string>& held, const json& links);
// Whether an unforced beat may be skipped.
bool skipBeat(bool forced, std::string_view hubStatus, const std::string& sig, const std::string& lastSig,
              std::optional<Clock::time_point> lastBeat, Clock::time_point now, Duration maxSkip);

// How many head jobs may run at once for a GPU memory figure.
int headJobsFor(int64_t vramMB);

// The working GPU backends that every bundle install passes on; empty until the probe
// first finds one.
std::vector<std::string> extraBackends();
void setExtraBackends(std::vector<std::string> v);

class Planner {
 public:
  explicit Planner(PlannerHooks h, PlannerOptions o = {});
  ~Planner();
  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;

  // Restarts the heartbeat loop when signed in and sharing; the held plan stays.
  void Reload();
  void Stop();
  // Forces the next beat and wakes the loop.
  void Kick();

  // Copies of the current items; empty before any plan arrived.
  std::vector<PlanItem> Items() const;
  // A plan has arrived at least once in this process.
  bool got() const;
  std::optional<PlanItem> SplitItem() const;
  std::optional<PlanItem> HoldItem() const;
  std::optional<PlanItem> CoItem() const;
  std::optional<PlanItem> GroupItem() const;
  json textPart() const;
  // The plan version: rises on every plan change and when the GPU probe finds a backend.
  int64_t version() const { return ver_.load(); }

  // Stores a plan from a heartbeat answer and triggers what a change needs.
  void set(std::vector<PlanItem> items);
  // One beat; success also when skipped.
  Status beat(const Ctx& ctx);

  bool UseCUDA() const;
  bool GPUWorks() const;
  std::vector<std::string> gpuBackends(const Ctx& ctx);
  std::vector<std::string> reportedBackends(const Ctx& ctx);

  const PlannerHooks& hooks() const { return h_; }

 private:
  void loop(const Ctx& ctx);
  std::vector<std::string> gpuBackendsProbe(const Ctx& ctx);
  void spawnOrRun(const std::function<void()>& fn);
  void fillDefaults();

  PlannerHooks h_;
  PlannerOptions o_;

  mutable std::mutex mu_;
  std::vector<PlanItem> items_;
  bool got_ = false;
  Ctx cancel_;
  bool running_ = false;
  std::vector<std::string> backends_;
  bool useCUDA_ = false;
  bool probed_ = false;
  std::string lastSig_;
  std::optional<Clock::time_point> lastBeat_;

  std::atomic<int64_t> ver_{0};
  std::atomic<bool> forceBeat_{false};
  // Set when a plan change has just restarted the stage, so the loop does not start it twice.
  std::atomic<bool> splitRestarted_{false};
  Wake kick_;

  // Loops: the current one and any cancelled one still finishing its beat.
  TaskGroup loops_;
  // The tasks a beat starts, through the spawn hook.
  TaskGroup tasks_{[this](std::function<void()> fn) { return h_.spawn(std::move(fn)); }};
  DropLog drops_;
  Retry loopRetry_;
};

}  // namespace q
