#pragma once
// The split-inference controller: adopts split plan items, runs this member's chain stage
// (an engine process beside the chain node) and answers the chat and image jobs of the
// chains it leads.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/proc.h"
#include "config.h"
#include "download.h"
#include "peers.h"
#include "plan.h"
#include "splitblocks.h"
#include "splitcrash.h"
#include "splitimage.h"
#include "splitprune.h"
#include "splitloadtest.h"
#include "splitparity.h"
#include "splitselftest.h"

namespace q {

class Engines;

struct ChatResult {
  json answer;
  int64_t units = 0;
};

// A downloadable file of the install tables.
struct splitArtifact {
  std::string url;
  std::string sha256;
  int64_t sizeMB = 0;
};

// A folder of one install's own in the split folder: everything lands there and is renamed
// into place, so a cancelled or failed install removes only what it wrote. Open it under the
// install lock: the leftovers of earlier installs are removed first.
struct installStage {
  static Result<installStage> open(const std::string& dir);
  installStage(installStage&& o) noexcept;
  installStage& operator=(installStage&&) = delete;
  ~installStage();  // removes what is still in it
  // Every entry into dir, replacing a folder of the same name there.
  Status moveInto(const std::string& dir) const;
  std::string path;

 private:
  installStage() = default;
};

// Chain-node download table, by "<os>/<arch>", and the worker code archive.
std::map<std::string, splitArtifact> defaultNodeBuilds();
splitArtifact defaultWorkerArchive();
// The private Python's downloads, by "<os>/<arch>"; a platform without a row takes no split work.
const std::map<std::string, splitArtifact>& pythonBuilds();

// Compute backend of the Python-worker path from the machine facts: "cuda", "rocm", "xpu",
// "onnx", "mps" or "" (no usable GPU stack).
bool amdWindowsROCm(const std::string& gpuName);
bool intelXPU(const std::string& gpuName);
bool nvidiaBlackwell(const std::string& gpuName);
struct backendFacts {
  std::string platform;  // "linux/amd64"
  int64_t ramMB = 0;
  std::string gpuName, gpuVendor;  // of the first GPU; empty vendor and name: no GPU
  bool hasGPU = false;
  bool rocmOK = false;
  std::string rocmArch;                // "gfx1100"
  std::function<int()> macMajor;       // asked only on Apple silicon
};
bool splitAMDFor(const backendFacts& f);
std::string backendFor(const backendFacts& f);
std::string torchKeyFor(const std::string& backend, const std::string& os, const std::string& gpuName);

// Intervals and limits of a run; tests shorten them.
struct SplitOptions {
  Duration retryWait{60000};     // after a failed attempt
  Duration enginePause{5000};    // after the engines start, before the node
  Duration tick{15000};          // supervision
  Duration settle{90000};        // before reconciliation and loading checks
  int probeTries = 50;
  Duration probeStep{200};
  int nodeTries = 100;
  Duration nodeStep{200};
  Duration shardTimeout{900000};
  Duration peersTimeout{20000};
  Duration callTimeout{5000};    // supervision's status and info calls
  Duration believeNone{300000};  // before a loaded answer "none" is taken
  Duration crashWait{4000};      // a crash report gathers the exits that follow this long
  Duration crashQuiet{60000};    // from one crash report's opening to the next
  Duration logRetry{30000};      // between tries of a requested log
  Duration crashTimeout{20000};  // the crash call
  Duration selftestTimeout{600000};  // the worker's self-test
  Duration checkTimeout{1200000};    // one block-check or load-test run
  Duration videoWait{10000};         // between looks while a video job holds the GPU
  // Install tables; the built-in rows unless a test points them at its own host.
  std::map<std::string, splitArtifact> nodeBuilds = defaultNodeBuilds();
  splitArtifact workerArchive = defaultWorkerArchive();
  DownloadOptions download;  // of the chain node and the worker code
  // The private Python's builds and the hosts of the wheels it installs.
  std::map<std::string, splitArtifact> pythonBuilds = q::pythonBuilds();
  std::string torchIndex = "https://download.pytorch.org";
  std::string rocmWheels = "https://repo.radeon.com";
  // Share growth: while image jobs run, while the disk is short, after a failed chunk; the
  // plan check of a running download.
  Duration growBusyWait{20000};
  Duration growShortWait{600000};
  Duration growErrorWait{60000};
  Duration planCheck{5000};
  // The sweep of stale split files: the first after construction, then after each one.
  Duration sweepFirst{600000};
  Duration sweepEvery{86400000};
};

// What the controller needs from the rest of the node, wired by the App to its components.
// A hook left empty at construction is the controller's own step or, for another component,
// that component absent (idle, no claim).
struct SplitHooks {
  Store* store = nullptr;
  // The engine store; none in a partial node.
  std::function<Engines*()> engines;
  // The node's own UI address ("127.0.0.1:<port>"), and the port the engines' relay
  // addresses name.
  std::string uiAddr;
  std::function<std::string()> uiPort;
  std::function<std::string()> gamePaused;
  std::function<std::string()> vidLoomHeld;
  std::function<Error(Error)> vidLoomStartFailed;
  std::function<void(const Error&)> vidLoomExited;
  std::function<std::pair<std::vector<PlanItem>, bool>()> items;
  std::function<std::optional<PlanItem>()> splitItem;
  std::function<std::optional<PlanItem>()> coItem;
  // Engine installs of the engine store: the bundle folder, a plan file.
  std::function<Result<std::string>(const Ctx&, const std::string& engine, const std::string& version,
                                    const std::vector<std::string>& backends)>
      installBundle;
  std::function<Status(const Ctx&, const ModelFile&)> ensureFile;
  // Steps of the other engines' paths (image chain, Python worker, keeper); empty = not built here.
  std::function<Status(const Ctx&)> installImage;
  std::function<Status(const Ctx&)> installPython;
  std::function<Status(const Ctx&)> admit;
  std::function<Status(const Ctx&, const PlanItem&)> keeperFetch;
  // Set or clear the partner set's fetch function.
  std::function<void(std::function<Result<splitPeers>()>)> setPartners;
  // A stage process exited: (kind, the exit text); default reportCrash with the jobs in flight.
  std::function<void(const std::string& kind, const std::string& err)> reportCrash;
  // GPU kind of an installed bundle folder ("cpu", "cuda"...); "" when unknown.
  std::function<std::string(const std::string& bundleDir)> bundleGPU;
  // The recorded GPU refusal of an engine, which bundle installs and the heartbeat read.
  std::function<void(const std::string& engine, const std::string& why)> setGPURefused;
  std::function<std::string(const std::string& engine)> gpuRefusedWhy;
  // The machine facts behind the backend choice; tests give their own.
  std::function<backendFacts()> facts;
  // The engine self-test that ends a Python-worker preparation; empty = not built here.
  std::function<Status(const Ctx&)> selftest;
  // A chunk of a growing share, and the disk check before it (true: the disk is short).
  std::function<Status(const Ctx&, int64_t start, int64_t end, std::function<void(long long)> progress,
                       const PlanItem& item)>
      pullBlocks;
  std::function<bool(double needGB)> pruneFor;
  // Whole GiB free and in all on the models volume.
  std::function<int64_t(const std::string& dir)> diskFreeGB, diskTotalGB;
  // The keeper's report ({"kept": [...], "errors": {...}}); empty: no keeper.
  std::function<json()> keptReport;
  // Whether the worker's jobs hold the GPU.
  std::function<bool()> workerGPUBusy;
  // A local warning notice, shown once: (id, text, link).
  std::function<void(const std::string& id, const std::string& text, const std::string& link)> warn;
};

class Split {
 public:
  explicit Split(SplitHooks h, SplitOptions o = {});
  ~Split();
  Split(const Split&) = delete;
  Split& operator=(const Split&) = delete;

  void Reload();
  void ReloadWhenIdle();
  void Stop();
  std::string Status() const { return status_.get(); }
  json Report() const;
  bool Supported() const;
  double Progress() const;
  void SetHeadJobs(int n);
  int HeadJobs() const { return std::max(1, headJobs_.load()); }
  bool Busy() const { return busy_.load() > 0; }
  std::string modelsDir() const;
  std::string heldBlocks(const std::string& model) const;
  std::string heldNow(const std::string& model) const;
  // (model name, whole, found)
  std::tuple<std::string, bool, bool> installedModel(const std::string& model) const;
  bool hasParts(const std::string& model) const;
  std::string RelayTarget() const;
  // Where the local image engine listens: the second engine's port for a kelpd-img second
  // chain, else the main engine's.
  int imagePort() const;
  Result<ChildOptions> coWorker(int port, int nodePort, const PlanItem& item) const;
  // (base address, token) of the running image engine's text-encoder server.
  std::pair<std::string, std::string> TEServer() const;
  bool servesModel(const std::string& model) const;
  bool servesImage(const std::string& model) const;
  // The ids of the engine processes this controller started and still runs.
  std::set<int> enginePIDs() const;
  bool CanHead() const;
  Result<ChatResult> Chat(const Ctx& ctx, const std::string& model, const json& request);
  // (result, units = images made)
  Result<ChatResult> Image(const Ctx& ctx, const std::string& model, const std::string& input);
  Result<ChatResult> Video(const Ctx& ctx, const std::string& model, const std::string& input);
  // The running image engine's (port, worker token) for a job of kind ("image", "video").
  Result<std::pair<int, std::string>> imageEngineFor(const std::string& model, const std::string& kind) const;
  q::Status sendRequestedLog(const std::string& id);
  // Queues a crash report: exits close together make one report, then none for a while.
  void reportCrash(const std::string& kind, const std::string& reason, const std::vector<std::string>& jobIds);
  q::Status postCrash(const std::string& body);
  crashReporter crash;
  std::string python() const;
  std::string backend() const;
  std::string torchKey() const;
  std::string selftestFile() const;
  bool nodeFilesReady() const;
  q::Status ensureNode(const Ctx& ctx);
  std::string splitDir() const;
  std::string dir() const { return splitDir(); }
  Result<splitPeers> peers() { return peers(Ctx::background()); }
  Result<splitPeers> peers(const Ctx& ctx);

  // Stage steps, public for the range moves and the tests.
  q::Status installText(const Ctx& ctx);
  q::Status installImage(const Ctx& ctx);
  Result<ChildOptions> kpimgWorker(int workerPort, int nodePort, const PlanItem& item) const;
  // The token is the start's own; empty reads the current one.
  Result<ChildOptions> kelpdWorker(int port, const PlanItem& item, std::string token = {}) const;
  ChildOptions nodeCommand(const PlanItem& item, const PlanItem& co, const splitPeers& sp, int nodePort,
                           int workerPort, int coPort, const std::string& workerToken,
                           const std::string& apiKey, const std::string& nodeId, const std::string& uiPort) const;
  std::vector<std::string> engineEnv() const;
  q::Status loadInPlace(const Ctx& ctx, const std::string& model, const std::string& stack, int64_t start,
                        int64_t end);
  bool checkRunnable();
  // The longest loaded range of the item's model ("s:e"), "none", or "" (no answer, or the
  // engine prepares blocks for this GPU).
  std::string checkLoaded();
  bool engineListening() const;
  void noteKelpdExit(Duration sinceRunning);
  // Per-block sizes that a worker's have line gives for this machine's backend.
  void noteBlockMB(const std::string& model, const std::string& output);
  json blockMBReport() const;
  json onnxMBReport() const;
  bool splitAMD() const;

  // The Python-worker path: the private Python and its wheels, then the block share.
  q::Status prepareEngine(const Ctx& ctx);
  // The private Python interpreter, once: the first step of prepareEngine.
  q::Status installInterpreter(const Ctx& ctx);
  // The item a stage step works on, as adoption leaves it (also for the tests' steps).
  void useItem(const PlanItem& item);
  // One pip install into the private Python: "pip: ..." on failure.
  q::Status pipInstall(const Ctx& ctx, const std::vector<std::string>& args);
  q::Status installModel(const Ctx& ctx);
  q::Status installLeadShare(const Ctx& ctx, const PlanItem& item);
  q::Status pullPart(const Ctx& ctx, const std::string& components, const PlanItem& item);
  // The held-blocks string written to the share marker.
  Result<std::string> pull(const Ctx& ctx, bool full, int64_t start, int64_t end,
                           std::function<void(long long)> progress, const PlanItem& item);
  // (held-blocks string, ok)
  std::pair<std::string, bool> engineHave(const Ctx& ctx, const std::string& model, const Env& env);
  void grow(const Ctx& ctx, bool background, PlanItem item);
  // grow() in the background, one task at a time: a caller that finds one running leaves it be.
  void growBeside(const Ctx& ctx, const PlanItem& item);
  bool stillPlanned(const PlanItem& item) const;
  // A child of ctx that ends when the item leaves the plan.
  Ctx planCtx(const Ctx& ctx, const PlanItem& item);
  void freeDisk(const std::string& model, double needGB);
  std::chrono::system_clock::time_point lastUsed(const std::string& model) const;

  // Block-file pruning and the daily sweep.
  std::string usePath() const;
  json loadUse() const;
  void notePlanned(const std::vector<PlanItem>& items);
  std::vector<struct blockFile> blockFiles() const;
  void prune(double needGB);
  void sweepResidue(std::chrono::system_clock::time_point now);
  // The Python-worker path's self-test and admission checks.
  std::optional<selftestResult> selftestState() const;
  bool selftestFailed() const;
  q::Status selftest(const Ctx& ctx);
  void selftestNotice(const selftestResult& r);
  q::Status admit(const Ctx& ctx);
  q::Status admitItem(const Ctx& ctx, const PlanItem& item, bool head);
  q::Status admitParity(const Ctx& ctx, const std::string& held, const PlanItem& item);
  Result<std::optional<parityResult>> ensureParity(const Ctx& ctx, const std::string& held, const PlanItem& item);
  std::optional<parityResult> parityOf(const std::string& model) const;
  std::vector<std::string> parityEnv() const;
  std::optional<parityResult> parityReport() const;
  std::vector<parityResult> parityAll() const;
  void noteParity(const parityResult& r);
  std::string parityFile() const;
  std::string loadtestDevice() const;
  bool videoBusy() const;
  q::Status admitShare(const Ctx& ctx, const std::string& range, const PlanItem& item);
  bool loadtestCapable(const std::string& model) const;
  std::string loadtestFile() const;
  json loadtestCache() const;
  Result<loadtestRaw> runLoadtest(const Ctx& ctx, const std::string& model, const std::string& range,
                                  const std::string& device);
  json loadtestReport() const;  // the last judged load test, null before one

  // Plan adoption and range moves.
  bool adoptPlan();
  bool moveRange();
  std::string reconcilePlan();
  std::atomic<int64_t> reconciledAt{0};

  SplitHooks hooks;
  std::atomic<bool> diskShort{false};
  std::atomic<bool> kelpdForceCPU{false};
  std::atomic<int> kelpdEarlyExits{0};
  std::atomic<int64_t> failedAt{0};
  std::atomic<bool> runnable{false};
  std::atomic<bool> reloadPending{false}, rangePending{false}, moving{false}, growing{false}, preparing{false};
  std::atomic<int64_t> busy_{0};
  AtomicText share, serving, loaded, kelpdDevice, leaving;
  // "http://127.0.0.1:<port>/<path>" of the stage's processes, for tests: node, worker.
  int nodePortNow() const;

 private:
  struct exitNotice {
    std::string kind;
    std::string err;
  };
  using Proc = std::shared_ptr<Child>;

  void runLoop(Ctx ctx);
  q::Status start(const Ctx& ctx);
  q::Status supervise(const Ctx& ctx, std::vector<Proc> procs, std::shared_ptr<Queue<exitNotice>> exits,
                      bool hadPartners, std::string nodeBlocks);
  // A task that this object outlives.
  void background(std::function<void()> fn);
  q::Status startRun(std::function<void()> fn);
  q::Status startDeferred();
  void killAll(const std::vector<Proc>& procs);
  // Under mu_: cancels the run and kills its processes; nothing of it is served any more.
  void endRun();
  Result<Proc> startProc(ChildOptions o);
  void waitNode(const Ctx& ctx, int port);
  std::string kelpdInfoDevice(const Ctx& ctx, int port, const std::string& token);
  std::string logPath() const;
  // The isolated Python environment with the engine entries, as the node and the Python worker start.
  Env pythonEnv() const;
  void sendCrash();
  std::vector<std::string> secrets() const;
  // The tail of split.log that a start's pruning of earlier secrets reads.
  std::optional<std::string> sentLogWindow() const;
  std::string selftestGPU() const;
  void moveTask(Ctx ctx, std::string model, std::string stack, int64_t x, int64_t y, PlanItem next, std::string v);
  std::string kelpdBundleDir() const;
  PlanItem itemCopy() const;
  PlanItem coItem() const;
  std::string markerPath(const std::string& model, bool full) const;
  void sweepLoop();
  // The worker module run under the private Python: argv and environment.
  std::vector<std::string> workerArgv(std::vector<std::string> args) const;
  struct parityRun {
    std::vector<std::string> lines;
    std::string runErr;
    bool timedOut = false;
  };
  Env workerEnv(const std::string& tmp, const std::vector<std::string>& dropPrefixes,
                const std::vector<std::string>& extra) const;
  Result<parityRun> execParity(const Ctx& ctx, const std::string& model, int64_t block, const std::string& device,
                               const std::vector<std::string>& args, const std::vector<std::string>& extraEnv);
  Result<std::optional<parityResult>> parityLadder(const Ctx& ctx, parityResult base);
  Result<std::optional<parityResult>> parityLadder27(const Ctx& ctx, parityResult base);
  Result<parityRaw> runParity(const Ctx& ctx, const parityResult& v, const std::vector<std::string>& env);
  void refreshHave(const Ctx& ctx, const std::string& model);

  SplitOptions opts_;
  Ctx life_ = Ctx::withCancel(Ctx::background());  // ends the waits of reports at destruction
  AtomicText status_{"off"};
  std::atomic<int> headJobs_{1};
  mutable std::mutex mu_;
  std::mutex installMu_;  // one engine install at a time
  Ctx runCtx_;
  bool haveRun_ = false;
  std::vector<Proc> procs_;
  int nodePort_ = 0, workerPort_ = 0, coPort_ = 0;
  std::string workerToken_, apiKey_;
  startSecrets startSecrets_;  // of this start and the earlier ones the log still holds
  bool head_ = false;
  std::string stageEngine_;  // the engine the running stage was started with
  PlanItem item_, co_;
  std::atomic<int> activeRuns_{0};  // run-loop and move tasks; each ends when its context does
  std::once_flag sweepOnce_;
  // Stage tasks that found no thread, started in order as soon as threads can be had.
  std::mutex deferMu_;
  std::vector<std::function<void()>> deferred_;
  Retry deferRetry_;
  mutable std::mutex blockMu_;
  std::map<std::string, json> blockMB_;
  mutable std::mutex checkMu_;  // the noted block checks and the last load test
  std::map<std::string, parityResult> parity_;
  std::optional<parityResult> parityLast_;
  json loadtest_;
  // The self-test file as last read, with what identified that version of it.
  mutable std::mutex selftestMu_;
  mutable std::string selftestSeen_;
  mutable std::optional<selftestResult> selftestRead_;
};

// The units of a chat answer: its usage.completion_tokens when that is a number, else 0; a
// number that is no count of tokens (negative, fractional, past 2^31) is an error.
Result<int64_t> chatUnits(const json& answer);
// The preparation text of an engine's /info answer for a model, or "".
std::string preparingText(const std::string& model, const json& preparing);
// The longest loaded shard range of a model, "s:e" (first of equal ones), or "none".
std::string loadedRange(const std::string& model, const json& shards);
// Stage identity: items that differ only in what a running stage can take over.
bool sameButRange(const PlanItem& a, const PlanItem& b);
bool loadedCovers(const std::string& loaded, int64_t a, int64_t b);
bool parseBlocksEnv(const std::string& v, int64_t* x, int64_t* y);

// The three video models of the split worker path.
extern const char* const splitModels[3];
// Wheel installs of the private Python.
std::vector<std::string> torchSpecs(const std::string& key, const std::string& torchIndex, const std::string& rocmWheels);
const std::vector<std::string>& workerPackages();
std::vector<std::string> onnxPackages(const std::string& key);
// The marker of an installed wheel key, a name in the split folder.
std::string packageMarker(const std::string& key);
std::string installingText(const std::string& backend);
// The process environment cleaned of Python's per-user settings.
std::vector<std::string> pyIsolatedEnv();
// The excerpt of split.log that an exit error carries: "" or " — " and the lines.
std::string crashTail(const std::string& logPath);

}  // namespace q
