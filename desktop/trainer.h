#pragma once
// The native fine-tune trainer: a private, pinned standalone Python with PyTorch and the
// training packages (the engine "trainer"), and fine-tune jobs run in it on the host through
// the same job-folder contract as job containers.
#include <functional>
#include <optional>
#include <string>

#include "artifacts.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/proc.h"
#include "engines.h"

namespace q {

struct TaskSpec;

inline constexpr const char* kTrainerNotInstalled = "the trainer is not installed yet";

// The trainer tables for a platform ("linux/amd64"); none or empty where it has no row.
std::optional<artifact> trainerPython(const std::string& platform);
std::string trainerRequirements(const std::string& platform);
int trainerDiskGB(const std::string& platform);
// The embedded training script.
const std::string& trainerScript();

// The fixed environment of every trainer Python run; PIP_CACHE_DIR only when pipCache is set.
Env trainerEnv(const std::string& pipCache);

struct TrainerInstall {
  std::string platform{};                     // default platformKey()
  std::function<std::string()> rocmReason{};  // "" when a usable ROCm GPU is present; default rocmInfo
  std::optional<artifact> python{};           // default the platform's row
  std::optional<std::string> requirements{};  // default the platform's requirement text
  std::function<int64_t(const std::string&)> diskFree{};  // default diskFreeGB
  DownloadOptions download{};
};
// Whether every package of a requirement text is pinned to one version and carries its
// SHA-256 digests, so that pip installs only the files the text names; the only options
// allowed are the package indexes.
Status requirementsPinned(const std::string& text);
Status installTrainer(const Ctx& ctx, Engines& eng, const TrainerInstall& o = {});
std::string trainerPythonBin(const Engines& eng);
ChildOptions trainerCmd(const Engines& eng, const std::string& jobDir, const std::string& hfHome);

struct TrainerRun {
  Engines* engines = nullptr;
  JobFiles* files = nullptr;  // none: job files cannot be moved
  std::function<std::function<void()>(const std::string& why)> hold;
  std::string dataDir;
  Duration progressEvery{10000};
  Duration aliveEvery{60000};
  int minTimeoutSec = 10;
};
Result<json> runTrainer(const Ctx& ctx, const TrainerRun& r, const std::string& jobID, const TaskSpec& spec,
                        const std::string& input, const ProgressFn& progress);

// A regular file (no link followed) of at most limit bytes that holds a JSON object.
std::optional<json> readJobJSON(const std::string& path, size_t limit);
Status copyRegularFile(const std::string& src, const std::string& dst);

}  // namespace q
