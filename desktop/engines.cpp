/*
 * Keeps one table of status texts for engines, default models and plan files, and installs what is
 * missing from catalogue rows or bundles. The constructor seeds the table from marker files on
 * disk; after that, ensure claims a key as "downloading", install picks the route, fetch
 * downloads, and the outcome replaces the claim. An install writes its ".ok" marker last, and a
 * later start reads that marker as "ready". ensureFile does the same for plan files, but waits for
 * a running download where ensure returns an error. The table, the progress figures and the hooks
 * share one mutex, which is released while disk and network work runs.
 */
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

#include <fmt/format.h>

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

// In seconds, compared with the age of a marker file's modification time in markerFresh.
constexpr int64_t kMarkerFresh = 24 * 3600;

const std::vector<std::string> kStartEngines = {"llama", "sd", "kubo", "llama-cuda", "sd-cuda", "trainer", "kelpd"};

std::string llamaRelease(const std::string& file) {
  return "https://github.com/ggml-org/llama.cpp/releases/download/b12247/" + file;
}
std::string sdRelease(const std::string& file) {
  return "https://github.com/leejet/stable-diffusion.cpp/releases/download/master-1080-a3f46b6/" + file;
}
std::string kuboRelease(const std::string& file) {
  return "https://github.com/ipfs/kubo/releases/download/v0.43.1/" + file;
}
std::string modelHub(const std::string& repo, const std::string& file) {
  return "https://huggingface.co/" + repo + "/resolve/main/" + file;
}
// The maker's download host: scheme and host of the API base.
std::string makerHost() {
  std::string base = apiBase();
  auto scheme = base.find("://");
  // The search starts three characters past the scheme so that the slashes of "://" are not taken
  // for the start of the path. With "https" the scheme ends at 5 and the search begins at 8. A
  // base without a path is returned whole.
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
  // An engine here may need several archives per platform. installLegacy unpacks them in list
  // order into one folder, so the rows of one list belong together and all must succeed.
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

}  // namespace

const Catalogue& Catalogue::builtin() {
  // Built on the first call, once even with several threads, and kept until the program ends, so a
  // store may hold a plain pointer to it.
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

// The version is part of the folder name, so changing one here makes the store look in a new
// folder, where no ".ok" exists yet, and install again. The trainer's version depends on the
// platform, and its empty result is what supported reads as "not available".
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

// Members are initialised in the order of their declaration, so enginesDir_ can already use
// dataDir_. A catalogue passed in is kept by pointer and must outlive the store. The body touches
// the table without the lock because no other thread knows the object yet.
Engines::Engines(std::string dataDir, EnginesOptions o)
    : dataDir_(std::move(dataDir)),
      enginesDir_(joinPath(dataDir_, "engines")),
      platform_(o.platform.empty() ? platformKey() : o.platform),
      bundleBase_(o.bundleBase.empty() ? makerHost() + "/bundles" : o.bundleBase),
      cat_(o.catalogue ? o.catalogue : &Catalogue::builtin()),
      dl_(std::move(o.download)),
      hooks_(std::move(o.hooks)),
      selfTestCPU_(o.selfTestCPU),
      selfTestGPU_(o.selfTestGPU) {
  for (auto& e : kStartEngines) {
    if (fileExists(joinPath(engineDir(e), ".ok"))) st_[e] = "ready";
    // Checked after ".ok" so that a fresh block overrides "ready". An engine can be fully
    // installed and still be refused by the computer's policy.
    if (markerFresh(e, ".blocked")) {
      std::string text = trim(readFile(joinPath(enginesDir_, e + ".blocked"), 1 << 20).valueOr(""));
      // ensure recognises a block by the opening words of this text, so the wording here and the
      // prefix there must change together.
      st_[e] = "blocked by this computer's policy: " + text;
    }
  }
  for (auto& [model, a] : cat_->models)
    if (fileExists(modelPath(model) + ".ok")) st_["model:" + model] = "ready";
  for (auto& [e, v] : bundleEngines()) checkBundleFiles(e, v);
}

Engines::~Engines() {
  // Cancelling comes first so that the migration can end early instead of holding up the join. The
  // join must happen before the members go away, and destroying a thread that is still joinable
  // would terminate the process.
  life_.cancel();
  if (migration_.joinable()) migration_.join();
}

// Example: llama on linux/amd64 gives "llama-b12247" under the engines folder, and on darwin/amd64
// "llama-b12247-metal". The suffix keeps the Metal builds apart from a folder of the same version
// without it.
std::string Engines::legacyDir(const std::string& engine) const {
  std::string folder = joinPath(enginesDir_, engine + "-" + engineVersion(engine, platform_));
  if (platform_ == "darwin/amd64" && (engine == "llama" || engine == "sd")) folder += "-metal";
  return folder;
}

// Looks at the disk on each call, so the answer moves from the legacy folder to the bundle's
// "files" folder as soon as the bundle has its marker. Code that installs or replaces a legacy
// folder must use legacyDir instead.
std::string Engines::engineDir(const std::string& engine) const {
  std::string folder = legacyDir(engine);
  // A bundle lives at its bundle version, which for the split engines is not the catalogue's.
  auto be = bundleEngines().find(engine);
  std::string bundle = be == bundleEngines().end() ? folder + "-bundle" : bundleDirPath(engine, be->second);
  if (fileExists(bundle + "/.ok")) return bundle + "/files";
  return folder;
}

std::string Engines::modelPath(const std::string& model) const {
  auto it = cat_->models.find(model);
  // An unknown model becomes ".", which makes the result the models folder itself rather than a
  // file in it.
  std::string last = it == cat_->models.end() ? "." : urlBase(it->second.URL);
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
  // An engine with a table is supported exactly where it has a row for this platform.
  if (table) return table->count(platform_) > 0;
  if (engine == "llama-cuda" || engine == "sd-cuda") {
    auto it = cat_->cuda.find(engine);
    return it != cat_->cuda.end() && it->second.count(platform_) > 0;
  }
  if (engine == "trainer") {
    if (engineVersion("trainer", platform_).empty()) return false;
    if (platform_ != "linux/amd64") return true;
    auto h = hooks();
    // On Linux the trainer needs a usable GPU as well as a version, and an unset hook counts as no
    // GPU.
    return h.rocmUsable && h.rocmUsable();
  }
  // Reached by names without a table or rule here, such as "kelpd". For them true means only that
  // nothing above excludes the name.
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

// Test and set happen under one lock, so of two simultaneous callers just one gets true. Any other
// status, even "ready", is overwritten. The winner must later set or clear the key, or it stays
// claimed.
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

void Engines::forgetRetired() {
  std::lock_guard lk(mu_);
  for (const char* e : {"llama", "sd", "llama-cuda", "sd-cuda"}) st_.erase(e);
  // Erasing invalidates the current iterator, so the loop continues from the one that erase
  // returns.
  for (auto it = st_.begin(); it != st_.end();) it = startsWith(it->first, "model:") ? st_.erase(it) : std::next(it);
}

void Engines::resetForRepair(const std::string& engine) {
  std::lock_guard lk(mu_);
  // With the text gone, ensure neither returns early on "ready" nor matches the removed and
  // blocked prefixes, so a fresh marker cannot hold back the repair.
  st_[engine] = "";
  st_.erase("health:av-start:" + engine);
  hashed_.clear();
}

// Returns a copy so that a hook runs without the mutex held. The mutex is not recursive, and a
// hook that called back into the store would otherwise deadlock.
EngineHooks Engines::hooks() const {
  std::lock_guard lk(mu_);
  return hooks_;
}

bool Engines::markerFresh(const std::string& name, const char* kind) const {
  // Markers exist only for names the store knows; nothing else becomes a path.
  std::string base = name;
  // A colon separates the parts of a status key but does not belong in a file name, so "model:x"
  // is looked up as "model_x".
  for (auto& c : base)
    if (c == ':') c = '_';
  if (!safeName(base)) return false;
  struct stat st;
  if (::stat(joinPath(enginesDir_, base + kind).c_str(), &st) != 0) return false;
  // A marker 86399 seconds old is still fresh and one of 86400 is not. A modification time in the
  // future gives a negative age and counts as fresh.
  return int64_t(std::time(nullptr)) - int64_t(st.st_mtime) < kMarkerFresh;
}

q::Status Engines::ensure(const Ctx& ctx, const std::string& name) {
  {
    std::lock_guard lk(mu_);
    // Looks before indexing, because st_[name] alone would add an empty entry for a name that was
    // merely asked about.
    std::string s = st_.count(name) ? st_[name] : "";
    if (s == "ready") return {};
    if (s == "downloading") return Error(name + " is still downloading", 0, "downloading");
  }
  // Marker checks touch the disk: outside the lock, then the claim is taken under it.
  std::string s = Status(name);
  // Once a reinstall has been tried and the files vanished again, the stored text is returned
  // until the marker is a day old. After that the install below is attempted again.
  if (startsWith(s, "removed by security software") && markerFresh(name, ".reinstalled")) return Error(s);
  if (startsWith(s, "blocked by this computer's policy") && markerFresh(name, ".blocked")) return Error(s);
  {
    std::lock_guard lk(mu_);
    auto& cur = st_[name];
    // Checked a second time because another thread may have claimed or finished the install while
    // the lock was released for the marker checks.
    if (cur == "ready") return {};
    if (cur == "downloading") return Error(name + " is still downloading", 0, "downloading");
    cur = "downloading";
  }
  q::Status res = install(ctx, name);
  std::lock_guard lk(mu_);
  // Replaces the claim on success and failure alike. An "error: " text blocks nothing, so the next
  // call to ensure tries again.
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
  // The hook decides when it is set; otherwise the environment does.
  bool wanted = h.bundlesWanted ? h.bundlesWanted() : bundlesWantedByEnv();
  if (wanted && be != bundleEngines().end()) {
    Result<std::string> r = h.installBundle ? h.installBundle(ctx, name, be->second, extraBackends())
                                            : installBundle(ctx, name, be->second, extraBackends());
    if (r.ok()) {
      logf("bundles: {} ready at {}", name, *r);
      return {};
    }
    // A failed bundle is only logged, and the legacy route below then decides the result.
    logf("bundles: {}: {}; using the legacy install", name, r.error().msg);
  }
  return installLegacy(ctx, name);
}

q::Status Engines::fetch(const Ctx& ctx, const std::string& name, const artifact& a, const std::string& dest) {
  // Works on a copy, so the progress wrapper of one download never ends up in the shared options
  // or around another wrapper.
  DownloadOptions o = dl_;
  auto user = o.onProgress;
  o.onProgress = [this, name, user](int64_t have, int64_t total) {
    {
      std::lock_guard lk(mu_);
      progress_[name] = {have, total};
    }
    // Called after the lock is released, since the callback may itself ask the store for Progress
    // or State.
    if (user) user(have, total);
  };
  return downloadVerified(ctx, a.URL, a.SHA, a.Size, dest, o);
}

q::Status Engines::installModel(const Ctx& ctx, const std::string& model) {
  auto it = cat_->models.find(model);
  if (it == cat_->models.end()) return Error("unknown model");
  std::string path = modelPath(model);
  (void)makeDirs(dirName(path), 0755);
  // The download goes to a ".part" name, is then renamed, and gets its ".ok" last. An interruption
  // at any point leaves no marker for an unfinished first install, and readiness is judged by the
  // marker.
  q::Status st = fetch(ctx, "model:" + model, it->second, path + ".part");
  if (!st.ok()) return st;
  if (::rename((path + ".part").c_str(), path.c_str()) != 0)
    return sysError("rename", path + ".part");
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
  std::string folder = legacyDir(name);
  // Both are siblings of the final folder, so the closing rename stays on one file system.
  // Leftovers of an earlier attempt are removed from the temporary folder before unpacking.
  std::string tmp = folder + ".tmp", dl = folder + ".download";
  (void)makeDirs(enginesDir_, 0755);
  (void)removeAll(tmp);
  (void)makeDirs(tmp, 0755);
  // All archives are unpacked into the same temporary folder. A failure in any of them returns
  // before the installed folder is touched, so the previous install survives.
  for (auto& a : rows) {
    q::Status st = fetch(ctx, name, a, dl);
    if (!st.ok()) return st;
    // Extracted straight from the proved file: a CUDA runtime archive is too big to hold.
    st = endsWith(a.URL, ".zip") ? unzipFile(dl, tmp) : untgzLinksFile(dl, tmp);
    ::unlink(dl.c_str());
    // Checked after the unlink, so the archive is deleted whether or not unpacking worked.
    if (!st.ok()) return st;
  }
  (void)removeAll(folder);
  // The old folder has to be gone by now, because rename does not replace a folder that has files
  // in it.
  if (::rename(tmp.c_str(), folder.c_str()) != 0)
    return sysError("rename", tmp);
  EngineHooks h = hooks();
  // Engines with key executables get a manifest as their marker, and the others, such as kubo, an
  // empty one. Either way it is written after the rename, so a folder without it does not count as
  // installed.
  if (keyBinaries().count(name)) return h.writeManifest ? h.writeManifest(name, folder) : writeManifest(name, folder);
  return writeFile(joinPath(folder, ".ok"), "", 0644);
}

// ---- plan model files ----------------------------------------------------------

std::string Engines::filePath(const ModelFile& f) const {
  std::string last = urlBase(f.url);
  // One "_" per character: a UTF-8 sequence counts once.
  std::string name;
  for (size_t i = 0; i < last.size(); i++) {
    unsigned char c = (unsigned char)last[i];
    // Skips the continuation bytes, whose top two bits are 10. The two bytes C3 A9 of "é"
    // therefore give one "_", not two.
    if (c >= 0x80) {
      while (i + 1 < last.size() && ((unsigned char)last[i + 1] & 0xC0) == 0x80) i++;
      name += '_';
    } else {
      name += (isalnum(c) || c == '-' || c == '.' || c == '_') ? char(c) : '_';
    }
  }
  // Keeps the end of the name, where the extension is. Everything is ASCII by now, so the cut
  // cannot split a character.
  if (name.size() > 80) name = name.substr(name.size() - 80);
  // The digest comes from the plan: only hexadecimal digits may reach the path.
  std::string prefix = f.sha256.substr(0, 16);
  for (auto& c : prefix)
    if (!isxdigit((unsigned char)c)) c = '_';
  return joinPath(joinPath(dataDir_, "models"), prefix + "-" + name);
}

namespace {
// Tests just the first n characters, so a longer string can pass; ensureFile therefore checks the
// exact length itself. The size test comes first because the iterator range would otherwise run
// past the end.
bool hexDigest(const std::string& s, size_t n) {
  return s.size() >= n && std::all_of(s.begin(), s.begin() + long(n), [](char c) { return isxdigit((unsigned char)c); });
}
}  // namespace

// Sixteen digits are required because that is the part of the digest filePath puts in the name. A
// shorter or malformed digest is never ready, whatever is on disk.
bool Engines::fileReady(const ModelFile& f) const { return hexDigest(f.sha256, 16) && fileExists(filePath(f) + ".ok"); }

std::vector<std::string> Engines::fileArgs(const std::vector<ModelFile>& files) const {
  std::vector<std::string> out;
  for (const auto& f : files) {
    out.push_back(f.flag.empty() ? "-m" : f.flag);
    out.push_back(filePath(f));
  }
  return out;
}

Result<std::string> Engines::bin(const std::string& engine, const std::vector<std::string>& names) const {
  std::string folder = engineDir(engine);
  // The order of names is the order of preference. The error names all of them and the folder,
  // which may be a bundle's.
  for (const auto& n : names)
    if (std::string p = joinPath(folder, n); fileExists(p)) return p;
  return Error(fmt::format("{} not found in {}", join(names, "/"), folder));
}

q::Status Engines::ensureFile(const Ctx& ctx, const ModelFile& f) {
  // Runs before the digest is used for a status key or a path, so a bad plan entry leaves no trace
  // in the table or on disk.
  if (f.sha256.size() != 64 || !hexDigest(f.sha256, 64) || !startsWith(f.url, "https://"))
    return Error("bad model file in plan");
  if (fileReady(f)) return {};
  std::string key = "file:" + f.sha256;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      auto& cur = st_[key];
      // Only a running download makes the caller wait. An old "ready" or "error: " is claimed
      // anew, since fileReady has just found no marker on disk.
      if (cur != "downloading") {
        cur = "downloading";
        break;
      }
    }
    // Asks again every two seconds. If the other caller failed, the next round finds the key free
    // and this caller takes over; a cancelled context ends the wait with its own error.
    if (!sleepCtx(ctx, 2000ms)) return Error(ctx.err());
    if (fileReady(f)) return {};
  }
  std::string path = filePath(f);
  (void)makeDirs(dirName(path), 0755);
  // From the claim to the end there is no early return, so the key always leaves "downloading".
  // Otherwise other callers would go on waiting.
  q::Status st = fetch(ctx, key, artifact{f.url, f.sha256, f.sizeMB}, path + ".part");
  if (st.ok() && ::rename((path + ".part").c_str(), path.c_str()) != 0)
    st = sysError("rename", path + ".part");
  // Each step runs only if the one before it succeeded, so the marker never stands beside a file
  // that was not renamed into place by this call.
  if (st.ok()) st = writeFile(path + ".ok", "", 0644);
  std::lock_guard lk(mu_);
  st_[key] = st.ok() ? "ready" : "error: " + st.error().msg;
  progress_.erase(key);
  return st;
}

}  // namespace q
