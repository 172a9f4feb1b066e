#include "split.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "account.h"
#include "archive.h"
#include "engines.h"
#include "app.h"
#include "avguard.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/task.h"
#include "base/util.h"
#include "sysinfo.h"
#include "worker.h"

namespace q {

const char* const splitModels[3] = {"ltx-video-2b", "ltx-video-13b", "ltx-video-13b-098"};

namespace {

constexpr const char* kKelpdVersion = "39";
constexpr size_t kChatMax = 8u << 20;
constexpr size_t kRefusalBody = 400;
constexpr size_t kTailBytes = 16384;

// Calls to local processes: no overall time-out; the caller's context bounds each call.
HttpClient& localClient() {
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

bool chainEngine(const std::string& e) { return e == "kelpd" || e == "kelpd-img"; }

std::string platform() { return goOS() + "/" + goArch(); }

// How a process ended, as Go's exit errors read.
std::string exitText(std::optional<int> code) {
  if (!code) return "still running";
  if (*code > 128) {
    int sig = *code - 128;
    switch (sig) {
      case 9: return "signal: killed";
      case 15: return "signal: terminated";
      case 11: return "signal: segmentation fault";
      case 6: return "signal: aborted";
    }
    return "signal: " + std::to_string(sig);
  }
  return "exit status " + std::to_string(*code);
}

Env envOf(const std::vector<std::string>& entries) {
  Env e;
  for (const auto& kv : entries) {
    auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    e.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return e;
}

int positiveEnvInt(const char* name, int def) {
  std::string v = getenvStr(name);
  if (v.empty()) return def;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  if (*end != '\0' || n < 1 || n > 1 << 20) return def;
  return int(n);
}

int kelpdThreads() {
  int n = positiveEnvInt("QUORLIN_KELPD_THREADS", 0);
  if (n > 0) return n;
  int cpus = int(std::thread::hardware_concurrency());
  return std::clamp(cpus / 2, 1, 4);
}

}  // namespace

std::map<std::string, splitArtifact> defaultNodeBuilds() {
  // Rows of this deployment's download host; the digests are pinned with each release.
  const std::string base = std::string(kDefaultAPI) + "/download/vidloom/";
  const std::string pin = "0000000000000000000000000000000000000000000000000000000000000000";
  return {
      {"linux/amd64", {base + "vidloom-48-linux-amd64", pin, 8}},
      {"linux/arm64", {base + "vidloom-48-linux-arm64", pin, 8}},
      {"windows/amd64", {base + "vidloom-48-windows-amd64.exe", pin, 8}},
      {"darwin/arm64", {base + "vidloom-48-darwin-arm64", pin, 8}},
      {"darwin/amd64", {base + "vidloom-48-darwin-amd64", pin, 8}},
  };
}

splitArtifact defaultWorkerArchive() {
  return {std::string(kDefaultAPI) + "/download/vidloom/vidloom-34-worker.tgz",
          "0000000000000000000000000000000000000000000000000000000000000000", 1};
}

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

Split::Split(App& app, SplitOptions o) : app_(app), opts_(std::move(o)) {
  hooks.gamePaused = [this] { return app_.game.reason.get(); };
  hooks.vidLoomHeld = [this] { return app_.av ? app_.av->vidLoomHeld() : std::string(); };
  hooks.vidLoomStartFailed = [](Error e) { return e; };
  hooks.vidLoomExited = [](const Error&) {};
  hooks.items = [this]() -> std::pair<std::vector<PlanItem>, bool> {
    if (!app_.planner) return {{}, false};
    return {app_.planner->Items(), app_.planner->got()};
  };
  hooks.splitItem = [this] { return app_.planner ? app_.planner->SplitItem() : std::nullopt; };
  hooks.coItem = [this] { return app_.planner ? app_.planner->CoItem() : std::nullopt; };
  hooks.installBundle = [this](const Ctx& ctx, const std::string& engine, const std::string& version,
                               const std::vector<std::string>& backends) -> Result<std::string> {
    if (!app_.engines) return Error("no engine store");
    return app_.engines->installBundle(ctx, engine, version, backends);
  };
  hooks.ensureFile = [this](const Ctx& ctx, const ModelFile& f) -> q::Status {
    if (!app_.engines) return Error("no engine store");
    return app_.engines->ensureFile(ctx, f);
  };
  hooks.bundleGPU = [](const std::string& dir) { return bundleGPU(dir); };
  hooks.setPartners = [](std::function<Result<splitPeers>()>) {};
  hooks.reportCrash = [](const std::string&, const std::string&) {};
}

Split::~Split() {
  Stop();
  // The run loops end with their contexts; wait for them, since they use this object.
  for (int i = 0; i < 1000 && activeRuns_.load() > 0; i++) std::this_thread::sleep_for(10ms);
}

// ---- reload and the run loop --------------------------------------------------

void Split::killAll(const std::vector<Proc>& procs) {
  for (const auto& p : procs)
    if (p) p->kill();
}

void Split::Reload() {
  reloadPending = false;
  Ctx ctx;
  {
    std::lock_guard lk(mu_);
    if (haveRun_) runCtx_.cancel();
    killAll(procs_);
    procs_.clear();
    nodePort_ = 0;
    runnable = false;
    hooks.setPartners(nullptr);
    runCtx_ = Ctx::withCancel(Ctx::background());
    haveRun_ = true;
    ctx = runCtx_;
    rangePending = false;
  }
  Settings s = app_.store->Get();
  if (s.session.empty() || !s.enabled || !s.gpu) {
    status_.set("off");
    return;
  }
  if (std::string why = hooks.gamePaused ? hooks.gamePaused() : ""; !why.empty()) {
    status_.set("paused: " + why);
    return;
  }
  std::string held = hooks.vidLoomHeld ? hooks.vidLoomHeld() : "";
  if (held == "repairing") return;
  if (!held.empty()) {
    status_.set("error: " + held);
    return;
  }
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
  activeRuns_++;
  go([this, ctx] {
    runLoop(ctx);
    activeRuns_--;
  });
}

void Split::ReloadWhenIdle() {
  if (busy_.load() > 0) {
    reloadPending = true;
    logf("split: new plan waits until the running video is done");
    return;
  }
  Reload();
}

void Split::Stop() {
  std::lock_guard lk(mu_);
  if (haveRun_) runCtx_.cancel();
  killAll(procs_);
  // What Stop ended is no longer served: no stale port, no "running" over dead processes.
  procs_.clear();
  nodePort_ = 0;
  runnable = false;
  std::string s = status_.get();
  if (s == "running" || s == "starting") status_.set("off");
}

void Split::runLoop(Ctx ctx) {
  // A status write from a cancelled run would hide what the cancelling reload stored.
  auto setIfLive = [&](const std::string& s) {
    std::lock_guard lk(mu_);
    if (!ctx.done()) status_.set(s);
  };
  while (!ctx.done()) {
    PlanItem it = itemCopy();
    q::Status st;
    if (it.engine == "kelpd") {
      st = installText(ctx);
    } else if (it.engine == "kelpd-img") {
      st = hooks.installImage ? hooks.installImage(ctx) : q::Status(Error("the image engine is not part of this build"));
    } else {
      st = hooks.installPython ? hooks.installPython(ctx) : q::Status(Error("the Python worker is not part of this build"));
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
    sleepCtx(ctx, opts_.retryWait);
  }
}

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
  auto b = hooks.installBundle(ctx, "kelpd", kKelpdVersion, extraBackends());
  if (!b.ok()) return wrap("installing the kelpd engine", b.error());
  if (auto st = ensureNode(ctx); !st.ok()) return wrap("installing the node", st.error());
  PlanItem it = itemCopy();
  if (!it.packURL.empty() && it.packSHA.size() == 64) {
    status_.set(fmt::format("installing: blocks {}-{}", it.blockStart, it.blockEnd - 1));
    return hooks.ensureFile(ctx, ModelFile{"", it.packURL, it.packSHA, it.packMB});
  }
  return Error(fmt::format("the plan names no slice of {} for blocks {}-{}", it.model, it.blockStart, it.blockEnd - 1));
}

bool Split::nodeFilesReady() const {
  return fileExists(joinPath(splitDir(), ".vidloom-48")) && fileExists(joinPath(splitDir(), "vidloom"));
}

Status Split::ensureNode(const Ctx& ctx) {
  std::string dir = splitDir();
  if (auto st = makeDirs(dir, 0755); !st.ok()) return st;
  std::string marker = joinPath(dir, ".vidloom-48");
  // A marker without the program or the worker code reinstalls both.
  if (fileExists(marker) && fileExists(joinPath(dir, "vidloom")) && isDir(joinPath(dir, "worker"))) return {};
  auto row = opts_.nodeBuilds.find(platform());
  if (row == opts_.nodeBuilds.end()) return Error("no VidLoom node for " + platform());
  (void)removeAll(marker);
  status_.set("installing: VidLoom");
  std::string prog = joinPath(dir, "vidloom");
  const splitArtifact& a = row->second;
  (void)removeAll(prog);  // a leftover whole file must not be taken for a partial one
  if (auto st = downloadVerified(ctx, a.url, a.sha256, a.sizeMB, prog, opts_.download); !st.ok()) return st;
  ::chmod(prog.c_str(), 0755);
  std::string tgz = joinPath(dir, "worker.tgz");
  const splitArtifact& w = opts_.workerArchive;
  (void)removeAll(tgz);
  if (auto st = downloadVerified(ctx, w.url, w.sha256, w.sizeMB, tgz, opts_.download); !st.ok()) return st;
  (void)removeAll(joinPath(dir, "worker"));
  ExtractLimits lim;
  lim.maxEntry = int64_t(1) << 30;
  auto st = untgzTreeFile(tgz, dir, lim);
  (void)removeAll(tgz);
  if (!st.ok()) return st;
  return writeFile(marker, "", 0644);
}


// ---- stage processes ------------------------------------------------------------

std::vector<std::string> Split::engineEnv() const {
  std::string b = backend();
  std::string vb = b == "onnx" ? "cpu" : b == "rocm" ? "cuda" : b;
  return {"PYTHONPATH=" + joinPath(splitDir(), "worker"), "VL_MODELS_DIR=" + modelsDir(), "VL_BACKEND=" + vb,
          std::string("VL_EXECUTOR=") + (b == "onnx" ? "onnx" : ""), "PYTHONUTF8=1"};
}

Result<ChildOptions> Split::kelpdWorker(int port, const PlanItem& item) const {
  std::string bundle = kelpdBundleDir();
  if (!app_.engines) return Error("no engine store");
  std::string prog = getenvStr("QUORLIN_KELPD");
  if (prog.empty()) prog = joinPath(joinPath(bundle, "files"), "kelpd");
  if (!fileExists(prog))
    return Error("no kelpd engine at " + prog + " (install the kelpd bundle, or point QUORLIN_KELPD at the binary)");
  std::string model = !item.packURL.empty() && item.packSHA.size() == 64
                          ? app_.engines->filePath(ModelFile{"", item.packURL, item.packSHA, item.packMB})
                          : app_.engines->modelPath(item.model);
  // A model the catalogue does not know maps to the models folder itself.
  if (!fileExists(model) || isDir(model)) return Error("model " + item.model + " is not downloaded");
  Env env = Env::current();
  std::string device = "cpu";
  if (kelpdForceCPU.load()) {
    env.set("QUORLIN_KELPD_BACKEND", "cpu");
  } else if (std::string g = hooks.bundleGPU(bundle); !g.empty() && g != "cpu") {
    device = "auto";
    if (!getenv("QUORLIN_KELPD_BACKEND")) env.set("QUORLIN_KELPD_BACKEND", "auto");
  }
  {
    std::lock_guard lk(mu_);
    env.set("QUORLIN_KELPD_TOKEN", workerToken_);
  }
  env.set("QUORLIN_MODEL_DIR", dirName(model));
  ChildOptions o;
  o.argv = {prog,       "-addr", fmt::format("127.0.0.1:{}", port), "-model", model, "-ctx",
            std::to_string(positiveEnvInt("QUORLIN_KELPD_CTX", 4096)), "-threads", std::to_string(kelpdThreads()),
            "-device",  device};
  o.env = env;
  return o;
}

ChildOptions Split::nodeCommand(const PlanItem& item, const PlanItem& co, const splitPeers& sp, int nodePort,
                                int workerPort, int coPort, const std::string& workerToken,
                                const std::string& apiKey, const std::string& nodeId,
                                const std::string& uiPort) const {
  bool chain = chainEngine(item.engine);
  Env env = envOf(pyIsolatedEnv());
  for (const auto& kv : engineEnv()) {
    auto eq = kv.find('=');
    env.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  env.set("VL_WORKER_TOKEN", workerToken);
  env.set("VL_HEAD_JOBS", std::to_string(HeadJobs()));
  env.set("VL_NETWORK_KEY", sp.networkKey);
  env.set("VL_LISTEN", fmt::format("127.0.0.1:{}", nodePort));
  std::string relay = "http://127.0.0.1:" + uiPort + "/relay/";
  env.set("VL_PUBLIC_URL", relay + nodeId);
  std::vector<std::string> peerURLs;
  for (const auto& p : sp.peers) peerURLs.push_back(relay + p);
  env.set("VL_PEERS", join(peerURLs, ","));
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
  env.set("VL_BUDGET_GB", fmt::format("{:.1f}", std::max(item.budgetGB, 1.0)));
  bool withCo = !co.model.empty() && chain;
  env.set("VL_MODELS", withCo ? item.model + "," + co.model : item.model);
  env.set("VL_DEVICE", chain ? "kelpd" : "cuda");
  std::string wurl = fmt::format("http://127.0.0.1:{}", workerPort);
  if (withCo) {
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
  return app_.engines ? app_.engines->bundleDirPath("kelpd", kKelpdVersion) : "";
}

std::string Split::logPath() const { return joinPath(splitDir(), "split.log"); }

Result<Split::Proc> Split::startProc(ChildOptions o) {
  o.logPath = logPath();
  o.ownGroup = true;
  auto c = Child::start(o);
  if (!c.ok()) return c.error();
  return Proc(std::move(c.value()));
}

std::string Split::kelpdInfoDevice(const Ctx& ctx, int port, const std::string& token) {
  for (int i = 0; i < opts_.probeTries; i++) {
    ClientRequest rq;
    rq.url = fmt::format("http://127.0.0.1:{}/info", port);
    rq.headers.set("X-VL-Internal", token);
    rq.maxBody = 1 << 20;
    auto r = localClient().Do(ctx, rq);
    if (r.ok() && r->status == 200) {
      auto j = parseJSON(r->body);
      if (j.ok() && j->is_object()) {
        if (auto d = jfind(*j, "device"); d && d->is_string() && !d->get<std::string>().empty())
          return d->get<std::string>();
      }
    }
    if (!sleepCtx(ctx, opts_.probeStep)) return "";
  }
  return "";
}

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
  ClientRequest rq = nodePost(port, "/api/shards", key, body.dump(), 1 << 20);
  Ctx c = Ctx::withTimeout(ctx, opts_.shardTimeout);
  auto r = localClient().Do(c, rq);
  if (!r.ok()) return r.error();
  if (r->status == 200) return {};
  return Error(fmt::format("node answered {}: {}", r->status, trim(r->body.substr(0, kRefusalBody))));
}

Status Split::start(const Ctx& ctx) {
  auto setIfLive = [&](const std::string& s) {
    std::lock_guard lk(mu_);
    if (!ctx.done()) status_.set(s);
  };
  setIfLive("starting");
  auto sp = peers();
  if (!sp.ok()) return sp.error();
  Settings s = app_.store->Get();
  std::string uiPort = app_.addr.substr(app_.addr.rfind(':') + 1);
  int nodePort = freePort().valueOr(0), workerPort = freePort().valueOr(0);
  std::string workerToken = randToken(), apiKey = randToken();
  PlanItem item;
  bool head;
  {
    std::lock_guard lk(mu_);
    nodePort_ = nodePort;
    workerPort_ = workerPort;
    workerToken_ = workerToken;
    apiKey_ = apiKey;
    item = item_;
    head = head_;
  }
  // A start that fails leaves no port behind that names its killed node.
  struct PortGuard {
    Split* s;
    const Ctx& ctx;
    bool up = false;
    ~PortGuard() {
      if (up) return;
      std::lock_guard lk(s->mu_);
      if (!ctx.done()) s->nodePort_ = 0;
    }
  } guard{this, ctx};
  auto [name, full, found] = installedModel(item.model);
  (void)name;
  (void)found;
  serving.set(nodeRangeEnv(head, full, heldBlocks(item.model), item).blocks);
  loaded.set("");

  bool chain = chainEngine(item.engine);
  std::string stack = item.engine == "kelpd-img" ? "dit" : "transformer";
  Result<ChildOptions> wcmd = Error("");
  if (item.engine == "kelpd-img") {
    wcmd = Error("the image engine is not part of this build");
  } else if (item.engine == "kelpd") {
    wcmd = kelpdWorker(workerPort, item);
  } else {
    Env env = envOf(pyIsolatedEnv());
    for (const auto& kv : engineEnv()) env.set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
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

  PlanItem co = coItem();
  std::optional<ChildOptions> ccmd;
  int coPort = 0;
  if (!co.model.empty() && chain) {
    coPort = freePort().valueOr(0);
    if (co.engine == "kelpd-img") return Error("the image engine is not part of this build");
    auto c = kelpdWorker(coPort, co);
    if (!c.ok()) return c.error();
    ccmd = *c;
    std::lock_guard lk(mu_);
    coPort_ = coPort;
  } else {
    co = PlanItem{};
  }
  ChildOptions ncmd = nodeCommand(item, co, *sp, nodePort, workerPort, coPort, workerToken, apiKey, s.nodeId, uiPort);

  // Created private before any process appends to it.
  if (makeDirs(splitDir(), 0755).ok()) {
    int fd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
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

  kelpdDevice.set("");
  if (chain) {
    std::string dev = kelpdInfoDevice(ctx, workerPort, workerToken);
    if (!dev.empty()) {
      kelpdDevice.set(dev);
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
    int64_t a = item.blockStart, b = item.blockEnd;
    if (a == 0 && b == 0) b = item.blocks;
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

  auto exits = std::make_shared<Queue<exitNotice>>(3);
  std::string log = logPath();
  auto watch = [exits, log](Proc p, std::string kind, std::string prefix) {
    go([p, exits, log, kind, prefix] {
      std::optional<int> code;
      while (!(code = p->wait(1000ms))) {
      }
      exits->tryPush(exitNotice{kind, prefix + exitText(code) + crashTail(log)});
    });
  };
  {
    std::lock_guard lk(mu_);
    if (ctx.done()) {
      killAll(started);
      return {};
    }
    procs_ = started;
    status_.set("running");
    guard.up = true;
  }
  watch(started[0], "worker", "worker stopped: ");
  watch(nodeProc, "node", "node stopped: ");
  if (second) watch(second, "worker", "second engine (" + co.engine + ") stopped: ");
  return supervise(ctx, started, exits, !sp->peers.empty());
}

Status Split::supervise(const Ctx& ctx, std::vector<Proc> procs, std::shared_ptr<Queue<exitNotice>> exits,
                        bool hadPartners) {
  auto runningAt = Clock::now();
  // Forget the stage's processes and port once they are gone, so nothing names them.
  auto forget = [&] {
    std::lock_guard lk(mu_);
    if (procs_ == procs) {
      procs_.clear();
      nodePort_ = 0;
    }
  };
  auto tickAt = Clock::now() + opts_.tick;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(tickAt - Clock::now());
    auto ex = exits->pop(ctx, std::max(left, Duration(1)));
    if (ctx.done()) {
      killAll(procs);
      return {};
    }
    if (ex) {
      killAll(procs);
      runnable = false;
      forget();
      if (chainEngine(itemCopy().engine) && ex->kind == "worker")
        noteKelpdExit(std::chrono::duration_cast<Duration>(Clock::now() - runningAt));
      failedAt = unixNow();
      hooks.reportCrash(ex->kind, ex->err);
      Error e(ex->err);
      hooks.vidLoomExited(e);
      return e;
    }
    if (Clock::now() < tickAt) continue;
    tickAt = Clock::now() + opts_.tick;
    runnable = checkRunnable();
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
      logf("split: {}: the stage stopped during start-up {} times in a row on the GPU; computing on the CPU", g, n);
    }
  }
}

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

// ---- the chain's partners -------------------------------------------------------

Result<splitPeers> Split::peers() {
  ClientRequest rq;
  rq.url = apiBase() + "/v1/node/split/peers";
  rq.headers.set("Authorization", "Bearer " + app_.store->Get().nodeToken);
  rq.headers.set("User-Agent", kUserAgent);
  rq.timeout = opts_.peersTimeout;
  rq.maxBody = 8u << 20;
  rq.failOverMax = true;
  static HttpClient client;
  auto r = client.Do(rq);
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

bool Split::servesImage(const std::string& model) const {
  auto [items, known] = hooks.items();
  if (!known) return false;
  for (const auto& it : items)
    if (it.model == model && it.engine == "kelpd-img" && it.role == "head") return true;
  return false;
}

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
  ClientRequest rq = nodePost(port, "/v1/chat/completions", key, body.dump(), kChatMax + 1);
  auto r = localClient().Do(ctx, rq);
  if (!r.ok()) return r.error();
  std::string st = r->statusLine.empty() ? statusText(r->status) : r->statusLine;
  if (r->truncated || r->body.size() > kChatMax) return Error("node answered " + st + ": answer larger than 8 MiB");
  auto j = parseJSON(r->body);
  if (!j.ok()) return Error("node answered " + st + ": " + j.error().msg);
  if (!j->is_object()) return Error("node answered " + st + ": answer is not a JSON object");
  if (r->status != 200) {
    auto e = j->find("error");
    if (e != j->end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) return Error(m->get<std::string>());
    }
    return Error("node answered " + st);
  }
  ChatResult out;
  out.answer = std::move(*j);
  if (auto u = out.answer.find("usage"); u != out.answer.end() && u->is_object()) {
    if (auto c = u->find("completion_tokens"); c != u->end() && c->is_number()) out.units = c->get<int64_t>();
  }
  return out;
}

Result<ChatResult> Split::Image(const Ctx&, const std::string& model, const std::string&) {
  return Error("this member does not lead an image chain of " + model);
}
Result<ChatResult> Split::Video(const Ctx&, const std::string& model, const std::string&) {
  return Error("this member does not lead an image chain of " + model);
}
Status Split::sendRequestedLog(const std::string&) { return {}; }

bool Split::CanHead() const {
  bool head;
  {
    std::lock_guard lk(mu_);
    head = head_;
  }
  if (!head || Status() != "running") return false;
  if (hooks.vidLoomHeld && !hooks.vidLoomHeld().empty()) return false;
  if (!runnable || reloadPending || rangePending || moving) return false;
  return engineListening();
}

std::string Split::RelayTarget() const {
  std::lock_guard lk(mu_);
  return nodePort_ == 0 ? "" : fmt::format("http://127.0.0.1:{}", nodePort_);
}

std::pair<std::string, std::string> Split::TEServer() const {
  std::lock_guard lk(mu_);
  int port = co_.engine == "kelpd-img" ? coPort_ : workerPort_;
  if (port == 0) return {"", ""};
  return {fmt::format("http://127.0.0.1:{}", port), workerToken_};
}

// ---- report and accessors ------------------------------------------------------

std::string redactPaths(std::string_view in) {
  std::string s(in);
  for (const char* pre : {"/home/", "/Users/", "\\Users\\"}) {
    size_t p = 0;
    std::string prefix = pre;
    while ((p = s.find(prefix, p)) != std::string::npos) {
      size_t b = p + prefix.size();
      size_t e = b;
      while (e < s.size() && s[e] != '/' && s[e] != '\\' && !isspace((unsigned char)s[e]) && s[e] != '"') e++;
      if (e > b && s.compare(b, e - b, "…") != 0) s.replace(b, e - b, "…");
      p = b + 1;
    }
  }
  return s;
}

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
  json r = {{"status", redactPaths(shown)}, {"head", head}, {"runnable", runnable.load()}, {"backend", backend()}};
  if (auto v = share.get(); !v.empty()) r["share"] = v;
  std::string sv = serving.get(), ld = loaded.get();
  if (!sv.empty()) r["serving"] = sv;
  if (!sv.empty() && !ld.empty()) r["loaded"] = ld;
  if (startsWith(st, "running") && chainEngine(it.engine)) {
    std::string a = fmt::format("{}@{}-{}", it.model, it.blockStart, it.blockEnd);
    if (!co.model.empty()) a += fmt::format(",{}@{}-{}", co.model, co.blockStart, co.blockEnd);
    r["active"] = a;
  }
  if (auto v = kelpdDevice.get(); !v.empty()) r["kelpdDevice"] = v;
  int64_t f = failedAt.load();
  bool recent = f > 0 && unixNow() - f < 1800;
  if (recent) r["failedAt"] = f;
  if (startsWith(st, "error") || st == "starting" || (st == "running" && head && !runnable.load()) || recent) {
    auto t = readFile(logPath(), 64u << 20);
    if (t.ok()) {
      std::string l = trim(*t);
      if (l.size() > 4000) l = "…" + l.substr(l.size() - 4000);
      r["log"] = redactPaths(l);
    }
  }
  return r;
}

std::string Split::backend() const {
  const Resources& res = detectResources(app_.store->dir());
  if (res.gpus.empty()) return "";
  const GPU& g = res.gpus[0];
  std::string n = lower(g.name);
  if (g.vendor == "NVIDIA") return "cuda";
  static const char* rocm[] = {"rx 9070", "rx 9060", "rx 7900", "rx 7800", "rx 7700", "r9700", "w7900",
                               "w7800",   "8060s",   "8050s",   "8040s",   "890m",    "880m"};
  if (g.vendor == "AMD")
    for (auto* r : rocm)
      if (n.find(r) != std::string::npos) return "rocm";
  if (g.vendor == "Intel" && n.find("arc") != std::string::npos) return "xpu";
  if (g.vendor == "AMD" || g.vendor == "Intel") return "onnx";
  return "";
}

std::string Split::torchKey() const {
  std::string b = backend();
  if (b == "rocm" || b == "onnx") return b + "-" + goOS();
  if (b == "cuda") {
    const Resources& res = detectResources(app_.store->dir());
    std::string n = res.gpus.empty() ? "" : lower(res.gpus[0].name);
    for (const char* k : {"rtx 50", "blackwell", "b200", "b100", "gb200"})
      if (n.find(k) != std::string::npos) return "cuda-blackwell";
  }
  return b;
}

bool Split::Supported() const {
  static const char* pythonRows[] = {"linux/amd64", "linux/arm64", "windows/amd64", "darwin/arm64"};
  bool row = false;
  for (auto* p : pythonRows) row = row || platform() == p;
  if (!row) return false;
  if (auto t = readFile(selftestFile(), 1 << 20); t.ok()) {
    auto j = parseJSON(*t);
    if (j.ok() && j->is_object() && j->contains("ok") && !jbool(*j, "ok")) return false;
  }
  if (hooks.vidLoomHeld && !hooks.vidLoomHeld().empty()) return false;
  return !backend().empty();
}

double Split::Progress() const {
  std::string s = Status();
  if (s == "running") return runnable.load() ? 1 : 0.95;
  if (s == "starting") return 0.9;
  if (s.find("blocks") != std::string::npos || s.find("full model") != std::string::npos) return 0.5;
  if (startsWith(s, "installing")) return 0.15;
  return 0;
}

void Split::SetHeadJobs(int n) { headJobs_.store(std::clamp(n, 1, 3)); }
std::string Split::splitDir() const { return joinPath(app_.store->dir(), "split"); }
std::string Split::modelsDir() const {
  std::string m = getenvStr("QUORLIN_SPLIT_MODELS");
  return m.empty() ? joinPath(splitDir(), "models") : m;
}

std::string Split::markerPath(const std::string& model, bool full) const {
  return joinPath(splitDir(), ".model-" + model + (full ? "-full" : ""));
}

std::string Split::heldBlocks(const std::string& model) const {
  if (!safeName(model)) return "";
  auto r = readFile(markerPath(model, false), 1 << 20);
  return r.ok() ? trim(*r) : "";
}

std::string Split::heldNow(const std::string& model) const {
  if (!safeName(model) || !fileExists(markerPath(model, false))) return "none=";
  return heldBlocks(model);
}

std::tuple<std::string, bool, bool> Split::installedModel(const std::string& model) const {
  if (!safeName(model)) return {"", false, false};
  if (fileExists(markerPath(model, true))) return {model, true, true};
  if (fileExists(markerPath(model, false))) return {model, false, true};
  return {"", false, false};
}

bool Split::hasParts(const std::string& model) const {
  return safeName(model) && fileExists(markerPath(model, false) + "-parts");
}

std::string Split::python() const { return joinPath(joinPath(splitDir(), "python"), "bin/python3"); }
std::string Split::selftestFile() const { return joinPath(splitDir(), ".selftest-48-" + torchKey() + ".json"); }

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
