#pragma once
// The one driver of the container command line (docker or podman): finds a working one,
// runs its commands as argument vectors with a time-out, decides which task images may run
// (allowed registry prefixes, pinned to a digest), pulls and prunes them, and runs job
// containers.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "artifacts.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/proc.h"
#include "plan.h"
#include "sysinfo.h"

namespace q {

// A command's combined output and, when it failed, why ("exit status 1", a start failure,
// the context's end).
struct CmdResult {
  std::string out;
  std::optional<Error> err;
  bool ok() const { return !err.has_value(); }
};

// Keeps only the newest max bytes written to it.
class limitedBuf {
 public:
  explicit limitedBuf(size_t max) : max_(max) {}
  size_t Write(std::string_view p);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string b_;
  size_t max_;
};

inline constexpr const char* kDefaultRegistry = "docker.io";
// The built-in allow-list of task image prefixes.
extern const std::vector<std::string> defaultImagePrefixes;

// The image policy.
std::string normalizeImage(std::string_view ref);
bool imageAllowed(std::string_view ref);
bool specAllowed(const TaskSpec& spec);
std::string runRef(const TaskSpec& spec);
// The isolation network and the egress proxy's variables: the only way out of a task container.
void appendEgressArgs(std::vector<std::string>& a);
// A task's env for a container command: "-e NAME" per variable, its value in the runtime's own
// environment (taskEnvValues, given to run as extra), so no value is on a command line other
// local users can read. Names the runtime or the loader would act on in that environment, and
// names that are no variable name, go as "-e NAME=value" instead.
void appendTaskEnv(std::vector<std::string>& a, const TaskSpec& t);
std::vector<std::pair<std::string, std::string>> taskEnvValues(const TaskSpec& t);
// Container flags that pass GPUs in.
std::vector<std::string> gpuArgs(const std::string& accel);
// The arguments of a command in the system's own words, as the runtime's command line takes
// them. kind is "docker" or "podman". The internal network has no DNS on either: podman turns
// its resolver off for the network; docker has no such switch, so each of its containers there
// asks the proxy's address, where nothing answers DNS, instead of the host's resolver.
std::vector<std::string> forRuntime(const std::string& kind, std::vector<std::string> args);
// Where the driver looks for a container command line, in order.
std::vector<std::string> runtimeCandidates();
CmdResult exec(const Ctx& ctx, const std::string& bin, const Env& env, Duration timeout,
               const std::vector<std::string>& args);

// The job's key (a text member `key` of 16 or more characters) removed from text.
std::string redactSecrets(const std::string& text, std::string_view input);
std::string cacheVolume(std::string model);
std::vector<std::string> jobCreateArgs(const std::string& name, const std::string& jobID,
                                       const std::string& nodeID, const std::string& model,
                                       const TaskSpec& task, int cpus);

struct ContainersOptions {
  Duration checkEvery{300000};
  Duration readyFor{60000};
  Duration progressEvery{10000};
  Duration aliveEvery{60000};
  int minTimeoutSec = 10;
  std::function<Resources()> facts{};  // machine facts; default detectResources
};

class Containers {
 public:
  explicit Containers(std::string dataDir, ContainersOptions o = {});
  ~Containers();
  Containers(const Containers&) = delete;
  Containers& operator=(const Containers&) = delete;

  // The runtime's state, probed at most every checkEvery: (works, passes NVIDIA GPUs).
  std::pair<bool, bool> Check();
  // Whether the next Check() probes the runtime rather than answering from its last verdict.
  bool Due() const;
  // Whether the last probe found a container command line on disk, working or not.
  bool Installed() const;
  void Reset();
  json Status() const;
  bool AMDGPU() const;
  std::string kind() const;

  // extra: entries added to the command's environment (secrets passed as "-e NAME"). The
  // arguments go through forRuntime; a failure names the runtime and the command.
  CmdResult run(const Ctx& ctx, Duration timeout, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

  // The isolation network and a running egress proxy for this gateway address.
  q::Status Isolated(const Ctx& ctx, const std::string& gateway);
  bool egressRunning(const Ctx& ctx);

  bool Ready(const TaskSpec& spec);
  bool Pulling(const TaskSpec& spec) const;
  q::Status Pull(const Ctx& ctx, const TaskSpec& spec);
  // Removes pulled images that images no longer names.
  void Prune(const std::vector<std::string>& images);
  std::string stateFile() const;

  // One throw-away job container: the job's result or its error.
  Result<json> Run(const Ctx& ctx, const std::string& jobID, const std::string& model, const TaskSpec& task,
                   const ProgressFn& progress, const std::string& input);
  // Removes job containers this member left behind (a node killed while a job ran).
  void cleanLeftovers();
  // Removes this program's containers that the runtime holds files of but no record for.
  void removeUnrecorded();

  std::function<std::string()> nodeID;
  std::unique_ptr<JobFiles> files;
  std::function<std::function<void()>(const std::string& why)> hold;  // keep-awake hold; returns release
  std::function<std::string()> gatewayBase;

 private:
  // The proxy's address and token.
  Result<std::pair<std::string, std::string>> setupIsolation(const Ctx& ctx, const std::string& gateway);
  void setCheck(std::string bin, Env env, std::string kind, bool installed, bool ok, bool gpu,
                std::string lastErr);
  void save();  // under mu_
  std::string gateway() const { return gatewayBase ? gatewayBase() : std::string(); }
  std::string cli() const;  // the runtime's program name, for errors
  // Fills the container's /job from folder, a folder named "job" that the node made.
  CmdResult copyIn(const Ctx& ctx, Duration timeout, const std::string& folder, const std::string& container);
  std::optional<json> readProgress(const std::string& container, const std::string& tmp);
  std::string taskError(const Ctx& ctx, const std::string& container, const std::string& tmp);

  std::string jobsDir() const;
  // Whether the task's pinned image names no user of its own (looked up once per image).
  bool rootByDefault(const TaskSpec& task);
  void sayVerdict(bool works, const std::string& line);

  std::string dir_;
  ContainersOptions o_;
  std::set<std::string> active_;  // job containers that Run owns now
  // One probe at a time: callers that come while it runs take its result.
  std::mutex checkMu_;
  std::string said_;  // the verdict last logged, under checkMu_: probes repeat, the log does not
  mutable std::mutex mu_;
  std::string bin_;
  Env env_;
  std::string kind_;
  bool installed_ = false;
  bool ok_ = false;
  bool gpu_ = false;
  bool gpuAMD_ = false;
  std::optional<Clock::time_point> checked_;
  std::string lastErr_;
  std::set<std::string> pulling_;
  std::map<std::string, std::string> pulled_;
  std::map<std::string, Clock::time_point> readyRefs_;
  std::map<std::string, bool> rootImages_;
  Ctx life_ = Ctx::withCancel(Ctx::background());  // ends with the driver
  std::thread setup_;                              // the isolation set-up this driver started last
};

}  // namespace q
