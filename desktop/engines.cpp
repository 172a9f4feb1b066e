#include "engines.h"

#include "plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "archive.h"
#include "base/files.h"
#include "base/http_client.h"
#include "bundle/bundle.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"

namespace q {

namespace {

constexpr int64_t kMarkerFresh = 24 * 3600;

const std::vector<std::string> kStartEngines = {"llama", "sd", "kubo", "llama-cuda", "sd-cuda", "trainer", "kelpd"};

std::string llamaRelease(const std::string& file) {
  return "https://github.com/ggml-org/llama.cpp/releases/download/b12247/" + file;
}
std::string sdRelease(const std::string& file) {
  return "https://github.com/leejet/stable-diffusion.cpp/releases/download/master-1080-a3f46b6/" + file;
}
std::string kuboRelease(const std::string& file) { return "https://dist.ipfs.tech/kubo/v0.43.1/" + file; }
std::string modelHub(const std::string& repo, const std::string& file) {
  return "https://huggingface.co/" + repo + "/resolve/main/" + file;
}
// The maker's download host: scheme and host of the API base.
std::string makerHost() {
  std::string base = apiBase();
  auto scheme = base.find("://");
  auto slash = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash != std::string::npos) base.resize(slash);
  return base;
}
// The maker's own engine downloads: "/download/engines/<file>" on the API host.
std::string makerDownload(const std::string& file) { return makerHost() + "/download/engines/" + file; }

// The digests of the rows are pinned when a release is adopted; until then a row has none,
// and its download is refused before a byte is fetched.
artifact row(std::string url, int64_t mib) { return artifact{std::move(url), "", mib}; }

Catalogue makeBuiltin() {
  Catalogue c;
  c.llama = {
      {"linux/amd64", row(llamaRelease("llama-b12247-bin-ubuntu-vulkan-x64.tar.gz"), 36)},
      {"linux/arm64", row(llamaRelease("llama-b12247-bin-ubuntu-vulkan-arm64.tar.gz"), 29)},
      {"windows/amd64", row(llamaRelease("llama-b12247-bin-win-vulkan-x64.zip"), 38)},
      {"darwin/arm64", row(llamaRelease("llama-b12247-bin-macos-arm64.tar.gz"), 17)},
      {"darwin/amd64", row(makerDownload("llama-b12247-macos-x64-metal.tar.gz"), 20)},
  };
  c.sd = {
      {"linux/amd64", row(makerDownload("sd-a3f46b6-linux-x64-vulkan.tar.gz"), 27)},
      {"windows/amd64", row(sdRelease("sd-master-a3f46b6-bin-win-vulkan-x64.zip"), 30)},
      {"darwin/arm64", row(sdRelease("sd-master-a3f46b6-bin-Darwin-macOS-26.7.2-arm64.zip"), 38)},
      {"darwin/amd64", row(makerDownload("sd-a3f46b6-macos-x64-metal.tar.gz"), 18)},
  };
  c.kubo = {
      {"linux/amd64", row(kuboRelease("kubo_v0.43.1_linux-amd64.tar.gz"), 56)},
      {"linux/arm64", row(kuboRelease("kubo_v0.43.1_linux-arm64.tar.gz"), 39)},
      {"darwin/amd64", row(kuboRelease("kubo_v0.43.1_darwin-amd64.tar.gz"), 45)},
      {"darwin/arm64", row(kuboRelease("kubo_v0.43.1_darwin-arm64.tar.gz"), 41)},
      {"windows/amd64", row(kuboRelease("kubo_v0.43.1_windows-amd64.zip"), 42)},
  };
  c.cuda["llama-cuda"] = {
      {"linux/amd64",
       {row(llamaRelease("llama-b12247-bin-ubuntu-cuda-12.8-x64.tar.gz"), 180),
        row(llamaRelease("cudart-llama-b12247-bin-ubuntu-cuda-12.8-x64.tar.gz"), 570)}},
      {"windows/amd64",
       {row(llamaRelease("llama-b12247-bin-win-cuda-12.4-x64.zip"), 280),
        row(llamaRelease("cudart-llama-bin-win-cuda-12.4-x64.zip"), 380)}},
  };
  c.cuda["sd-cuda"] = {
      {"linux/amd64", {row(makerDownload("sd-a3f46b6-linux-x64-cuda12.tar.gz"), 258)}},
      {"windows/amd64",
       {row(sdRelease("sd-master-a3f46b6-bin-win-cuda12-x64.zip"), 350),
        row(sdRelease("cudart-sd-bin-win-cu12-x64.zip"), 540)}},
  };
  c.models = {
      {"sd-turbo", row(modelHub("Green-Sky/SD-Turbo-GGUF", "sd_turbo-f16-q8_0.gguf"), 2024)},
      {"qwen2.5-0.5b-instruct",
       row(modelHub("Qwen/Qwen2.5-0.5B-Instruct-GGUF", "qwen2.5-0.5b-instruct-q4_k_m.gguf"), 491)},
      {"bge-small-en-v1.5", row(modelHub("CompendiumLabs/bge-small-en-v1.5-gguf", "bge-small-en-v1.5-q8_0.gguf"), 37)},
  };
  return c;
}

// The last element of an address's path; "." for an empty address.
std::string lastElement(const std::string& url) {
  std::string u = url.substr(0, url.find_first_of("?#"));
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (u.empty()) return ".";
  auto slash = u.rfind('/');
  return slash == std::string::npos ? u : u.substr(slash + 1);
}


}  // namespace

std::string platformKey() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "/amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "/arm64";
#else
  return os + "/unknown";
#endif
}

const Catalogue& Catalogue::builtin() {
  static const Catalogue c = makeBuiltin();
  return c;
}

const std::map<std::string, std::string>& bundleEngines() {
  static const std::map<std::string, std::string> m = {
      {"llama", "b12247"}, {"sd", "master-1080-a3f46b6"}, {"kelpd", "39"}, {"kelpd-img", "8"}};
  return m;
}

const std::map<std::string, std::vector<std::string>>& keyBinaries() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"llama", {"llama-server"}}, {"llama-cuda", {"llama-server"}}, {"sd", {"sd-cli", "sd"}}, {"sd-cuda", {"sd-cli", "sd"}}};
  return m;
}

const std::map<std::string, ModelUse>& modelUses() {
  static const std::map<std::string, ModelUse> m = {{"qwen2.5-0.5b-instruct", {"chat", "llama"}},
                                                    {"bge-small-en-v1.5", {"embed", "llama"}},
                                                    {"sd-turbo", {"image", "sd"}}};
  return m;
}

std::string engineVersion(const std::string& engine, const std::string& platform) {
  static const std::map<std::string, std::string> v = {{"llama", "b12247"},
                                                       {"sd", "master-1080-a3f46b6"},
                                                       {"kubo", "v0.43.1"},
                                                       {"llama-cuda", "b12247-r2"},
                                                       {"sd-cuda", "master-1080-a3f46b6-r2"}};
  if (engine == "trainer") {
    if (platform == "darwin/arm64") return "py31216-torch2121-r1";
    if (platform == "linux/amd64") return "py31216-torch2141rocm72-r1";
    return "";
  }
  auto it = v.find(engine);
  return it == v.end() ? "" : it->second;
}

bool bundlesWantedByEnv() {
  std::string v = lower(trim(getenvStr("QUORLIN_BUNDLES")));
  return v != "0" && v != "off" && v != "false";
}

Engines::Engines(std::string dataDir, EnginesOptions o)
    : dataDir_(std::move(dataDir)),
      enginesDir_(joinPath(dataDir_, "engines")),
      platform_(o.platform.empty() ? platformKey() : o.platform),
      bundleBase_(o.bundleBase.empty() ? makerHost() + "/bundles" : o.bundleBase),
      cat_(o.catalogue ? o.catalogue : &Catalogue::builtin()),
      dl_(std::move(o.download)),
      hooks_(std::move(o.hooks)) {
  for (auto& e : kStartEngines) {
    if (fileExists(joinPath(engineDir(e), ".ok"))) st_[e] = "ready";
    if (markerFresh(e, ".blocked")) {
      std::string text = trim(readFile(joinPath(enginesDir_, e + ".blocked"), 1 << 20).valueOr(""));
      st_[e] = "blocked by this computer's policy: " + text;
    }
  }
  for (auto& [model, a] : cat_->models)
    if (fileExists(modelPath(model) + ".ok")) st_["model:" + model] = "ready";
}

std::string Engines::engineDir(const std::string& engine) const {
  std::string folder = joinPath(enginesDir_, engine + "-" + engineVersion(engine, platform_));
  if (platform_ == "darwin/amd64" && (engine == "llama" || engine == "sd")) folder += "-metal";
  if (fileExists(folder + "-bundle/.ok")) return folder + "-bundle/files";
  return folder;
}

std::string Engines::modelPath(const std::string& model) const {
  auto it = cat_->models.find(model);
  std::string last = it == cat_->models.end() ? "." : lastElement(it->second.URL);
  std::string models = joinPath(dataDir_, "models");
  return last == "." ? models : joinPath(models, last);
}

std::map<std::string, std::string> Engines::State() const {
  std::lock_guard lk(mu_);
  return st_;
}

std::string Engines::Status(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = st_.find(key);
  return it == st_.end() ? "" : it->second;
}

bool Engines::supported(const std::string& engine) const {
  const std::map<std::string, artifact>* table = nullptr;
  if (engine == "llama") table = &cat_->llama;
  else if (engine == "sd") table = &cat_->sd;
  else if (engine == "kubo") table = &cat_->kubo;
  if (table) return table->count(platform_) > 0;
  if (engine == "llama-cuda" || engine == "sd-cuda") {
    auto it = cat_->cuda.find(engine);
    return it != cat_->cuda.end() && it->second.count(platform_) > 0;
  }
  if (engine == "trainer") {
    if (engineVersion("trainer", platform_).empty()) return false;
    if (platform_ != "linux/amd64") return true;
    auto h = hooks();
    return h.rocmUsable && h.rocmUsable();
  }
  return true;
}

void Engines::setState(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  st_[key] = value;
}

void Engines::clearState(const std::string& key) {
  std::lock_guard lk(mu_);
  st_.erase(key);
}

bool Engines::claim(const std::string& key) {
  std::lock_guard lk(mu_);
  auto& s = st_[key];
  if (s == "downloading") return false;
  s = "downloading";
  return true;
}

bool Engines::hashed(const std::string& path) const {
  std::lock_guard lk(mu_);
  return hashed_.count(path) > 0;
}

void Engines::setHashed(const std::string& path, bool proved) {
  std::lock_guard lk(mu_);
  if (proved) hashed_.insert(path);
  else hashed_.erase(path);
}

std::map<std::string, std::pair<int64_t, int64_t>> Engines::Progress() const {
  std::lock_guard lk(mu_);
  return progress_;
}

void Engines::setHooks(EngineHooks h) {
  std::lock_guard lk(mu_);
  hooks_ = std::move(h);
}

EngineHooks Engines::hooks() const {
  std::lock_guard lk(mu_);
  return hooks_;
}

bool Engines::markerFresh(const std::string& name, const char* kind) const {
  // Markers exist only for names the store knows; nothing else becomes a path.
  std::string base = name;
  for (auto& c : base)
    if (c == ':') c = '_';
  if (!safeName(base)) return false;
  struct stat st;
  if (::stat(joinPath(enginesDir_, base + kind).c_str(), &st) != 0) return false;
  return int64_t(std::time(nullptr)) - int64_t(st.st_mtime) < kMarkerFresh;
}

q::Status Engines::ensure(const Ctx& ctx, const std::string& name) {
  {
    std::lock_guard lk(mu_);
    std::string s = st_.count(name) ? st_[name] : "";
    if (s == "ready") return {};
    if (s == "downloading") return Error(name + " is still downloading", 0, "downloading");
  }
  // Marker checks touch the disk: outside the lock, then the claim is taken under it.
  std::string s = Status(name);
  if (startsWith(s, "removed by security software") && markerFresh(name, ".reinstalled")) return Error(s);
  if (startsWith(s, "blocked by this computer's policy") && markerFresh(name, ".blocked")) return Error(s);
  {
    std::lock_guard lk(mu_);
    auto& cur = st_[name];
    if (cur == "ready") return {};
    if (cur == "downloading") return Error(name + " is still downloading", 0, "downloading");
    cur = "downloading";
  }
  q::Status res = install(ctx, name);
  std::lock_guard lk(mu_);
  st_[name] = res.ok() ? "ready" : "error: " + res.error().msg;
  progress_.erase(name);
  return res;
}

q::Status Engines::install(const Ctx& ctx, const std::string& name) {
  if (startsWith(name, "model:")) return installModel(ctx, name.substr(6));
  EngineHooks h = hooks();
  if (name == "trainer") {
    if (h.installTrainer) return h.installTrainer(ctx);
    return Error("the trainer is for Apple Silicon Macs and AMD GPUs on Linux");
  }
  auto be = bundleEngines().find(name);
  bool wanted = h.bundlesWanted ? h.bundlesWanted() : bundlesWantedByEnv();
  if (wanted && be != bundleEngines().end()) {
    Result<std::string> r = h.installBundle ? h.installBundle(ctx, name, be->second, extraBackends())
                                            : Result<std::string>(Error("bundle installs are not available"));
    if (r.ok()) {
      logf("bundles: {} ready at {}", name, *r);
      return {};
    }
    logf("bundles: {}: {}; using the legacy install", name, r.error().msg);
  }
  return installLegacy(ctx, name);
}

q::Status Engines::fetch(const Ctx& ctx, const std::string& name, const artifact& a, const std::string& dest) {
  DownloadOptions o = dl_;
  auto user = o.onProgress;
  o.onProgress = [this, name, user](int64_t have, int64_t total) {
    {
      std::lock_guard lk(mu_);
      progress_[name] = {have, total};
    }
    if (user) user(have, total);
  };
  return downloadVerified(ctx, a.URL, a.SHA, a.Size, dest, o);
}

q::Status Engines::installModel(const Ctx& ctx, const std::string& model) {
  auto it = cat_->models.find(model);
  if (it == cat_->models.end()) return Error("unknown model");
  std::string path = modelPath(model);
  (void)makeDirs(dirName(path), 0755);
  q::Status st = fetch(ctx, "model:" + model, it->second, path + ".part");
  if (!st.ok()) return st;
  if (::rename((path + ".part").c_str(), path.c_str()) != 0)
    return Error("rename " + path + ".part: " + std::strerror(errno), errno);
  return writeFile(path + ".ok", "", 0644);
}

q::Status Engines::installLegacy(const Ctx& ctx, const std::string& name) {
  std::vector<artifact> rows;
  auto cu = cat_->cuda.find(name);
  if (cu != cat_->cuda.end()) {
    auto r = cu->second.find(platform_);
    if (r == cu->second.end()) return Error("not available on " + platform_);
    rows = r->second;
  } else {
    const std::map<std::string, artifact>* table = nullptr;
    if (name == "llama") table = &cat_->llama;
    else if (name == "sd") table = &cat_->sd;
    else if (name == "kubo") table = &cat_->kubo;
    else return Error("unknown engine " + name);
    auto r = table->find(platform_);
    if (r == table->end()) return Error("not available on " + platform_);
    rows = {r->second};
  }

  // The legacy folder itself, never a bundle's files folder that engineDir may point at.
  std::string folder = joinPath(enginesDir_, name + "-" + engineVersion(name, platform_));
  if (platform_ == "darwin/amd64" && (name == "llama" || name == "sd")) folder += "-metal";
  std::string tmp = folder + ".tmp", dl = folder + ".download";
  (void)makeDirs(enginesDir_, 0755);
  (void)removeAll(tmp);
  (void)makeDirs(tmp, 0755);
  for (auto& a : rows) {
    q::Status st = fetch(ctx, name, a, dl);
    if (!st.ok()) return st;
    // Extracted straight from the proved file: a CUDA runtime archive is too big to hold.
    st = endsWith(a.URL, ".zip") ? unzipFile(dl, tmp) : untgzLinksFile(dl, tmp);
    ::unlink(dl.c_str());
    if (!st.ok()) return st;
  }
  (void)removeAll(folder);
  if (::rename(tmp.c_str(), folder.c_str()) != 0)
    return Error("rename " + tmp + ": " + std::strerror(errno), errno);
  EngineHooks h = hooks();
  if (keyBinaries().count(name) && h.writeManifest) return h.writeManifest(name, folder);
  return writeFile(joinPath(folder, ".ok"), "", 0644);
}

// ---- plan model files ----------------------------------------------------------

std::string Engines::filePath(const ModelFile& f) const {
  std::string u = f.url.substr(0, f.url.find('?'));
  auto slash = u.rfind('/');
  std::string last = slash == std::string::npos ? u : u.substr(slash + 1);
  // One "_" per character: a UTF-8 sequence counts once.
  std::string name;
  for (size_t i = 0; i < last.size(); i++) {
    unsigned char c = (unsigned char)last[i];
    if (c >= 0x80) {
      while (i + 1 < last.size() && ((unsigned char)last[i + 1] & 0xC0) == 0x80) i++;
      name += '_';
    } else {
      name += (isalnum(c) || c == '-' || c == '.' || c == '_') ? char(c) : '_';
    }
  }
  if (name.size() > 80) name = name.substr(name.size() - 80);
  return joinPath(joinPath(dataDir_, "models"), f.sha256.substr(0, 16) + "-" + name);
}

bool Engines::fileReady(const ModelFile& f) const { return f.sha256.size() >= 16 && fileExists(filePath(f) + ".ok"); }

q::Status Engines::ensureFile(const Ctx& ctx, const ModelFile& f) {
  if (f.sha256.size() != 64 || !startsWith(f.url, "https://")) return Error("bad model file in plan");
  if (fileReady(f)) return {};
  std::string key = "file:" + f.sha256;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      auto& cur = st_[key];
      if (cur != "downloading") {
        cur = "downloading";
        break;
      }
    }
    if (!sleepCtx(ctx, 2000ms)) return Error(ctx.err());
    if (fileReady(f)) return {};
  }
  std::string path = filePath(f);
  (void)makeDirs(dirName(path), 0755);
  q::Status st = fetch(ctx, key, artifact{f.url, f.sha256, f.sizeMB}, path + ".part");
  if (st.ok() && ::rename((path + ".part").c_str(), path.c_str()) != 0)
    st = Error("rename " + path + ".part: " + std::strerror(errno), errno);
  if (st.ok()) st = writeFile(path + ".ok", "", 0644);
  std::lock_guard lk(mu_);
  st_[key] = st.ok() ? "ready" : "error: " + st.error().msg;
  progress_.erase(key);
  return st;
}

// ---- bundles ----------------------------------------------------------------------

Result<pinsFile> parsePins(std::string_view text) {
  auto j = parseJSON(text);
  if (!j.ok()) return wrap("pins.json", j.error());
  if (!j->is_object()) return Error("pins.json: not a JSON object");
  pinsFile p;
  p.Engine = jstr(*j, "engine");
  p.Version = jstr(*j, "version");
  for (const auto& r : jarr(*j, "rows")) {
    if (!r.is_object()) return Error("pins.json: a row is not an object");
    bundlePin b;
    b.Name = jstr(r, "name");
    b.OS = jstr(r, "os");
    b.Arch = jstr(r, "arch");
    b.GPU = jstr(r, "gpu");
    b.SHA256 = jstr(r, "sha256");
    b.URL = jstr(r, "url");
    const json* sz = jfind(r, "size");
    b.Size = sz && sz->is_number_integer() ? sz->get<int64_t>() : 0;
    p.Rows.push_back(std::move(b));
  }
  if (p.Rows.empty()) return Error("pins.json: no rows");
  return p;
}

std::vector<bundlePin> bundleOrder(const pinsFile& pins, const std::string& os, const std::string& arch,
                                   std::vector<std::string> list) {
  auto has = [&](const std::string& b) { return std::find(list.begin(), list.end(), b) != list.end(); };
  if (list.empty()) {
    if (os == "darwin") list.push_back("metal");
    list.push_back("vulkan");
    list.push_back("cpu");
  }
  bool gpuNamed = std::any_of(list.begin(), list.end(), [](const std::string& b) { return b != "cpu"; });
  if (os != "darwin" && !has("vulkan") && gpuNamed) list.push_back("vulkan");
  if (!has("cpu")) list.push_back("cpu");
  std::vector<bundlePin> out;
  for (const auto& b : bundle::Order(list))
    for (const auto& r : pins.Rows)
      if (r.OS == os && r.Arch == arch && r.GPU == b) out.push_back(r);
  return out;
}

std::string bundleGPU(const std::string& folder) {
  if (!fileExists(joinPath(folder, ".ok"))) return "";
  auto m = bundle::Read(joinPath(folder, "bundle.json"));
  return m.ok() ? m->GPU : "";
}

std::string Engines::bundleDirPath(const std::string& engine, const std::string& version) const {
  return joinPath(enginesDir_, engine + "-" + version + "-bundle");
}

namespace {

std::mutex& installLock(const std::string& engine) {
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(mapMu);
  auto& l = locks[engine];
  if (!l) l = std::make_unique<std::mutex>();
  return *l;
}

HttpClient& pinsClient() {
  static HttpClient c([] {
    ClientOptions o;
    o.timeout = 30s;
    return o;
  }());
  return c;
}

// Runs the bundle's own check program; the limit is the test's own, not the caller's.
Status selfTestBundle(const std::string& dir, const bundle::Manifest& m) {
  if (m.SelfTest.empty()) return {};
  std::string files = joinPath(dir, "files");
  std::vector<std::string> argv = {joinPath(files, m.SelfTest[0])};
  argv.insert(argv.end(), m.SelfTest.begin() + 1, m.SelfTest.end());
  bool gpu = !m.GPU.empty() && m.GPU != "cpu";
  if (m.Engine == "kelpd-img" && argv.size() == 1) argv.push_back("-devices");
  if (m.Engine == "kelpd" && gpu && std::find(argv.begin() + 1, argv.end(), "-device") == argv.end()) {
    argv.push_back("-device");
    argv.push_back("gpu");
  }
  RunOptions o;
  o.cwd = files;
  o.mergeStderr = true;
  Env env = Env::current();
  std::string ld = getenvStr("LD_LIBRARY_PATH");
  env.set("LD_LIBRARY_PATH", ld.empty() ? files : files + ":" + ld);
  o.env = env;
  RunResult r = runCommand(argv, gpu ? 300s : 60s, o);
  std::string why;
  if (!r.started) why = r.startError;
  else if (r.timedOut) why = "signal: killed";
  else if (r.exitCode != 0) why = r.exitCode < 0 ? "signal: killed" : "exit status " + std::to_string(r.exitCode);
  else if (!m.SelfTestExpect.empty() && r.out.find(m.SelfTestExpect) == std::string::npos)
    why = fmt::format("output lacks {} (the {} backend did not load)", archive_detail::quote(m.SelfTestExpect), m.GPU);
  if (why.empty()) return {};
  std::string tail = r.out.size() > 300 ? r.out.substr(r.out.size() - 300) : r.out;
  return Error("self-test: " + why + ": " + trim(tail));
}

Status renameRetry(const std::string& from, const std::string& to) {
  Status last;
  for (int i = 0; i < 30; i++) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    last = Error("rename " + from + ": " + std::strerror(errno), errno);
    (void)removeAll(to);
    std::this_thread::sleep_for(500ms);
  }
  return last;
}

}  // namespace

Result<pinsFile> Engines::bundlePins(const Ctx& ctx, const std::string& engine, const std::string& version) {
  std::string cache = joinPath(enginesDir_, "pins-" + engine + "-" + version + ".json");
  if (auto t = readFile(cache, 8u << 20); t.ok())
    if (auto p = parsePins(*t); p.ok()) return p;
  ClientRequest rq;
  rq.url = bundleBase_ + "/" + engine + "/" + version + "/pins.json";
  rq.headers.set("User-Agent", kUserAgent);
  rq.timeout = 30s;
  rq.maxBody = 8u << 20;
  rq.failOverMax = true;
  auto r = (dl_.client ? *dl_.client : pinsClient()).Do(ctx, rq);
  if (!r.ok()) return r.error();
  if (r->status != 200) return Error("pins: " + r->statusLine);
  auto p = parsePins(r->body);
  if (!p.ok()) return p.error();
  (void)makeDirs(enginesDir_, 0755);
  (void)writeFile(cache, r->body, 0644);
  return p;
}

q::Status Engines::installOneBundle(const Ctx& ctx, const std::string& engine, const std::string& version,
                                    const std::string& dir, const bundlePin& row) {
  std::string dl = dir + ".bundle.dl";
  struct Drop {
    std::string p;
    ~Drop() { ::unlink(p.c_str()); }
  } drop{dl};
  // The name becomes a URL path segment and a log text.
  if (row.URL.empty() && !safeName(row.Name)) return Error("pins.json: bad row name");
  std::string url = row.URL.empty() ? bundleBase_ + "/" + engine + "/" + version + "/" + row.Name : row.URL;
  if (auto st = fetch(ctx, engine, artifact{url, row.SHA256, row.Size}, dl); !st.ok()) return st;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(enginesDir_, ec))
    if (startsWith(e.path().string(), dir + ".bundle.tmp")) (void)removeAll(e.path().string());
  std::string tmp = dir + ".bundle.tmp" +
                    std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  auto m = bundle::Extract(dl, tmp);
  if (!m.ok()) {
    (void)removeAll(tmp);
    return m.error();
  }
  if (auto st = selfTestBundle(tmp, *m); !st.ok()) {
    (void)removeAll(tmp);
    return st;
  }
  (void)removeAll(dir);
  if (auto st = renameRetry(tmp, dir); !st.ok()) return st;
  if (auto st = writeFile(joinPath(dir, ".ok"), "", 0644); !st.ok()) return st;
  return writeFile(joinPath(dir, "files/.ok"), "", 0644);
}

Result<std::string> Engines::installBundle(const Ctx& ctx, const std::string& engine, const std::string& version,
                                           const std::vector<std::string>& backends) {
  if (!safeName(engine) || !safeName(version)) return Error("bad bundle name " + engine + "/" + version);
  std::lock_guard lk(installLock(engine));
  std::string dir = bundleDirPath(engine, version);
  if (fileExists(joinPath(dir, ".ok"))) return dir;
  auto pins = bundlePins(ctx, engine, version);
  if (!pins.ok()) return pins.error();
  auto slash = platform_.find('/');
  std::string os = platform_.substr(0, slash), arch = slash == std::string::npos ? "" : platform_.substr(slash + 1);
  auto rows = bundleOrder(*pins, os, arch, backends);
  if (rows.empty()) return Error("no bundle for " + platform_);
  Error last("");
  for (const auto& row : rows) {
    auto st = installOneBundle(ctx, engine, version, dir, row);
    if (st.ok()) return dir;
    last = st.error();
    logf("bundles: {} ({}) did not install: {}", row.Name, row.GPU, last.msg);
    if (ctx.done()) break;
  }
  return last;
}

}  // namespace q
