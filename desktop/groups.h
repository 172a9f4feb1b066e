#pragma once
// Container groups: the one long-lived group container of the plan's group item, started on
// the isolated network with its partners' relay addresses, watched, restarted, and on the
// head fed with the group's jobs.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "artifacts.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "config.h"
#include "plan.h"

namespace q {

class Containers;
struct splitPeers;

// Inside the isolated network the egress proxy's door to the node's container gateway.
inline constexpr const char* kGroupGateway = "http://quorlin-egress:47322";

struct GroupsOptions {
  Duration probeEvery{5000};
  Duration retryAfter{15000};
  Duration peersEvery{30000};
  Duration progressEvery{10000};
};

// What a group run needs from the rest of the node; start-up wires them to the App.
struct GroupsHooks {
  std::function<Settings()> settings;
  std::function<std::optional<PlanItem>()> groupItem;  // the plan's group item
  Containers* containers = nullptr;                     // the runtime the group runs on
  // Where the relay looks up the group's partners; an empty function while no group runs.
  std::function<void(std::function<Result<splitPeers>()>)> setPartners;
  // Keeps the computer awake until the returned function is called (empty: not kept).
  std::function<std::function<void()>()> holdAwake;
  // The container gateway: its address (started on first use), its token, and a job's
  // files lent to containers (their key and the function that takes the loan back).
  std::function<Result<std::string>()> gatewayURL;
  std::function<std::string()> gatewayToken;
  std::function<std::pair<std::string, std::function<void()>>(const std::string& job, const jobArtifacts& files)>
      lendFiles;
};

class Groups {
 public:
  explicit Groups(GroupsHooks h, GroupsOptions o = {});
  ~Groups();
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  void Reload();
  void Stop();
  // True when container is the one the current group run keeps.
  bool Owns(const std::string& container) const;
  json Status() const;
  std::string RelayTarget() const;
  bool HeadReady(const std::string& model) const;
  Result<splitPeers> peers(const std::string& model);
  Result<json> Call(const Ctx& ctx, const std::string& jobID, const std::string& model, const TaskSpec& task,
                    const ProgressFn& progress, const std::string& input);

  struct groupRun;

 private:
  std::optional<PlanItem> item() const;
  q::Status startRun();
  void loop(const Ctx& ctx, std::shared_ptr<groupRun> run, std::shared_ptr<groupRun> prev);
  q::Status runOnce(const Ctx& ctx, groupRun& run);

  GroupsHooks h_;
  GroupsOptions o_;
  mutable std::mutex mu_;
  std::shared_ptr<groupRun> cur_;
  std::shared_ptr<groupRun> last_;  // the newest run made, joined at the end
  Retry retry_;                     // a run that found no thread
};

// The run key: a plan change that keeps it keeps the container.
std::string groupRunKey(const PlanItem& it);
std::string groupName(const std::string& model, int64_t version, const std::string& nodeID);
// The run arguments of a group container and the secret values its "-e NAME" entries take.
std::vector<std::string> groupRunArgs(const PlanItem& it, const std::string& name, const std::string& nodeID,
                                      const splitPeers& sp);
// The job input with the gateway addresses of its files.
Result<std::string> groupJobInput(const std::string& input, const jobArtifacts& files, const std::string& gateway,
                                  const std::string& jobID, const std::string& key);
// One JSON job call into a container through the egress proxy.
Result<json> postJSON(const Ctx& ctx, const std::string& base, const std::string& path, Duration timeout,
                      const ProgressFn& progress, const std::string& body);

}  // namespace q
