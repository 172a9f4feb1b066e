/*
 * Runs this member's share of a split model: installs the engine and node programs, starts them as
 * child processes, watches them and reports their state. Reload ends the current run, checks
 * settings and plan, and hands a fresh context to runLoop, which installs, calls start, stays in
 * supervise while the stage lives, and then tries again. mu_ guards the plan items, ports, tokens
 * and process list; a run checks its context under that lock before it writes, so a cancelled run
 * can't overwrite its successor. ReloadWhenIdle first tries to take a new plan without a restart.
 */
#include "split.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "account.h"
#include "archive.h"
#include "engines.h"
#include "enginecheck.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/task.h"
#include "base/util.h"
#include "nethealth.h"
#include "disk.h"
#include "rocm.h"
#include "sysinfo.h"
#include "worker.h"

namespace q {

const char* const splitModels[3] = {"ltx-video-2b", "ltx-video-13b", "ltx-video-13b-098"};

namespace {

const std::string& kelpdVersion() { return bundleEngines().at("kelpd"); }
// Chat lets the client read one byte more than this, so an answer that is too long can be told
// from one of exactly 8 MiB.
constexpr size_t kChatMax = 8u << 20;
constexpr size_t kRefusalBody = 400;
constexpr size_t kTailBytes = 16384;
constexpr size_t kReportLogBytes = 4000;
// split.log grows with every start; past this it is moved aside once, so it never fills the disk.
constexpr int64_t kSplitLogCap = int64_t(64) << 20;
constexpr int64_t kReconcileEvery = 600;  // seconds between reloads asked for by reconciliation

// Calls to local processes: no overall time-out; the caller's context bounds each call.
HttpClient& localClient() {
  // One client, built on first use and shared by all threads. With redirects off, a local process
  // can't send a request and its key on to another address.
  static HttpClient c([] {
    ClientOptions o;
    o.followRedirects = false;
    o.http2 = false;
    return o;
  }());
  return c;
}

// A JSON post to the local chain node with the run's bearer key.
ClientRequest nodePost(int port, const std::string& path, const std::string& key, std::string body,
                       size_t maxBody) {
  ClientRequest rq;
  rq.method = "POST";
  rq.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  rq.headers.set("Authorization", "Bearer " + key);
  rq.headers.set("Content-Type", "application/json");
  rq.body = std::move(body);
  rq.hasBody = true;
  rq.maxBody = maxBody;
  return rq;
}

bool chainEngine(const std::string& e) { return isKelpdEngine(e); }

// The layer stack a chain engine's blocks are loaded as.
std::string stackOf(const std::string& engine) { return engine == "kelpd-img" ? "dit" : "transformer"; }

// A chain item's planned range; an item without one means the whole model.
std::pair<int64_t, int64_t> chainRange(const PlanItem& it) {
  // With 48 blocks, a range of 0 to 0 becomes {0, 48}, while 12 to 24 stays as it is. If the block
  // count is 0 too, the range stays empty and start refuses the item.
  int64_t a = it.blockStart, b = it.blockEnd;
  if (a == 0 && b == 0) b = it.blocks;
  return {a, b};
}
// Whole seconds as Go writes a duration: "12s", "1m5s", "2h0m3s".
std::string durationText(std::chrono::seconds d) {
  int64_t t = d.count(), h = t / 3600, m = t / 60 % 60, sec = t % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// The end is exclusive, so "0:12" means blocks 0 to 11. It has the form parseBlocksEnv reads, and
// moveRange compares it as text with what is being served; both depend on this format.
std::string servedBlocks(const PlanItem& it) {
  auto [a, b] = chainRange(it);
  return a < b ? fmt::format("{}:{}", a, b) : "";
}

// How a process ended, as Go's exit errors read. From the wait status, not a folded code: an
// engine's own exit 134 is not a signal.
std::string exitText(std::optional<procEnd> end) {
  if (!end) return "still running";
  if (end->signal) return signalText(end->signal);
  return "exit status " + std::to_string(end->code);
}

// Cuts at the first "=", so "A=b=c" sets A to "b=c". Entries without "=" or without a name are
// dropped.
Env envOf(const std::vector<std::string>& entries) {
  Env e;
  for (const auto& kv : entries) {
    auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    e.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return e;
}

// The number must reach the end of the text and lie between 1 and 1048576; "8x", "0" and a number
// too large for long all give def.
int positiveEnvInt(const char* name, int def) {
  std::string v = getenvStr(name);
  if (v.empty()) return def;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  if (*end != '\0' || n < 1 || n > 1 << 20) return def;
  return int(n);
}

// The variable wins. Otherwise half the processors, held between 1 and 4: 2 give 1, 6 give 3 and
// 16 give 4. hardware_concurrency may answer 0 when it doesn't know, which the clamp turns into 1.
int kelpdThreads() {
  int n = positiveEnvInt("QUORLIN_KELPD_THREADS", 0);
  if (n > 0) return n;
  int cpus = int(std::thread::hardware_concurrency());
  return std::clamp(cpus / 2, 1, 4);
}

}  // namespace

std::map<std::string, splitArtifact> defaultNodeBuilds() {
  // Rows of this deployment's download host. Their digests are not known here, so the rows carry
  // none and a download of them is refused.
  const std::string base = std::string(kDefaultAPI) + "/download/vidloom/";
  return {
      {"linux/amd64", {base + "vidloom-48-linux-amd64", "", 8}},
      {"linux/arm64", {base + "vidloom-48-linux-arm64", "", 8}},
      {"windows/amd64", {base + "vidloom-48-windows-amd64.exe", "", 8}},
      {"darwin/arm64", {base + "vidloom-48-darwin-arm64", "", 8}},
      {"darwin/amd64", {base + "vidloom-48-darwin-amd64", "", 8}},
  };
}

splitArtifact defaultWorkerArchive() {
  return {std::string(kDefaultAPI) + "/download/vidloom/vidloom-34-worker.tgz", "", 1};
}

// Reads the version out of the linux/amd64 address, once. In ".../vidloom/vidloom-48-linux-amd64"
// the search skips the folder, which is followed by "/" and not "-"; the 9 characters of
// "/vidloom-" are dropped, "48" is left before the next "-", and 48 > 20 gives true. An address of
// another shape gives false.
bool nodeBlocksBinary() {
  static const bool on = [] {
    auto rows = defaultNodeBuilds();
    auto it = rows.find("linux/amd64");
    if (it == rows.end()) return false;
    auto p = it->second.url.find("/vidloom-");
    if (p == std::string::npos) return false;
    std::string rest = it->second.url.substr(p + 9);
    std::string digits = rest.substr(0, rest.find('-'));
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
    return std::stol(digits) > 20;
  }();
  return on;
}

// ---- construction -------------------------------------------------------------

const std::map<std::string, splitArtifact>& pythonBuilds() {
  // No digest of these builds is pinned here, so their download is refused until one is.
  static const std::map<std::string, splitArtifact> rows = [] {
    const std::string base =
        "https://github.com/astral-sh/python-build-standalone/releases/download/20261026/cpython-3.12.16+20261026-";
    // There is no row for darwin/amd64, although the node builds have one; Supported looks for the
    // platform here and so answers false on it.
    std::map<std::string, splitArtifact> m;
    for (auto [platform, target, mb] : {std::tuple{"linux/amd64", "x86_64-unknown-linux-gnu", 68},
                                        std::tuple{"linux/arm64", "aarch64-unknown-linux-gnu", 53},
                                        std::tuple{"windows/amd64", "x86_64-pc-windows-msvc", 47},
                                        std::tuple{"darwin/arm64", "aarch64-apple-darwin", 25}})
      m[platform] = {base + target + "-install_only.tar.gz", "", mb};
    return m;
  }();
  return rows;
}

namespace {
// Only the name is lowered, so the keys must be written in lower case. They match anywhere in the
// name: "rx 7900" also finds "AMD Radeon RX 7900 XTX".
bool nameHasAny(const std::string& name, std::initializer_list<const char*> keys) {
  std::string n = lower(name);
  for (const char* k : keys)
    if (n.find(k) != std::string::npos) return true;
  return false;
}
}  // namespace

bool amdWindowsROCm(const std::string& n) {
  return nameHasAny(n, {"rx 9070", "rx 9060", "rx 7900", "rx 7800", "rx 7700", "r9700", "w7900", "w7800", "8060s",
                        "8050s", "8040s", "890m", "880m"});
}
bool intelXPU(const std::string& n) { return nameHasAny(n, {"arc"}); }
bool nvidiaBlackwell(const std::string& n) { return nameHasAny(n, {"rtx 50", "blackwell", "b200", "b100", "gb200"}); }

bool splitAMDFor(const backendFacts& f) {
  return f.platform == "linux/amd64" && f.rocmOK && !startsWith(f.rocmArch, "gfx12");
}

// The first match wins, so the order matters: onnx is the fallback for AMD and Intel cards that no
// earlier line took. On darwin/arm64 the answer is mps or nothing, and the macOS version is asked
// for last because that starts a program. "" means no backend, and Supported is then false.
std::string backendFor(const backendFacts& f) {
  if (f.platform == "darwin/arm64") return f.ramMB >= 15000 && f.macMajor && f.macMajor() >= 14 ? "mps" : "";
  if (!f.hasGPU) return "";
  if (f.gpuVendor == "NVIDIA") return "cuda";
  if (splitAMDFor(f)) return "rocm";
  if (f.gpuVendor == "AMD" && amdWindowsROCm(f.gpuName)) return "rocm";
  if (f.gpuVendor == "Intel" && intelXPU(f.gpuName)) return "xpu";
  if (f.gpuVendor == "AMD" || f.gpuVendor == "Intel") return "onnx";
  return "";
}

// "rocm" on Linux becomes "rocm-linux", "cuda" with an "RTX 5090" becomes "cuda-blackwell", and
// any other backend keeps its name. The key is part of the self-test's file name, so a change here
// also changes which stored result is found.
std::string torchKeyFor(const std::string& b, const std::string& os, const std::string& gpuName) {
  if (b == "rocm" || b == "onnx") return b + "-" + os;
  if (b == "cuda" && nvidiaBlackwell(gpuName)) return "cuda-blackwell";
  return b;
}

namespace {
// "14.5" gives 14. No output or an unexpected form gives 0, which fails backendFor's test for 14.
// The limit of four digits keeps stoi from overflowing.
int macMajorNow() {
  std::string v = trim(run({"sw_vers", "-productVersion"}, 5000ms));
  std::string head = v.substr(0, v.find('.'));
  if (head.empty() || head.size() > 4 || !std::all_of(head.begin(), head.end(), ::isdigit)) return 0;
  return std::stoi(head);
}
}  // namespace

// Gives a default to hooks the caller left empty and leaves the others alone. Many defaults
// capture this, so the object must stay at one address. gamePaused, vidLoomHeld and keptReport get
// no default and are tested before they are called; store has none either and must be set.
Split::Split(SplitHooks h, SplitOptions o) : hooks(std::move(h)), opts_(std::move(o)) {
  auto fill = [](auto& hook, auto def) {
    if (!hook) hook = std::move(def);
  };
  fill(hooks.engines, [] { return static_cast<Engines*>(nullptr); });
  fill(hooks.uiPort, [] { return std::string(); });
  fill(hooks.vidLoomStartFailed, [](Error e) { return e; });
  fill(hooks.vidLoomExited, [](const Error&) {});
  fill(hooks.items, []() -> std::pair<std::vector<PlanItem>, bool> { return {{}, false}; });
  fill(hooks.splitItem, [] { return std::optional<PlanItem>(); });
  fill(hooks.coItem, [] { return std::optional<PlanItem>(); });
  fill(hooks.installBundle, [this](const Ctx& ctx, const std::string& engine, const std::string& version,
                                   const std::vector<std::string>& backends) -> Result<std::string> {
    Engines* e = hooks.engines();
    if (!e) return Error("no engine store");
    return e->installBundle(ctx, engine, version, backends);
  });
  fill(hooks.ensureFile, [this](const Ctx& ctx, const ModelFile& f) -> q::Status {
    Engines* e = hooks.engines();
    if (!e) return Error("no engine store");
    return e->ensureFile(ctx, f);
  });
  fill(hooks.bundleGPU, [](const std::string& dir) { return bundleGPU(dir); });
  fill(hooks.setPartners, [](std::function<Result<splitPeers>()>) {});
  fill(hooks.reportCrash, [this](const std::string& kind, const std::string& err) {
    reportCrash(kind, err, crash.inFlight());
  });
  fill(hooks.setGPURefused, [](const std::string& engine, const std::string& why) { setGPURefused(engine, why); });
  fill(hooks.gpuRefusedWhy, [](const std::string& engine) { return gpuRefusedWhy(engine); });
  fill(hooks.installImage, [this](const Ctx& ctx) { return installImage(ctx); });
  // A second chain's files come through the keeper, which holds them for the plan anyway.
  fill(hooks.keeperFetch, [](const Ctx&, const PlanItem&) { return q::Status(); });
  fill(hooks.installPython, [this](const Ctx& ctx) -> q::Status {
    if (auto st = prepareEngine(ctx); !st.ok()) return st;
    return installModel(ctx);
  });
  fill(hooks.pullBlocks, [this](const Ctx& ctx, int64_t a, int64_t b, std::function<void(long long)> progress,
                                const PlanItem& item) -> q::Status {
    auto r = pull(ctx, false, a, b, std::move(progress), item);
    return r.ok() ? q::Status() : q::Status(r.error());
  });
  fill(hooks.pruneFor, [this](double need) {
    prune(need);
    return diskShort.load();
  });
  fill(hooks.diskFreeGB, [](const std::string& d) { return q::diskFreeGB(d); });
  fill(hooks.diskTotalGB, [](const std::string& d) { return q::diskTotalGB(d); });
  fill(hooks.selftest, [this](const Ctx& ctx) { return selftest(ctx); });
  fill(hooks.admit, [this](const Ctx& ctx) { return admit(ctx); });
  fill(hooks.workerGPUBusy, [] { return false; });
  // Only the first GPU in the list decides the backend. macMajor is passed as a function and not
  // called here, so sw_vers runs only if backendFor gets as far as asking.
  fill(hooks.facts, [this] {
    const Resources& res = detectResources(hooks.store->dir());
    backendFacts f;
    f.platform = platformKey();
    f.ramMB = res.ramMB;
    if (!res.gpus.empty()) {
      f.hasGPU = true;
      f.gpuName = res.gpus[0].name;
      f.gpuVendor = res.gpus[0].vendor;
    }
    // The ROCm facts matter only where ROCm runs split work.
    if (f.platform == "linux/amd64") {
      rocmGPU r = rocmInfo();
      f.rocmOK = r.ok;
      f.rocmArch = r.gfx;
    }
    f.macMajor = macMajorNow;
    return f;
  });
}

// The order matters: the retry is disarmed first so that no waiting task starts any more, then the
// contexts are cancelled and the processes killed, and only then are the running tasks waited for,
// in up to 1000 steps of 10 ms.
Split::~Split() {
  deferRetry_.disarm();
  life_.cancel();
  Stop();
  // The run loops end with their contexts; wait for them, since they use this object.
  for (int i = 0; i < 1000 && activeRuns_.load() > 0; i++) std::this_thread::sleep_for(10ms);
}

// ---- reload and the run loop --------------------------------------------------

void Split::killAll(const std::vector<Proc>& procs) {
  for (const auto& p : procs)
    if (p) p->kill();
}

// Callers hold mu_. Port 0 is the sign for "no node" that Chat, RelayTarget, checkRunnable and
// moveRange test, so it must be cleared together with the processes.
void Split::endRun() {
  if (haveRun_) runCtx_.cancel();
  killAll(procs_);
  procs_.clear();
  nodePort_ = 0;
  runnable = false;
}

void Split::Reload() {
  // The sweep starts with the first reload, which start-up runs right after wiring the hooks.
  std::call_once(sweepOnce_, [this] { background([this] { sweepLoop(); }); });
  // The plan is read further down, so this reload covers whatever request was waiting.
  reloadPending = false;
  Ctx ctx;
  {
    std::lock_guard lk(mu_);
    endRun();
    // Withdraws the partner lookup while the stage is down; it is set again only when all the
    // checks below have passed.
    hooks.setPartners(nullptr);
    runCtx_ = Ctx::withCancel(Ctx::background());
    haveRun_ = true;
    ctx = runCtx_;
    rangePending = false;
  }
  // From here each early return leaves the stage stopped, with a status that gives the reason. No
  // run loop is started then, so it takes another Reload to try again.
  Settings s = hooks.store->Get();
  if (s.session.empty() || !s.enabled || !s.gpu) {
    status_.set("off");
    return;
  }
  if (std::string why = hooks.gamePaused ? hooks.gamePaused() : ""; !why.empty()) {
    status_.set("paused: " + why);
    return;
  }
  std::string held = hooks.vidLoomHeld ? hooks.vidLoomHeld() : "";
  if (held == "repairing") {
    // The earlier word stays, except one that names the stage just killed.
    std::string was = status_.get();
    if (was == "running" || was == "starting") status_.set("off");
    return;
  }
  if (!held.empty()) {
    status_.set("error: " + held);
    return;
  }
  // Only an item for a chain engine goes on from here; no item, or one for another engine, leaves
  // the stage on standby.
  auto si = hooks.splitItem ? hooks.splitItem() : std::nullopt;
  if (!si || !chainEngine(si->engine)) {
    status_.set("standby");
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (ctx.done()) return;  // a newer reload took over meanwhile
    item_ = *si;
    head_ = si->role == "head";
    auto co = hooks.coItem ? hooks.coItem() : std::nullopt;
    co_ = co ? *co : PlanItem{};
    status_.set("starting");
  }
  hooks.setPartners([this] { return peers(); });
  // The context is copied into the task. If runCtx_ is replaced later, this loop still sees its
  // own context cancelled and ends.
  background([this, ctx] { runLoop(ctx); });
}

// Tries the cheapest way first: adoptPlan only changes the record, moveRange loads other blocks
// into the running stage, and Reload kills and restarts everything. The restart waits while jobs
// are running.
void Split::ReloadWhenIdle() {
  if (adoptPlan() || moveRange()) return;
  if (busy_.load() > 0) {
    // Set before busy_ is read again. If the last job ends between the two reads, the second one
    // sees 0 and the exchange takes the flag back, so the new plan is not left waiting for a job
    // that has already ended.
    reloadPending = true;
    // Only the caller that takes the flag back once the jobs ended reloads.
    bool expected = true;
    if (busy_.load() > 0 || !reloadPending.compare_exchange_strong(expected, false)) {
      logf("split: new plan waits until the running video is done");
      return;
    }
  }
  Reload();
}

void Split::Stop() {
  std::lock_guard lk(mu_);
  // What Stop ended is no longer served: no stale port, no "running" over dead processes.
  endRun();
  std::string s = status_.get();
  if (s == "running" || s == "starting") status_.set("off");
}

void Split::runLoop(Ctx ctx) {
  // A status write from a cancelled run would hide what the cancelling reload stored.
  auto setIfLive = [&](const std::string& s) {
    std::lock_guard lk(mu_);
    if (!ctx.done()) status_.set(s);
  };
  // One round installs what the engine needs, fetches a second chain's files, and calls start,
  // which returns only when the stage has ended, failed or been cancelled. Since each round copies
  // the item again, a retry follows the plan as it then stands.
  while (!ctx.done()) {
    PlanItem it = itemCopy();
    q::Status st;
    if (it.engine == "kelpd") {
      st = installText(ctx);
    } else if (it.engine == "kelpd-img") {
      st = hooks.installImage(ctx);
    } else {
      st = hooks.installPython(ctx);
      if (st.ok() && hooks.admit) st = hooks.admit(ctx);
    }
    PlanItem co = coItem();
    if (st.ok() && !co.model.empty() && hooks.keeperFetch) {
      setIfLive("installing: second chain (" + co.model + ")");
      st = hooks.keeperFetch(ctx, co);
    }
    if (st.ok()) st = start(ctx);
    if (ctx.done()) break;
    if (!st.ok()) {
      setIfLive("error: " + st.error().msg);
      logf("split: {}", st.error().msg);
    }
    // The wait also follows a start that returned without an error: supervise does that when
    // partners appear, and the next round starts the stage with them.
    sleepCtx(ctx, opts_.retryWait);
  }
}

// A copy, so the caller can spend minutes on an install without holding mu_. The plan may have
// moved on by the time it is done.
PlanItem Split::itemCopy() const {
  std::lock_guard lk(mu_);
  return item_;
}

PlanItem Split::coItem() const {
  std::lock_guard lk(mu_);
  return co_;
}

int Split::nodePortNow() const {
  std::lock_guard lk(mu_);
  return nodePort_;
}

// ---- installs -----------------------------------------------------------------

Status Split::installText(const Ctx& ctx) {
  status_.set("installing: kelpd");
  auto b = hooks.installBundle(ctx, "kelpd", kelpdVersion(), extraBackends());
  if (!b.ok()) return wrap("installing the kelpd engine", b.error());
  if (auto st = ensureNode(ctx); !st.ok()) return wrap("installing the node", st.error());
  PlanItem it = itemCopy();
  if (auto pack = it.pack()) {
    // blockEnd is exclusive, so the text subtracts 1: a range of 0 to 12 is shown as "blocks
    // 0-11".
    status_.set(fmt::format("installing: blocks {}-{}", it.blockStart, it.blockEnd - 1));
    return hooks.ensureFile(ctx, *pack);
  }
  return Error(fmt::format("the plan names no slice of {} for blocks {}-{}", it.model, it.blockStart, it.blockEnd - 1));
}

bool Split::nodeFilesReady() const {
  // As ensureNode judges it: a marker without the program or the worker code is not ready.
  return fileExists(joinPath(splitDir(), ".vidloom-48")) && fileExists(joinPath(splitDir(), "vidloom")) &&
         isDir(joinPath(splitDir(), "worker"));
}

// Downloads and unpacks into a staging folder and moves the result into place only when all of it
// is there. The marker is removed before the move and written after it, so an install cut short in
// between has no marker and is done again. The marker is tested under the lock: a second caller
// that had to wait finds the finished install and returns.
Status Split::ensureNode(const Ctx& ctx) {
  std::string dir = splitDir();
  if (auto st = makeDirs(dir, 0755); !st.ok()) return st;
  // The run loop and the guard's repair may both install: one at a time.
  std::lock_guard inst(installMu_);
  std::string marker = joinPath(dir, ".vidloom-48");
  // A marker without the program or the worker code reinstalls both.
  if (fileExists(marker) && fileExists(joinPath(dir, "vidloom")) && isDir(joinPath(dir, "worker"))) return {};
  auto row = opts_.nodeBuilds.find(platformKey());
  if (row == opts_.nodeBuilds.end()) return Error("no VidLoom node for " + platformKey());
  status_.set("installing: VidLoom");
  // The staging folder lies inside the target, which allows a plain rename within one file system.
  // Its destructor deletes it on every return below, including failures.
  auto staged = installStage::open(dir);
  if (!staged.ok()) return staged.error();
  const std::string& tmp = staged->path;
  const splitArtifact& a = row->second;
  std::string prog = joinPath(tmp, "vidloom");
  if (auto st = downloadVerified(ctx, a.url, a.sha256, a.sizeMB, prog, opts_.download); !st.ok()) return st;
  ::chmod(prog.c_str(), 0755);
  std::string tgz = joinPath(tmp, "worker.tgz");
  const splitArtifact& w = opts_.workerArchive;
  if (auto st = downloadVerified(ctx, w.url, w.sha256, w.sizeMB, tgz, opts_.download); !st.ok()) return st;
  ExtractLimits lim;
  lim.maxEntry = int64_t(1) << 30;
  if (auto st = untgzTreeFile(tgz, tmp, lim); !st.ok()) return st;
  (void)removeAll(tgz);
  // The last point at which a cancelled install leaves the installed files as they were. The
  // archive is already deleted, so moveInto does not carry it along.
  if (ctx.done()) return Error(ctx.err());
  (void)removeAll(marker);
  if (auto st = staged->moveInto(dir); !st.ok()) return st;
  return writeFile(marker, "", 0644);
}

// First removes staging folders left by installs that never got to clean up. That would also hit
// one still in use, which is why ensureNode holds installMu_ around the whole install.
Result<installStage> installStage::open(const std::string& dir) {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec))
    if (startsWith(e.path().filename().string(), ".install-")) (void)removeAll(e.path().string());
  installStage s;
  s.path = joinPath(dir, ".install-" + randToken());
  if (auto st = makeDirs(s.path, 0755); !st.ok()) {
    // With an empty path the destructor has nothing to remove.
    s.path.clear();
    return st.error();
  }
  return s;
}

// Empties the source's path, so only one of the two objects deletes the folder.
installStage::installStage(installStage&& o) noexcept : path(std::exchange(o.path, {})) {}

installStage::~installStage() {
  if (!path.empty()) (void)removeAll(path);
}

Status installStage::moveInto(const std::string& dir) const {
  std::error_code ec;
  // The names are gathered before anything moves, because renaming entries while the folder is
  // being read could skip some.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  if (ec) return Error(path + ": " + ec.message());
  for (auto& n : names) {
    std::string to = joinPath(dir, n);
    // rename replaces an existing file but not a folder that has something in it, so an old folder
    // is deleted first. If a later entry fails, those already moved stay; the marker, removed
    // before, makes the next call install again.
    if (isDir(to)) (void)removeAll(to);
    if (::rename(joinPath(path, n).c_str(), to.c_str()) != 0) return sysError("rename", to);
  }
  return {};
}


// ---- stage processes ------------------------------------------------------------

std::vector<std::string> Split::engineEnv() const {
  // The ONNX backend presents itself as "cpu" and is chosen through VL_EXECUTOR instead. ROCm
  // becomes "cuda" because PyTorch's ROCm builds address the card under that name.
  std::string b = backend();
  std::string vb = b == "onnx" ? "cpu" : b == "rocm" ? "cuda" : b;
  std::vector<std::string> env = {"PYTHONPATH=" + joinPath(splitDir(), "worker"), "VL_MODELS_DIR=" + modelsDir(),
                                  "VL_BACKEND=" + vb, std::string("VL_EXECUTOR=") + (b == "onnx" ? "onnx" : ""),
                                  "PYTHONUTF8=1"};
  if (splitAMD())
    for (auto& kv : rocmEnv()) env.push_back(kv);
  for (auto& kv : parityEnv()) env.push_back(kv);
  return env;
}

// The order matters: pyIsolatedEnv drops the PYTHONPATH inherited from the member's shell, and
// engineEnv then sets the one that points at the worker code.
Env Split::pythonEnv() const {
  Env env = envOf(pyIsolatedEnv());
  for (const auto& kv : engineEnv()) {
    auto eq = kv.find('=');
    env.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

bool Split::splitAMD() const { return splitAMDFor(hooks.facts()); }

// Only builds the command. The program comes from QUORLIN_KELPD or else from the installed bundle,
// and the model file is the item's slice when it names one, otherwise the whole model. An empty
// token stands for the running stage's own, which is how coWorker calls it.
Result<ChildOptions> Split::kelpdWorker(int port, const PlanItem& item, std::string token) const {
  std::string bundle = kelpdBundleDir();
  Engines* engines = hooks.engines();
  if (!engines) return Error("no engine store");
  std::string prog = getenvStr("QUORLIN_KELPD");
  if (prog.empty()) prog = joinPath(joinPath(bundle, "files"), "kelpd");
  if (!fileExists(prog))
    return Error("no kelpd engine at " + prog + " (install the kelpd bundle, or point QUORLIN_KELPD at the binary)");
  auto pack = item.pack();
  std::string model = pack ? engines->filePath(*pack) : engines->modelPath(item.model);
  // A model the catalogue does not know maps to the models folder itself.
  if (!fileExists(model) || isDir(model)) return Error("model " + item.model + " is not downloaded");
  Env env = Env::current();
  std::string device = "cpu";
  // Once noteKelpdExit has forced the CPU, that overrides a backend set in the environment.
  // Otherwise "auto" is used only when the bundle has a GPU build, and a backend already set in
  // the environment is kept.
  if (kelpdForceCPU.load()) {
    env.set("QUORLIN_KELPD_BACKEND", "cpu");
  } else if (std::string g = hooks.bundleGPU(bundle); !g.empty() && g != "cpu") {
    device = "auto";
    if (!getenv("QUORLIN_KELPD_BACKEND")) env.set("QUORLIN_KELPD_BACKEND", "auto");
  }
  if (token.empty()) {
    std::lock_guard lk(mu_);
    token = workerToken_;
  }
  // The token goes through the environment and not through the arguments, which other users of the
  // machine can read in the process list.
  env.set("QUORLIN_KELPD_TOKEN", token);
  env.set("QUORLIN_MODEL_DIR", dirName(model));
  ChildOptions o;
  o.argv = {prog,       "-addr", fmt::format("127.0.0.1:{}", port), "-model", model, "-ctx",
            std::to_string(positiveEnvInt("QUORLIN_KELPD_CTX", 4096)), "-threads", std::to_string(kelpdThreads()),
            "-device",  device};
  o.env = env;
  return o;
}

// Puts the node's whole configuration into its environment. start builds this early but launches
// it after the engine, so that it can still replace VL_DEVICE with the device the engine reports.
ChildOptions Split::nodeCommand(const PlanItem& item, const PlanItem& co, const splitPeers& sp, int nodePort,
                                int workerPort, int coPort, const std::string& workerToken,
                                const std::string& apiKey, const std::string& nodeId,
                                const std::string& uiPort) const {
  bool chain = chainEngine(item.engine);
  Env env = pythonEnv();
  env.set("VL_WORKER_TOKEN", workerToken);
  env.set("VL_HEAD_JOBS", std::to_string(HeadJobs()));
  env.set("VL_NETWORK_KEY", sp.networkKey);
  env.set("VL_LISTEN", fmt::format("127.0.0.1:{}", nodePort));
  std::string relay = "http://127.0.0.1:" + uiPort + "/relay/";
  env.set("VL_PUBLIC_URL", relay + nodeId);
  std::vector<std::string> peerURLs;
  for (const auto& p : sp.peers) peerURLs.push_back(relay + p);
  env.set("VL_PEERS", join(peerURLs, ","));
  // A chain node starts with no blocks at all; start has them loaded afterwards through
  // loadInPlace. For other engines the range is fixed here from what is on disk.
  if (chain) {
    env.set("VL_SHARDS", "none");
    env.set("VL_BLOCKS", "");
  } else {
    auto [name, full, found] = installedModel(item.model);
    (void)name;
    (void)found;
    auto r = nodeRangeEnv(item.role == "head", full, heldBlocks(item.model), item);
    env.set("VL_SHARDS", r.shards);
    env.set("VL_BLOCKS", r.blocks);
  }
  // At least 1 GB, with one decimal: a budget of 0.4 is sent as "1.0".
  env.set("VL_BUDGET_GB", fmt::format("{:.1f}", std::max(item.budgetGB, 1.0)));
  bool withCo = !co.model.empty() && chain;
  env.set("VL_MODELS", withCo ? item.model + "," + co.model : item.model);
  env.set("VL_DEVICE", chain ? "kelpd" : "cuda");
  std::string wurl = fmt::format("http://127.0.0.1:{}", workerPort);
  if (withCo) {
    // With two chains the single address becomes a list of model=address pairs. A "kelpd" engine's
    // pair comes first: if the item is "kelpd-img" and the second one "kelpd", the second one's
    // pair leads; otherwise the item's own does.
    std::string a = item.model + "=" + wurl, b = co.model + "=" + fmt::format("http://127.0.0.1:{}", coPort);
    wurl = item.engine == "kelpd" || co.engine != "kelpd" ? a + "," + b : b + "," + a;
  }
  env.set("VL_WORKER_URL", wurl);
  env.set("VL_DATA_DIR", joinPath(splitDir(), "data"));
  env.set("VL_API_KEYS", apiKey);
  env.set("VL_NODE_NAME", nodeId);
  ChildOptions o;
  o.argv = {joinPath(splitDir(), "vidloom")};
  o.env = env;
  return o;
}

std::string Split::kelpdBundleDir() const {
  Engines* engines = hooks.engines();
  return engines ? engines->bundleDirPath("kelpd", kelpdVersion()) : "";
}

std::string Split::logPath() const { return joinPath(splitDir(), "split.log"); }

Result<Split::Proc> Split::startProc(ChildOptions o) {
  o.logPath = logPath();
  o.ownGroup = true;
  auto c = Child::start(o);
  if (!c.ok()) return c.error();
  return Proc(std::move(c.value()));
}

namespace {
// The engine's /info object; none for no answer, another status or a body that is no object.
std::optional<json> engineInfo(const Ctx& ctx, int port, const std::string& token, Duration timeout) {
  ClientRequest rq;
  rq.url = fmt::format("http://127.0.0.1:{}/info", port);
  rq.headers.set("X-VL-Internal", token);
  rq.maxBody = 1 << 20;
  rq.timeout = timeout;
  auto r = localClient().Do(ctx, rq);
  if (!r.ok() || r->status != 200) return std::nullopt;
  auto j = parseJSON(r->body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return std::move(*j);
}
}  // namespace

// Asks until the engine names a device, since it may still be starting. "" after the last try or
// on cancellation; start then leaves VL_DEVICE at "kelpd".
std::string Split::kelpdInfoDevice(const Ctx& ctx, int port, const std::string& token) {
  for (int i = 0; i < opts_.probeTries; i++) {
    if (auto j = engineInfo(ctx, port, token, Duration(0))) {
      if (auto d = jfind(*j, "device"); d && d->is_string() && !d->get<std::string>().empty())
        return d->get<std::string>();
    }
    if (!sleepCtx(ctx, opts_.probeStep)) return "";
  }
  return "";
}

// Returns in the same way whether the node answered or the tries ran out. The caller's next
// request, the loading of blocks, is what brings a dead node to light.
void Split::waitNode(const Ctx& ctx, int port) {
  for (int i = 0; i < opts_.nodeTries; i++) {
    ClientRequest rq;
    rq.url = fmt::format("http://127.0.0.1:{}/health", port);
    rq.maxBody = 1 << 16;
    auto r = localClient().Do(ctx, rq);
    if (r.ok() && r->status == 200) return;
    if (!sleepCtx(ctx, opts_.nodeStep)) return;
  }
}

// Tells the running node to load blocks start to end, the end exclusive. start uses it for the
// first load and moveTask for a later range. Port and key are copied first so that mu_ is not held
// during a request that may take up to shardTimeout.
Status Split::loadInPlace(const Ctx& ctx, const std::string& model, const std::string& stack, int64_t start,
                          int64_t end) {
  int port;
  std::string key;
  {
    std::lock_guard lk(mu_);
    port = nodePort_;
    key = apiKey_;
  }
  ojson body = {{"end", end}, {"model", model}, {"stack", stack}, {"start", start}};
  ClientRequest rq = nodePost(port, "/api/shards", key, dumpJSON(body), 1 << 20);
  // Derived from the run's context, so a Reload or Stop also ends a load that is under way.
  Ctx c = Ctx::withTimeout(ctx, opts_.shardTimeout);
  auto r = localClient().Do(c, rq);
  if (!r.ok()) return r.error();
  if (r->status == 200) return {};
  return Error(fmt::format("node answered {}: {}", r->status, trim(r->body.substr(0, kRefusalBody))));
}

// Brings the stage up and then stays in supervise, so it returns only when the stage is over. A
// cancelled run returns success at most exits; runLoop tests the context before it looks at the
// result. The order is engine, second engine, node, blocks, and only then the status "running".
Status Split::start(const Ctx& ctx) {
  auto setIfLive = [&](const std::string& s) {
    std::lock_guard lk(mu_);
    if (!ctx.done()) status_.set(s);
  };
  setIfLive("starting");
  auto sp = peers(ctx);
  // A run cancelled meanwhile has been replaced: nothing of the new run's may be touched.
  if (ctx.done()) return {};
  if (!sp.ok()) return sp.error();
  Settings s = hooks.store->Get();
  std::string uiPort = hooks.uiAddr.substr(hooks.uiAddr.rfind(':') + 1);
  auto np = freePort();
  if (!np.ok()) return wrap("choosing the node's port", np.error());
  auto wp = freePort();
  if (!wp.ok()) return wrap("choosing the engine's port", wp.error());
  int nodePort = *np, workerPort = *wp;
  // New for each start, so a key from an earlier stage is of no use with this one. The worker
  // token is shared by the node and the engines; the API key is what this program shows to the
  // node.
  std::string workerToken = randToken(), apiKey = randToken();
  // Masked until the log no longer holds this start's lines; ended once its processes are.
  struct StartSecrets {
    startSecrets& s;
    uint64_t id;
    ~StartSecrets() { s.end(id); }
  } ended{startSecrets_, startSecrets_.begin({workerToken, apiKey}, [this] { return sentLogWindow(); })};
  PlanItem item;
  bool head;
  {
    std::lock_guard lk(mu_);
    if (ctx.done()) return {};
    // Stored before the node exists because loadInPlace reads port and key from here; PortGuard
    // takes the port back if the start fails. stageEngine_ remembers what was really started,
    // which moveRange needs to choose the stack.
    nodePort_ = nodePort;
    workerPort_ = workerPort;
    workerToken_ = workerToken;
    apiKey_ = apiKey;
    item = item_;
    head = head_;
    stageEngine_ = item_.engine;
  }
  // A start that fails leaves no port behind that names its killed node.
  struct PortGuard {
    Split* s;
    const Ctx& ctx;
    bool up = false;
    ~PortGuard() {
      if (up) return;
      std::lock_guard lk(s->mu_);
      // After a cancellation the port may already be that of the next run, so it is left alone.
      if (!ctx.done()) s->nodePort_ = 0;
    }
  } guard{this, ctx};
  // Model names go into comma lists of the node's environment and into paths.
  PlanItem co = coItem();
  for (const std::string* m : {&item.model, &co.model})
    if (!m->empty() && !safeName(*m)) return Error("the plan names a model this node cannot serve");
  bool chain = chainEngine(item.engine);
  auto [name, full, found] = installedModel(item.model);
  (void)name;
  (void)found;
  std::string range = nodeRangeEnv(head, full, heldBlocks(item.model), item).blocks;
  {
    std::lock_guard lk(mu_);
    if (ctx.done()) return {};
    // serving is what this start intends to offer; loaded stays empty until the engine has been
    // asked what it really holds.
    serving.set(chain ? servedBlocks(item) : range);
    loaded.set("");
  }

  std::string stack = stackOf(item.engine);
  // A result needs a value or an error from the start; one of the branches below replaces this
  // one.
  Result<ChildOptions> wcmd = Error("");
  if (item.engine == "kelpd-img") {
    wcmd = kpimgWorker(workerPort, nodePort, item);
  } else if (item.engine == "kelpd") {
    wcmd = kelpdWorker(workerPort, item, workerToken);
  } else {
    Env env = pythonEnv();
    env.set("VL_WORKER_TOKEN", workerToken);
    env.set("VL_HEAD_JOBS", std::to_string(HeadJobs()));
    env.set("VL_TEXT_ON_CPU", item.textCPU ? "1" : "0");
    env.set("VL_WORKER_PORT", std::to_string(workerPort));
    env.set("VL_NODE_URL", fmt::format("http://127.0.0.1:{}", nodePort));
    env.set("VL_NODE_NAME", s.nodeId);
    ChildOptions o;
    o.argv = {python(), "-m", "vidloom_worker"};
    o.env = env;
    wcmd = o;
  }
  if (!wcmd.ok()) return wcmd.error();

  std::optional<ChildOptions> ccmd;
  int coPort = 0;
  if (!co.model.empty() && chain) {
    auto cp = freePort();
    if (!cp.ok()) return wrap("choosing the second engine's port", cp.error());
    coPort = *cp;
    auto c = co.engine == "kelpd-img" ? coWorker(coPort, nodePort, co) : kelpdWorker(coPort, co, workerToken);
    if (!c.ok()) return c.error();
    ccmd = *c;
    std::lock_guard lk(mu_);
    if (ctx.done()) return {};
    coPort_ = coPort;
  } else {
    // A second item is only used beside a chain engine. Emptying it here makes nodeCommand and the
    // loading below see a single chain.
    co = PlanItem{};
  }
  ChildOptions ncmd = nodeCommand(item, co, *sp, nodePort, workerPort, coPort, workerToken, apiKey, s.nodeId, uiPort);

  // Created private before any process appends to it.
  if (makeDirs(splitDir(), 0755).ok()) {
    struct stat ls{};
    // rename replaces an earlier split.log.1, so no more than one old log is kept.
    if (::stat(logPath().c_str(), &ls) == 0 && ls.st_size > kSplitLogCap)
      (void)::rename(logPath().c_str(), (logPath() + ".1").c_str());
    int fd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  if (ctx.done()) return {};
  // Until procs_ is set near the end, these processes are known only to this vector, and neither
  // Stop nor Reload can kill them. Each return before that point must call killAll once something
  // has been started.
  std::vector<Proc> started;
  auto w = startProc(*wcmd);
  if (!w.ok()) return hooks.vidLoomStartFailed(w.error());
  started.push_back(*w);
  Proc second;
  if (ccmd) {
    auto c = startProc(*ccmd);
    if (!c.ok()) {
      killAll(started);
      return hooks.vidLoomStartFailed(c.error());
    }
    second = *c;
    started.push_back(second);
  }
  std::this_thread::sleep_for(opts_.enginePause);

  // The engine is asked before the node starts because the node learns its device from its
  // environment and can't be told later.
  std::string dev = chain ? kelpdInfoDevice(ctx, workerPort, workerToken) : "";
  {
    std::lock_guard lk(mu_);
    if (ctx.done()) {
      killAll(started);
      return {};
    }
    kelpdDevice.set(dev);
  }
  if (chain) {
    if (!dev.empty()) {
      ncmd.env->set("VL_DEVICE", dev);
      logf("split: kelpd computes on {}", dev);
    }
  }
  auto n = startProc(ncmd);
  if (!n.ok()) {
    killAll(started);
    return hooks.vidLoomStartFailed(n.error());
  }
  Proc nodeProc = *n;
  started.insert(started.begin() + 1, nodeProc);  // worker, node, second engine

  if (chain) {
    auto [a, b] = chainRange(item);
    if (a >= b) {
      killAll(started);
      return Error(fmt::format("kelpd item has no block range (blocks {}, range {}:{})", item.blocks, a, b));
    }
    waitNode(ctx, nodePort);
    if (auto st = loadInPlace(ctx, item.model, stack, a, b); !st.ok()) {
      killAll(started);
      return Error(fmt::format("loading blocks {}:{} on the node: {}", a, b, st.error().msg));
    }
    if (!co.model.empty()) {
      std::string cs = co.engine == "kelpd-img" ? "dit" : "transformer";
      if (auto st = loadInPlace(ctx, co.model, cs, co.blockStart, co.blockEnd); !st.ok()) {
        killAll(started);
        return Error(fmt::format("loading {} blocks {}:{} on the node: {}", co.model, co.blockStart, co.blockEnd,
                                 st.error().msg));
      }
    }
  }

  // Three places are enough for the worker, the node and a second engine: each watcher pushes one
  // notice, so none finds the queue full even though supervise takes only the first.
  auto exits = std::make_shared<Queue<exitNotice>>(3);
  std::string log = logPath();
  // An engine's last lines can hold its per-start token; the exit text goes to the status.
  auto watch = [exits, log, hidden = secrets()](Proc p, std::string kind, std::string prefix) {
    // Unwatched, a process could end unnoticed: the stage restarts instead.
    auto st = go([p, exits, log, kind, prefix, hidden] {
      // The task works on its own copies of the process handle, the queue and the texts, and not
      // on this object, so it may run on after the stage has been replaced.
      while (!p->wait(1000ms)) {
      }
      exits->tryPush(exitNotice{kind, prefix + exitText(p->ended()) + maskSecrets(crashTail(log), hidden)});
    });
    if (!st.ok()) exits->tryPush(exitNotice{kind, prefix + "not watched: " + st.error().msg});
  };
  {
    std::lock_guard lk(mu_);
    if (ctx.done()) {
      killAll(started);
      return {};
    }
    // The hand-over: from here Stop and Reload can kill the stage, and PortGuard leaves the port
    // in place. Testing the context under the same lock rules out that a Reload slips in between.
    procs_ = started;
    status_.set("running");
    guard.up = true;
  }
  watch(started[0], "worker", "worker stopped: ");
  watch(nodeProc, "node", "node stopped: ");
  if (second) watch(second, "worker", "second engine (" + co.engine + ") stopped: ");
  // A chain engine passes no block range, which turns off the regular check of the loaded blocks
  // in supervise.
  return supervise(ctx, started, exits, !sp->peers.empty(), chain ? "" : range);
}

// Waits for a process to end and does its checks once per tick. The stage works only as a whole,
// so the end of one process kills the rest and returns an error. A cancelled run and the arrival
// of partners return success.
Status Split::supervise(const Ctx& ctx, std::vector<Proc> procs, std::shared_ptr<Queue<exitNotice>> exits,
                        bool hadPartners, std::string nodeBlocks) {
  auto runningAt = Clock::now();
  // Forget the stage's processes and port once they are gone, so nothing names them.
  auto forget = [&] {
    std::lock_guard lk(mu_);
    // If another run has stored its own processes meanwhile, they and their port are left alone.
    if (procs_ == procs) {
      procs_.clear();
      nodePort_ = 0;
    }
  };
  auto tickAt = Clock::now() + opts_.tick;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(tickAt - Clock::now());
    // When a check overran the tick, left is zero or negative; the smallest positive wait still
    // lets a notice be picked up before the next check.
    auto ex = exits->pop(ctx, std::max(left, Duration(1)));
    if (ctx.done()) {
      killAll(procs);
      return {};
    }
    if (ex) {
      killAll(procs);
      runnable = false;
      forget();
      // Only an engine's end counts towards giving up the GPU; a node that stops says nothing
      // about it. The time is measured from the status "running", not from the launch.
      if (chainEngine(itemCopy().engine) && ex->kind == "worker")
        noteKelpdExit(std::chrono::duration_cast<Duration>(Clock::now() - runningAt));
      // Report reads this and adds the log to its answer for the next 30 minutes, even if the
      // stage is up again by then.
      failedAt = unixNow();
      hooks.reportCrash(ex->kind, ex->err);
      Error e(ex->err);
      hooks.vidLoomExited(e);
      return e;
    }
    if (Clock::now() < tickAt) continue;
    tickAt = Clock::now() + opts_.tick;
    runnable = checkRunnable();
    auto since = Clock::now() - runningAt;
    // Keeps the preparation text current while an ONNX engine converts its blocks.
    if (since <= opts_.settle && backend() == "onnx") (void)checkLoaded();
    // "none" is held back until believeNone has passed, because an engine that is still loading
    // gives the same answer. A real range is taken as soon as the settling time is over.
    if (!nodeBlocks.empty() && since > opts_.settle) {
      std::string a = checkLoaded();
      if (!a.empty() && (a != "none" || since > opts_.believeNone)) loaded.set(a);
    }
    // The conditions are tried in order: the stage has settled, no move is under way, the plan
    // asks for a reload, and moving the range in place is not possible. Only then is the stage
    // restarted.
    if (since > opts_.settle && !moving && reconcilePlan() == "reload" && !moveRange()) {
      // Reload cancels this very run, so it runs on a task of its own and this one waits.
      background([this] { Reload(); });
      while (!ctx.waitFor(1000ms)) {
      }
      // The context is cancelled by now, so the top of the loop kills the processes and returns.
      continue;
    }
    // A stage that began alone asks for partners on each tick. The node gets its partners through
    // VL_PEERS when it starts, so finding some means starting again.
    if (!hadPartners) {
      auto sp = peers();
      if (sp.ok() && !sp->peers.empty()) {
        killAll(procs);
        forget();
        std::lock_guard lk(mu_);
        if (!ctx.done()) status_.set("starting");
        return {};
      }
    }
  }
}

// True only when the node itself lists the item's model as runnable. No node, no answer or an
// unreadable one all count as false, so a doubtful node is offered no work.
bool Split::checkRunnable() {
  int port;
  std::string key, model;
  {
    std::lock_guard lk(mu_);
    port = nodePort_;
    key = apiKey_;
    model = item_.model;
  }
  if (port == 0) return false;
  ClientRequest rq;
  rq.url = fmt::format("http://127.0.0.1:{}/api/status", port);
  rq.headers.set("Authorization", "Bearer " + key);
  rq.maxBody = 1 << 20;
  rq.timeout = opts_.callTimeout;
  auto r = localClient().Do(rq);
  if (!r.ok()) return false;
  auto j = parseJSON(r->body);
  if (!j.ok()) return false;
  for (const auto& m : jstrs(*j, "runnable"))
    if (m == model) return true;
  return false;
}

// Two ends in a row, each less than 120 seconds after the stage came up, switch the engine to the
// CPU. Ends after 40 and then 70 seconds do so; one after 150 seconds in between sets the count
// back to 0. Nothing changes when the bundle has no GPU build or the backend was chosen through
// the environment.
void Split::noteKelpdExit(Duration since) {
  if (since >= 120s) {
    kelpdEarlyExits = 0;
    return;
  }
  int n = ++kelpdEarlyExits;
  if (n >= 2 && !kelpdForceCPU.load()) {
    std::string g = hooks.bundleGPU(kelpdBundleDir());
    if (!g.empty() && g != "cpu" && !getenv("QUORLIN_KELPD_BACKEND")) {
      kelpdForceCPU = true;
      std::string m =
          fmt::format("{}: the stage stopped during start-up {} times in a row on the GPU; computing on the CPU", g, n);
      hooks.setGPURefused("kelpd", m);
      logf("split: {}", m);
    }
  }
}

// Connects without blocking and waits at most 300 ms, so CanHead is not held up by an engine that
// hangs.
bool Split::engineListening() const {
  int port;
  {
    std::lock_guard lk(mu_);
    port = workerPort_;
  }
  if (port == 0) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // The socket becomes writable when a connection fails too, so SO_ERROR has to be read to tell
    // a refusal from success.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Takes the first entry for the model, for example "Preparing blocks for this GPU (3 of 12)". The
// count is left out when the total is unknown or 0; "" means that nothing is being prepared.
std::string preparingText(const std::string& model, const json& preparing) {
  if (!preparing.is_array()) return "";
  for (const auto& p : preparing) {
    if (!p.is_object() || jstr(p, "model") != model) continue;
    int64_t done = jint(p, "done"), total = jint(p, "total");
    if (total <= 0) return "Preparing blocks for this GPU";
    return fmt::format("Preparing blocks for this GPU ({} of {})", done, total);
  }
  return "";
}

// Picks the widest range reported for the model: from 0:4 and 10:20 it gives "10:20", and of two
// equally wide ones the first. Empty or negative ranges and ones beyond kMaxBlocks are skipped;
// "none" when nothing is left.
std::string loadedRange(const std::string& model, const json& shards) {
  if (!shards.is_array()) return "none";
  bool found = false;
  int64_t bs = 0, be = 0;
  for (const auto& sh : shards) {
    if (!sh.is_object() || jstr(sh, "model") != model) continue;
    int64_t a = jint(sh, "start"), b = jint(sh, "end");
    if (a >= b || a < 0 || b > kMaxBlocks) continue;
    if (!found || b - a > be - bs) {
      bs = a;
      be = b;
      found = true;
    }
  }
  return found ? fmt::format("{}:{}", bs, be) : "none";
}

// "" means that nothing is known: no engine, no answer, or blocks still being prepared. Callers
// then keep the range they had. Otherwise the answer is "none" or a range such as "0:12".
std::string Split::checkLoaded() {
  int port;
  std::string token, model;
  {
    std::lock_guard lk(mu_);
    port = workerPort_;
    token = workerToken_;
    model = item_.model;
  }
  if (port == 0) return "";
  auto j = engineInfo(Ctx::background(), port, token, opts_.callTimeout);
  if (!j) return "";
  const json* prep = jfind(*j, "preparing");
  std::string p = prep ? preparingText(model, *prep) : "";
  if (!p.empty()) {
    share.set(p);
    preparing = true;
    return "";
  }
  // Only the preparation text shown here is taken back; another writer's share text stays.
  bool was = true;
  if (preparing.compare_exchange_strong(was, false)) share.set("");
  const json* sh = jfind(*j, "shards");
  return loadedRange(model, sh ? *sh : json::array());
}

// Decides whether a plan change can be met without a restart. An item that carries a task never
// counts as the same, not even compared with itself.
bool sameButRange(const PlanItem& a, const PlanItem& b) {
  return a.model == b.model && a.role == b.role && a.format == b.format && a.parts == b.parts &&
         a.textCPU == b.textCPU && !a.task && !b.task && a.teNode == b.teNode && a.teFamily == b.teFamily &&
         a.teFiles.size() == b.teFiles.size();
}

namespace {
// Digits only, without a sign. Eighteen of them always fit in 64 bits, so stoll can't overflow.
bool decimal(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
  *out = std::stoll(std::string(s));
  return true;
}
}  // namespace

// "4:12" gives 4 and 12. "", "none" and an empty range such as "8:8" are refused, and the outputs
// are written only on success.
bool parseBlocksEnv(const std::string& v, int64_t* x, int64_t* y) {
  auto c = v.find(':');
  if (c == std::string::npos) return false;
  int64_t a = 0, b = 0;
  if (!decimal(std::string_view(v).substr(0, c), &a) || !decimal(std::string_view(v).substr(c + 1), &b) || a >= b)
    return false;
  *x = a;
  *y = b;
  return true;
}

// "0:24" covers 4 to 12, since 0 <= 4 and 12 <= 24. "none" and "" have no colon and cover nothing.
bool loadedCovers(const std::string& loaded, int64_t a, int64_t b) {
  auto c = loaded.find(':');
  if (c == std::string::npos || a >= b) return false;
  int64_t x = 0, y = 0;
  if (!decimal(std::string_view(loaded).substr(0, c), &x) || !decimal(std::string_view(loaded).substr(c + 1), &y))
    return false;
  return x <= a && b <= y;
}

// The stage is the node's own work: a task that finds no thread waits for one, in order.
void Split::background(std::function<void()> fn) {
  {
    std::lock_guard lk(deferMu_);
    // A task starts directly only when none is waiting, or it would overtake them. startRun gets a
    // copy of fn, so the original is still there to be queued when no thread was free.
    if (deferred_.empty() && startRun(fn).ok()) return;
    deferred_.push_back(std::move(fn));
    if (deferred_.size() > 1) return;  // the retry is armed already
  }
  // Armed after deferMu_ is released, because startDeferred takes the same lock.
  deferRetry_.arm("split: a stage task", [this] { return startDeferred(); });
}

q::Status Split::startRun(std::function<void()> fn) {
  // Counted before the thread exists; otherwise the destructor could read 0 while a task is about
  // to use this object. A failed start takes the count back.
  activeRuns_++;
  auto st = go([this, fn = std::move(fn)] {
    fn();
    activeRuns_--;
  });
  if (!st.ok()) activeRuns_--;
  return st;
}

q::Status Split::startDeferred() {
  std::lock_guard lk(deferMu_);
  while (!deferred_.empty()) {
    // A task leaves the queue only after it has started. On failure it stays in front and the
    // error is returned, so that the next try begins with the same one.
    if (auto st = startRun(deferred_.front()); !st.ok()) return st;
    deferred_.erase(deferred_.begin());
  }
  return okStatus();
}

// Takes over a plan whose blocks are already loaded. With 0:24 loaded, a change to blocks 4 to 12
// only replaces item_, and the processes run on. False when the stage is not running, more than
// the range differs, or a block is missing.
bool Split::adoptPlan() {
  if (!hooks.splitItem || Status() != "running") return false;
  auto si = hooks.splitItem();
  std::string ld = loaded.get();
  PlanItem old;
  {
    std::lock_guard lk(mu_);
    if (!si || !sameButRange(*si, item_) || !loadedCovers(ld, si->blockStart, si->blockEnd)) return false;
    old = item_;
    item_ = *si;
  }
  reloadPending = false;
  if (old.blockStart != si->blockStart || old.blockEnd != si->blockEnd)
    logf("split: plan moved {} to blocks {}-{}, inside the loaded {}: serving them without a restart", si->model,
         si->blockStart, si->blockEnd - 1, ld);
  return true;
}

// True means that the new range is being dealt with and no restart is needed: it is served
// already, waits for the running job, or is being loaded by moveTask. False sends the caller on to
// a full reload.
bool Split::moveRange() {
  if (!hooks.splitItem || Status() != "running") return false;
  auto si = hooks.splitItem();
  PlanItem cur;
  bool head, live;
  int port;
  Ctx ctx;
  std::string engine;
  {
    std::lock_guard lk(mu_);
    cur = item_;
    head = head_;
    live = haveRun_ && !runCtx_.done();
    ctx = runCtx_;
    port = nodePort_;
    engine = stageEngine_;
  }
  if (!si || !sameButRange(*si, cur)) return false;
  if (si->blockStart >= si->blockEnd || !live || port == 0) return false;
  std::string v, stack;
  bool lacking = false;
  if (chainEngine(engine)) {
    // A chain engine serves the plan's own range, loaded as the stack its start used.
    v = servedBlocks(*si);
    stack = stackOf(engine);
  } else {
    auto [name, whole, found] = installedModel(si->model);
    (void)name;
    (void)found;
    std::string held = heldBlocks(si->model);
    v = nodeRangeEnv(head, whole, held, *si).blocks;
    stack = parseHeld(held).stack;
    if (stack.empty()) stack = "dit";
    lacking = !whole && !heldCovers(held, si->blockStart, si->blockEnd);
  }
  int64_t x = 0, y = 0;
  // A range that is not of the form "a:b" can't be requested from a running node, so this is left
  // to a reload.
  if (!parseBlocksEnv(v, &x, &y)) return false;
  // Blocks of the new range that are not on disk yet are fetched beside the running stage.
  if (lacking) growBeside(ctx, *si);
  // The blocks offered stay the same, so only the record of the plan changes.
  if (v == serving.get()) {
    std::lock_guard lk(mu_);
    item_ = *si;
  } else if (busy_.load() > 0) {
    // CanHead answers false while this is set, so no new job is accepted as head in the meantime.
    rangePending = true;
    logf("split: new range {} of {} waits until the running video is done", v, si->model);
  } else if (bool idle = false; moving.compare_exchange_strong(idle, true)) {
    // Reached only by the caller that turned moving from false to true, so one move runs at a
    // time. Another caller also returns true, because moveTask compares its range with the plan
    // again when it is done.
    background([this, ctx, model = si->model, stack, x, y, next = *si, v] { moveTask(ctx, model, stack, x, y, next, v); });
  }
  return true;
}

// Loads the new range into the running stage. If that fails, the engine is restarted on the plan,
// unless the run was cancelled and something else has taken over already.
void Split::moveTask(Ctx ctx, std::string model, std::string stack, int64_t x, int64_t y, PlanItem next,
                     std::string v) {
  auto began = Clock::now();
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{moving};
  auto st = loadInPlace(ctx, model, stack, x, y);
  if (!st.ok()) {
    if (ctx.done()) return;
    logf("split: loading {} blocks {}-{} in place failed ({}): restarting the engine", model, x, y - 1,
         st.error().msg);
    background([this] { Reload(); });
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (ctx.done()) return;  // a newer run owns the stage now
    // Changed only after the node has confirmed the load, so Report never offers blocks that were
    // merely asked for.
    item_ = next;
    serving.set(v);
  }
  if (std::string a = checkLoaded(); !a.empty()) loaded.set(a);
  // The added 500 ms rounds to the nearest second: 2.6 seconds become 3, 2.4 become 2.
  auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began + 500ms);
  logf("split: now serving {} blocks {}-{} (moved in place in {}, same node and port)", model, x, y - 1,
       durationText(took));
  // The plan may have changed while the blocks were loading; if its range is now another one, the
  // whole decision is made again.
  auto si = hooks.splitItem();
  if (si && (si->blockStart != next.blockStart || si->blockEnd != next.blockEnd))
    background([this] { ReloadWhenIdle(); });
}

// Compares the plan with what the engine really holds. supervise acts only on "reload"; "adopt"
// says the plan was covered by the loaded blocks, and "" that there is nothing to do or that it
// has to wait.
std::string Split::reconcilePlan() {
  if (!hooks.splitItem) return "";
  auto si = hooks.splitItem();
  PlanItem cur = itemCopy();
  bool idle = busy_.load() == 0;
  if (!si || !sameButRange(*si, cur)) {
    // A missing item, another model or another role calls for a restart. Other differences do so
    // only when a reload is already waiting, and none of them while a job runs.
    bool want = reloadPending || !si || si->model != cur.model || si->role != cur.role;
    return idle && want ? "reload" : "";
  }
  std::string ld = loaded.get();
  if (si->blockStart < si->blockEnd && !ld.empty()) {
    if (loadedCovers(ld, si->blockStart, si->blockEnd)) {
      if (cur.blockStart == si->blockStart && cur.blockEnd == si->blockEnd && !reloadPending) return "";
      adoptPlan();
      return "adopt";
    }
    // "none" may just mean that the engine is still loading, so it is no reason for a restart.
    if (ld == "none" || !idle) return "";
    int64_t now = unixNow();
    // Keeps an engine that can't load the planned range from being restarted again and again: with
    // 0:12 loaded and 12:24 planned, the next restart comes more than 600 seconds after the last.
    if (now - reconciledAt.load() > kReconcileEvery) {
      reconciledAt = now;
      logf("split: worker loaded {} of {}, planned {}:{}: restarting on the plan", ld, si->model, si->blockStart,
           si->blockEnd);
      return "reload";
    }
    return "";
  }
  // Reached when the loaded range is unknown or the plan's range is empty; only a reload that is
  // already waiting counts then.
  return reloadPending && idle ? "reload" : "";
}

// ---- the chain's partners -------------------------------------------------------

Result<splitPeers> Split::peers(const Ctx& ctx) {
  ClientRequest rq;
  rq.url = apiBase() + "/v1/node/split/peers";
  rq.headers.set("Authorization", "Bearer " + hooks.store->Get().nodeToken);
  rq.headers.set("User-Agent", kUserAgent);
  rq.timeout = opts_.peersTimeout;
  rq.maxBody = 8u << 20;
  rq.failOverMax = true;
  auto r = serviceHTTP().Do(ctx, rq);
  if (!r.ok()) return r.error();
  if (r->status != 200) return Error("split peers: " + r->statusLine);
  auto j = parseJSON(r->body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error("split peers: answer is not an object");
  splitPeers sp;
  sp.networkKey = jstr(*j, "networkKey");
  for (auto& p : jstrs(*j, "peers"))
    if (safeName(p)) sp.peers.push_back(p);  // ids become relay URL path segments
  sp.members = jarr(*j, "members");
  return sp;
}

// ---- chat ------------------------------------------------------------------------

bool Split::servesModel(const std::string& model) const {
  auto [items, known] = hooks.items();
  if (!known) return false;
  for (const auto& it : items)
    if (it.model == model && it.engine == "kelpd" && (it.role == "head" || it.role == "whole")) return true;
  return false;
}

// Includes the node's process, since procs_ holds the whole stage. Ended processes are left out
// because the system may give their numbers to others.
std::set<int> Split::enginePIDs() const {
  std::lock_guard lk(mu_);
  std::set<int> out;
  for (auto& p : procs_)
    if (p && p->alive()) out.insert(p->pid());
  return out;
}

bool Split::servesImage(const std::string& model) const {
  auto [items, known] = hooks.items();
  if (!known) return false;
  for (const auto& it : items)
    if (it.model == model && it.engine == "kelpd-img" && it.role == "head") return true;
  return false;
}

// Passes on only the model, the messages, max_tokens and temperature; other input fields are
// dropped. Streaming is off because the answer is read as one JSON object. Missing messages are
// sent as null, and the node decides what to do about them.
Result<ChatResult> Split::Chat(const Ctx& ctx, const std::string& model, const json& input) {
  int port;
  std::string key;
  {
    std::lock_guard lk(mu_);
    port = nodePort_;
    key = apiKey_;
  }
  if (port == 0 || key.empty()) return Error("this member's node is not running");
  json body = json::object();
  body["model"] = model;
  const json* msgs = input.is_object() ? jfind(input, "messages") : nullptr;
  body["messages"] = msgs ? *msgs : json(nullptr);
  body["stream"] = false;
  if (input.is_object()) {
    if (auto v = input.find("max_tokens"); v != input.end()) body["max_tokens"] = *v;
    if (auto v = input.find("temperature"); v != input.end()) body["temperature"] = *v;
  }
  ClientRequest rq = nodePost(port, "/v1/chat/completions", key, dumpJSON(body), kChatMax + 1);
  auto r = localClient().Do(ctx, rq);
  if (!r.ok()) return r.error();
  std::string st = r->statusLine.empty() ? statusText(r->status) : validUTF8(r->statusLine);
  if (r->truncated || r->body.size() > kChatMax) return Error("node answered " + st + ": answer larger than 8 MiB");
  auto j = parseJSON(r->body);
  if (!j.ok()) return Error("node answered " + st + ": " + j.error().msg);
  if (!j->is_object()) return Error("node answered " + st + ": answer is not a JSON object");
  if (r->status != 200) {
    auto e = j->find("error");
    // The node's own message is handed on as it is, without the status in front, when there is
    // one.
    if (e != j->end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) return Error(m->get<std::string>());
    }
    return Error("node answered " + st);
  }
  auto units = chatUnits(*j);
  if (!units.ok()) return Error("node answered " + st + ": " + units.error().msg);
  return ChatResult{std::move(*j), *units};
}

// An answer without usage, or with a count that is not a number, is worth 0 units. A number that
// wholeOf refuses for the range 0 to INT32_MAX makes the whole answer an error, so no wrong count
// is passed on.
Result<int64_t> chatUnits(const json& answer) {
  auto u = answer.find("usage");
  if (u == answer.end() || !u->is_object()) return int64_t(0);
  auto c = u->find("completion_tokens");
  // Only a count the node did give is checked; anything but a number counts nothing.
  if (c == u->end() || !c->is_number()) return int64_t(0);
  auto n = wholeOf(*c, 0, INT32_MAX);
  if (!n) return Error("usage.completion_tokens is not a count of tokens");
  return *n;
}


bool Split::CanHead() const {
  bool head;
  {
    std::lock_guard lk(mu_);
    head = head_;
  }
  // The checks of stored state come first; the connection to the engine is tried last because it
  // can take up to 300 ms.
  if (!head || Status() != "running") return false;
  if (hooks.vidLoomHeld && !hooks.vidLoomHeld().empty()) return false;
  if (!runnable || reloadPending || rangePending || moving) return false;
  return engineListening();
}

std::string Split::RelayTarget() const {
  std::lock_guard lk(mu_);
  return nodePort_ == 0 ? "" : fmt::format("http://127.0.0.1:{}", nodePort_);
}

// The image engine may be the first or the second chain of this stage, and each has a port of its
// own.
int Split::imagePort() const {
  std::lock_guard lk(mu_);
  return co_.engine == "kelpd-img" ? coPort_ : workerPort_;
}

std::pair<std::string, std::string> Split::TEServer() const {
  // imagePort locks mu_ itself, so it is called before the lock is taken here.
  int port = imagePort();
  if (port == 0) return {"", ""};
  std::lock_guard lk(mu_);
  return {fmt::format("http://127.0.0.1:{}", port), workerToken_};
}

Result<ChildOptions> Split::coWorker(int port, int nodePort, const PlanItem& item) const {
  if (item.engine == "kelpd-img") return kpimgWorker(port, nodePort, item);
  return kelpdWorker(port, item);
}

// ---- report and accessors ------------------------------------------------------

// The last bytes of a file, trimmed, behind "…" when cut; none when it cannot be read.
std::optional<std::string> logTail(const std::string& path, size_t keep) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Room for trailing white space, which the trim drops before the cut.
  off_t window = off_t(keep) + 4096;
  // With keep at 4000 the window is 8096 bytes, so a file of 10000 bytes is read from offset 1904.
  // Only the end is read, however large the log has grown.
  off_t from = st.st_size > window ? st.st_size - window : 0;
  std::string text(size_t(st.st_size - from), '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), from);
  ::close(fd);
  if (n < 0) return std::nullopt;
  // The file may have become shorter since fstat; what pread did not deliver is cut off.
  text.resize(size_t(n));
  std::string t = trim(text);
  if (from > 0 || t.size() > keep) return "…" + (t.size() > keep ? t.substr(t.size() - keep) : t);
  return t;
}

// Makes a short reason for a crash from the last 16 KiB of the log. After a known fatal marker
// come up to ten lines from that marker on; without one, the last four lines that tell something.
// "" when nothing is left.
std::string crashTail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) == 0) {
    off_t from = st.st_size > off_t(kTailBytes) ? st.st_size - off_t(kTailBytes) : 0;
    text.resize(size_t(st.st_size - from));
    ssize_t n = ::pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? size_t(n) : 0);
  }
  ::close(fd);
  size_t m = std::string::npos;
  for (const char* mk : {"Fatal Python error", "Windows fatal exception"}) {
    // The last occurrence of either marker counts, because the log is appended to by each start
    // and an earlier crash may stand before it.
    size_t p = text.rfind(mk);
    if (p != std::string::npos && (m == std::string::npos || p > m)) m = p;
  }
  std::vector<std::string> keep;
  if (m != std::string::npos) {
    for (auto& l : split(text.substr(m), '\n')) {
      std::string t = trim(l);
      if (!t.empty() && keep.size() < 10) keep.push_back(t);
    }
    std::string j = join(keep, " | ");
    return " — " + redactPaths(j.substr(0, 700));
  }
  for (auto& l : split(text, '\n')) {
    std::string t = trim(l);
    // Leaves out information lines and progress bars, which would otherwise push the real error
    // out of the last four lines.
    if (t.empty() || startsWith(t, "INFO") || t.find("it/s]") != std::string::npos) continue;
    keep.push_back(t);
  }
  if (keep.size() > 4) keep.erase(keep.begin(), keep.end() - 4);
  std::string j = join(keep, " | ");
  if (j.empty()) return "";
  if (j.size() > 400) j = j.substr(j.size() - 400);
  return " — " + redactPaths(j);
}

json Split::Report() const {
  std::string st = Status();
  std::string lv = leaving.get();
  // From here st no longer begins with "running", so the list of active blocks below is left out
  // as well.
  if (startsWith(st, "running") && !lv.empty()) st = "updating: " + lv;
  std::string shown = trim(st);
  if (shown.size() > 300) shown = "…" + shown.substr(shown.size() - 300);
  bool head;
  PlanItem it, co;
  {
    std::lock_guard lk(mu_);
    head = head_;
    it = item_;
    co = co_;
  }
  auto hidden = secrets();
  // The status can hold paths and an engine's last words, so both paths and the keys of recent
  // starts are taken out before it leaves this machine.
  json r = {{"status", maskSecrets(redactPaths(shown), hidden)}, {"head", head}, {"runnable", runnable.load()}, {"backend", backend()}};
  if (auto v = share.get(); !v.empty()) r["share"] = v;
  std::string sv = serving.get(), ld = loaded.get();
  if (!sv.empty()) r["serving"] = sv;
  if (!sv.empty() && !ld.empty()) r["loaded"] = ld;
  if (startsWith(st, "running") && chainEngine(it.engine)) {
    // The end is exclusive here, unlike in the log messages: blocks 0 to 11 are written "@0-12". A
    // second chain follows after a comma.
    std::string a = fmt::format("{}@{}-{}", it.model, it.blockStart, it.blockEnd);
    if (!co.model.empty()) a += fmt::format(",{}@{}-{}", co.model, co.blockStart, co.blockEnd);
    r["active"] = a;
  }
  if (hooks.keptReport) {
    json k = hooks.keptReport();
    const json* kept = k.is_object() ? jfind(k, "kept") : nullptr;
    const json* errs = k.is_object() ? jfind(k, "errors") : nullptr;
    bool hasErrs = errs && errs->is_object() && !errs->empty();
    // When there are only errors, an empty list is sent along with them.
    if ((kept && kept->is_array() && !kept->empty()) || hasErrs) r["kept"] = kept && kept->is_array() ? *kept : json::array();
    if (hasErrs) r["keepErrors"] = *errs;
  }
  if (auto v = kelpdDevice.get(); !v.empty()) r["kelpdDevice"] = v;
  if (auto v = hooks.gpuRefusedWhy("kelpd"); !v.empty()) r["kelpdGpuRefused"] = redactHome(v);
  if (json b = blockMBReport(); !b.empty()) r["blockMB"] = b;
  if (json o = onnxMBReport(); !o.empty()) r["onnxMB"] = o;
  if (json l = loadtestReport(); !l.is_null()) r["loadtest"] = l;
  if (auto p = parityReport()) {
    r["parity"] = json(toJSON(*p));
    if (auto all = parityAll(); all.size() > 1)
      for (const auto& v : all) r["parities"].push_back(json(toJSON(v)));
  }
  if (auto t = readFile(selftestFile(), 1 << 20); t.ok()) {
    auto j = parseJSON(*t);
    if (j.ok() && j->is_object()) r["selftest"] = *j;
  }
  int64_t f = failedAt.load();
  // 1800 seconds, so a failure stays visible for half an hour after the stage has recovered.
  bool recent = f > 0 && unixNow() - f < 1800;
  if (recent) r["failedAt"] = f;
  // The log goes along only when there is something to explain: an error, a stage still starting,
  // a head whose model can't run, or a recent failure.
  if (startsWith(st, "error") || st == "starting" || (st == "running" && head && !runnable.load()) || recent) {
    if (auto l = logTail(logPath(), kReportLogBytes)) r["log"] = maskSecrets(redactPaths(*l), hidden);
  }
  return r;
}

// Output that holds no measurement leaves the earlier one for this model in place.
void Split::noteBlockMB(const std::string& model, const std::string& output) {
  auto have = parseHave(output);
  if (!have) return;
  json m = blockMBFor(backend(), *have);
  if (m.empty()) return;
  std::lock_guard lk(blockMu_);
  blockMB_[model] = std::move(m);
}

json Split::blockMBReport() const {
  std::lock_guard lk(blockMu_);
  json out = json::object();
  for (const auto& [m, v] : blockMB_) out[m] = v;
  return out;
}

json Split::onnxMBReport() const {
  json out = json::object();
  for (const char* m : splitModels) {
    int64_t total = treeBytes(joinPath(joinPath(modelsDir(), m), "onnx"));
    // Size in MiB with one decimal: 1310720 bytes are 1.25 MiB and give 1.3. Models without
    // converted blocks are left out.
    if (total > 0) out[m] = std::round(double(total) / 1048576.0 * 10) / 10;
  }
  return out;
}

std::string Split::backend() const { return backendFor(hooks.facts()); }

std::string Split::torchKey() const {
  // Read once, so backend, system and card name come from the same look at the machine.
  backendFacts f = hooks.facts();
  std::string os = f.platform.substr(0, f.platform.find('/'));
  return torchKeyFor(backendFor(f), os, f.gpuName);
}

bool Split::Supported() const {
  if (!pythonBuilds().count(hooks.facts().platform)) return false;
  if (selftestFailed()) return false;
  if (hooks.vidLoomHeld && !hooks.vidLoomHeld().empty()) return false;
  return !backend().empty();
}

// Estimated from the wording of the status, so changing a status text can change the bar. The test
// for "blocks" must come before the one for "installing": "installing: blocks 0-11" counts 0.5,
// "installing: kelpd" 0.15.
double Split::Progress() const {
  std::string s = Status();
  if (s == "running") return runnable.load() ? 1 : 0.95;
  if (s == "starting") return 0.9;
  if (s.find("blocks") != std::string::npos || s.find("full model") != std::string::npos) return 0.5;
  if (startsWith(s, "installing")) return 0.15;
  return 0;
}

void Split::SetHeadJobs(int n) { headJobs_.store(std::clamp(n, 1, 3)); }
std::string Split::splitDir() const { return joinPath(hooks.store->dir(), "split"); }
std::string Split::modelsDir() const {
  std::string m = getenvStr("QUORLIN_SPLIT_MODELS");
  return m.empty() ? joinPath(splitDir(), "models") : m;
}

// For "ltx-video-2b" the files are ".model-ltx-video-2b" for a part and ".model-ltx-video-2b-full"
// for the whole model; hasParts adds "-parts" to the first.
std::string Split::markerPath(const std::string& model, bool full) const {
  return joinPath(splitDir(), ".model-" + model + (full ? "-full" : ""));
}

// The name becomes part of a path, so an unsuitable one is refused before the disk is touched. A
// missing marker gives the same "" as an empty one.
std::string Split::heldBlocks(const std::string& model) const {
  if (!safeName(model)) return "";
  auto r = readFile(markerPath(model, false), 1 << 20);
  return r.ok() ? trim(*r) : "";
}

// Gives "none=" when there is no marker, so the caller can tell that from a marker without text.
std::string Split::heldNow(const std::string& model) const {
  if (!safeName(model) || !fileExists(markerPath(model, false))) return "none=";
  return heldBlocks(model);
}

// Returns the name, whether the model is whole, and whether it was found. The whole model is
// looked for first, so it wins when both markers exist.
std::tuple<std::string, bool, bool> Split::installedModel(const std::string& model) const {
  if (!safeName(model)) return {"", false, false};
  if (fileExists(markerPath(model, true))) return {model, true, true};
  if (fileExists(markerPath(model, false))) return {model, false, true};
  return {"", false, false};
}

bool Split::hasParts(const std::string& model) const {
  return safeName(model) && fileExists(markerPath(model, false) + "-parts");
}

std::string Split::python() const {
  std::string p = getenvStr("QUORLIN_SPLIT_PYTHON");
  return p.empty() ? joinPath(joinPath(splitDir(), "python"), "bin/python3") : p;
}
// The torch key is part of the name, so a result obtained with another card or backend is not
// taken for this one.
std::string Split::selftestFile() const { return joinPath(splitDir(), ".selftest-48-" + torchKey() + ".json"); }

// This process's environment without the variables that would lead Python or pip to other
// packages. Names are compared in upper case, so "pythonpath" is dropped too. The two settings at
// the end are added after their old values were removed, so neither appears twice.
std::vector<std::string> pyIsolatedEnv() {
  static const char* drop[] = {"PIP_USER",     "PYTHONHOME",   "PYTHONPATH",    "PIP_PREFIX",     "PIP_TARGET",
                               "VIRTUAL_ENV", "CONDA_PREFIX", "PYTHONSTARTUP", "PYTHONUSERBASE", "PYTHONNOUSERSITE"};
  Env e = Env::current();
  std::vector<std::string> out;
  for (auto& kv : e.entries()) {
    std::string up = kv.substr(0, kv.find('='));
    for (auto& c : up) c = char(std::toupper((unsigned char)c));
    bool skip = false;
    for (auto* d : drop) skip = skip || up == d;
    if (!skip) out.push_back(kv);
  }
  out.push_back("PYTHONNOUSERSITE=1");
  out.push_back("PIP_USER=0");
  return out;
}

}  // namespace q
