#pragma once
// Long-running model-server containers: started on the first job of their task, fed each
// job over HTTP through the egress proxy, removed when idle, no longer planned or at exit.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "artifacts.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "plan.h"

namespace q {

class Containers;

struct ServersOptions {
  Duration reapEvery{30000};
  Duration idleUnit{60000};      // the task's idleMin counts in these
  Duration healthEvery{2000};
  Duration healthWait{2700000};  // the least time a server gets to become healthy
  Duration stageEvery{15000};    // waiting jobs are told the start stage this often
  // QUORLIN_SERVE_MINUTE_SECONDS sets the idle unit and the reaper's period to half of it (tests).
  static ServersOptions fromEnv();
};

// "quorlin-serve-<model>-v<version>-<node>", the model's ":", "/" and "." made "-".
std::string serveName(const std::string& model, int64_t version, const std::string& nodeID);
std::vector<std::string> serveRunArgs(const std::string& name, const std::string& model, const std::string& nodeID,
                                      const TaskSpec& task);

class Servers {
 public:
  Servers(Containers& c, std::function<std::string()> nodeID, ServersOptions o = {});
  ~Servers();
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  Result<json> Call(const Ctx& ctx, const std::string& model, const TaskSpec& task, const std::string& input,
                    const ProgressFn& progress);
  // Removes the servers the plan no longer holds.
  void Keep(const std::vector<PlanItem>& items);
  void StopAll();
  // Containers of this node that a server runs now (tests and status).
  std::vector<std::string> Names() const;
  // Removes, in the background, this node's server containers that nothing of this run owns.
  void cleanLeftoversLater();
  // Containers another part of this run owns (a group's); set before cleanLeftoversLater.
  std::function<bool(const std::string& name)> ownedElsewhere;

  struct served;

 private:
  Result<std::shared_ptr<served>> ensure(const Ctx& ctx, const std::string& model, const TaskSpec& task,
                                         const ProgressFn& progress);
  void start(std::shared_ptr<served> s, std::string model, TaskSpec task);
  void remove(const std::string& name, Duration timeout = Duration(60000));
  void reap();
  void cleanLeftovers();
  bool ownsNow(const std::string& name) const;

  Containers& c_;
  std::function<std::string()> nodeID_;
  ServersOptions o_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<served>> m_;
  Ctx life_;
  TaskGroup tasks_;
  Loop reaper_;
  Retry reaperRetry_, cleanRetry_;
};

}  // namespace q
