#pragma once
// The engine store: which outside programs and default models the node can install on
// this platform, their installs from pinned catalogue rows, and one status text for every
// engine, default model and plan file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/platform.h"
#include "bundles.h"
#include "download.h"
#include "enginecheck.h"

namespace q {

struct ModelFile;

// One pinned download. Size is whole MiB and only bounds the download (Size + 64 MiB).
struct artifact {
  std::string URL;
  std::string SHA;  // 64 lower-case hexadecimal characters, compared exactly
  int64_t Size = 0;
};

// The catalogue tables: platform -> row (cuda: engine -> platform -> rows in order).
struct Catalogue {
  std::map<std::string, artifact> llama, sd, kubo;
  std::map<std::string, std::map<std::string, std::vector<artifact>>> cuda;
  std::map<std::string, artifact> models;  // default model -> GGUF file
  // The built-in rows; the maker's own engine downloads live on the API host.
  static const Catalogue& builtin();
};

// Engines installed as bundles while bundles are wanted, with their bundle versions.
const std::map<std::string, std::string>& bundleEngines();
// engine -> its key executables (without extension), in order of preference.
const std::map<std::string, std::vector<std::string>>& keyBinaries();
struct ModelUse {
  std::string jobType, engine;
};
const std::map<std::string, ModelUse>& modelUses();
// The version in an engine's folder name; "" for names without one.
std::string engineVersion(const std::string& engine, const std::string& platform = platformKey());


// What the store needs from the components built around it, wired at start-up.
struct EngineHooks {
  // A pinned bundle install; returns the bundle folder.
  std::function<Result<std::string>(const Ctx&, const std::string& engine, const std::string& version,
                                    const std::vector<std::string>& backends)>
      installBundle;
  std::function<bool()> bundlesWanted;  // default: QUORLIN_BUNDLES not "0", "off" or "false"
  // The engine manifest written into a legacy install's ".ok"; default: an empty marker.
  std::function<Status(const std::string& engine, const std::string& folder)> writeManifest;
  std::function<Status(const Ctx&)> installTrainer;
  std::function<bool()> rocmUsable;  // a usable ROCm GPU (the trainer's Linux row needs one)
};

struct EnginesOptions {
  const Catalogue* catalogue = nullptr;  // default: Catalogue::builtin()
  std::string platform;                  // default: platformKey()
  DownloadOptions download;              // also the client of the pin lists
  std::string bundleBase;                // default: "/bundles" on the maker's download host
  EngineHooks hooks;
  // The limits of a bundle's self-test (CPU builds, GPU builds).
  std::chrono::milliseconds selfTestCPU{std::chrono::seconds(60)}, selfTestGPU{std::chrono::seconds(300)};
};

// The error kind of verifyEngine's findings: engine files missing or changed.
inline constexpr const char* kEngineFiles = "engine-files";

class Engines {
 public:
  explicit Engines(std::string dataDir, EnginesOptions o = {});
  ~Engines();
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  // A copy of every status ("ready", "downloading", "error: ...", ...), keyed by engine
  // name, "model:<name>", "file:<sha256>" or "health:<what>".
  std::map<std::string, std::string> State() const;
  // One status; "" when nothing was installed or found for the key.
  std::string Status(const std::string& key) const;
  bool supported(const std::string& engine) const;
  // Installs name (an engine or "model:<model>") unless it is ready; success means installed.
  [[nodiscard]] q::Status ensure(const Ctx& ctx, const std::string& name);

  std::string engineDir(const std::string& engine) const;
  std::string modelPath(const std::string& model) const;

  // Plan model files: "<data>/models/<sha256[:16]>-<name>", its ".ok" marker, and a
  // verified download that several callers of one file share.
  std::string filePath(const ModelFile& f) const;
  bool fileReady(const ModelFile& f) const;
  [[nodiscard]] q::Status ensureFile(const Ctx& ctx, const ModelFile& f);
  // Engine arguments for plan files: each file's flag ("-m" when empty), then its path.
  std::vector<std::string> fileArgs(const std::vector<ModelFile>& files) const;
  // The first of names that exists in the engine's folder.
  Result<std::string> bin(const std::string& engine, const std::vector<std::string>& names) const;

  // "<data>/engines/<engine>-<version>-bundle".
  std::string bundleDirPath(const std::string& engine, const std::string& version) const;
  // Installs the first pinned bundle row of this platform that downloads, proves and passes
  // its self-test, GPU rows before the CPU row; a present bundle stays. Returns its folder.
  Result<std::string> installBundle(const Ctx& ctx, const std::string& engine, const std::string& version,
                                    const std::vector<std::string>& backends);
  // "<engine>-bundle" when that bundle is installed, else "".
  std::string bundleState(const std::string& engine, const std::string& version) const;
  // Once per process: a bundle built for newly probed GPU backends, for one engine without one.
  void maybeMigrate(const std::vector<std::string>& backends);
  int64_t migrations() const { return migrations_.load(); }

  // Proves an engine's key files against the manifest in its ".ok" (kind kEngineFiles).
  [[nodiscard]] q::Status verifyEngine(const std::string& engine);
  // The marker "<engine><kind>" (".reinstalled", ".blocked") is less than 24 hours old.
  bool markerFresh(const std::string& name, const char* kind) const;
  // A start that showed the engine's files gone: a reinstall once a day, then the state says so.
  [[nodiscard]] q::Status lost(const std::string& engine, const Error& err);
  // A start that a policy of this computer refused.
  Error blocked(const std::string& engine, const Error& err);
  // The error to report for a failed engine start, after recording a removal or block.
  Error startFailed(const std::string& engine, const Error& err);
  // A health note under "health:<what>"; an empty text removes it.
  void note(const std::string& what, const std::string& text);
  // Every state worth reporting: no "ready", "downloading" or plan files; home shown as "~".
  std::map<std::string, std::string> Health() const;
  const std::string& dir() const { return enginesDir_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& platform() const { return platform_; }
  const Catalogue& catalogue() const { return *cat_; }

  // For the components that keep other statuses (plan files, health notes, the guard).
  void setState(const std::string& key, const std::string& value);
  void clearState(const std::string& key);
  // Sets key to "downloading" unless it is downloading already; false then.
  bool claim(const std::string& key);
  bool hashed(const std::string& path) const;
  void setHashed(const std::string& path, bool proved);
  // Bytes fetched so far and expected (-1 unknown) of a running install, for the UI.
  std::map<std::string, std::pair<int64_t, int64_t>> Progress() const;

  void setHooks(EngineHooks h);

  // Drops the states of the retired engines and of every default model.
  void forgetRetired();
  // Before a repair reinstalls engine: its state and start-test note cleared, every proved
  // digest forgotten.
  void resetForRepair(const std::string& engine);

 private:
  q::Status install(const Ctx& ctx, const std::string& name);
  q::Status installModel(const Ctx& ctx, const std::string& model);
  q::Status installLegacy(const Ctx& ctx, const std::string& name);
  // "<data>/engines/<engine>-<version>", "-metal" added for the Metal builds of Intel Macs.
  std::string legacyDir(const std::string& engine) const;
  q::Status fetch(const Ctx& ctx, const std::string& name, const artifact& a, const std::string& dest);
  Result<pinsFile> bundlePins(const Ctx& ctx, const std::string& engine, const std::string& version);
  q::Status installOneBundle(const Ctx& ctx, const std::string& engine, const std::string& version,
                             const std::string& dir, const bundlePin& row);
  EngineHooks hooks() const;
  // At start: an installed bundle with a listed file gone counts as a removed engine.
  void checkBundleFiles(const std::string& engine, const std::string& version);

  std::string dataDir_, enginesDir_, platform_, bundleBase_;
  const Catalogue* cat_;
  DownloadOptions dl_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> st_;
  std::set<std::string> hashed_;
  // Parsed ".ok" manifests by path, valid while the file keeps its size and modification time.
  struct okManifest {
    int64_t size = -1, mtimeNs = -1;
    std::optional<std::vector<std::pair<std::string, manifestFile>>> files;  // none: no manifest in it
  };
  std::map<std::string, okManifest> manifests_;
  std::map<std::string, std::pair<int64_t, int64_t>> progress_;
  EngineHooks hooks_;
  std::chrono::milliseconds selfTestCPU_, selfTestGPU_;
  std::atomic<bool> migrated_{false};
  std::atomic<int64_t> migrations_{0};
  Ctx life_;
  std::thread migration_;
};

}  // namespace q
