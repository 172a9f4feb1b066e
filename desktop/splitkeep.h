#pragma once
// The keeper of kept slices: the plan's "keep" items held on disk with the engine bundle that
// would run them, so that this member can take such a slice over quickly.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "plan.h"

namespace q {

class Engines;

// What the keeper needs of the node: the plan and the engine store, either absent in a
// partial node (empty hook, or no store), and the data folder the disk check looks at.
struct KeeperHooks {
  std::function<std::vector<PlanItem>()> items;
  std::function<Engines*()> engines;
  std::string dataDir;
};

struct KeeperOptions {
  Duration period{300000};     // between passes
  Duration passLimit{7200000};  // of one pass
  int64_t floorGB = 10;         // free disk left after the download
  std::function<int64_t(const std::string& dir)> diskFree;  // whole GB; default diskFreeGB
};

// The keep items of a plan, in plan order.
std::vector<PlanItem> KeepItems(const std::vector<PlanItem>& plan);
// "<model>@<blockStart>-<blockEnd>"
std::string keepKey(const PlanItem& it);
// The slice, the lead files and the text-encoder files of an item; none without a slice.
std::vector<ModelFile> keepFiles(const PlanItem& it);
// The bundle version of a chain engine's kept slice.
std::string keepBundleVersion(const std::string& engine);

class Keeper {
 public:
  explicit Keeper(KeeperHooks h, KeeperOptions o = {});
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  // Syncs the kept slices soon; never waits. Kicks during a pass make one more pass.
  void Kick() { kick_.notify(); }
  // Brings one item's engine bundle and files onto the disk.
  [[nodiscard]] Status fetch(const Ctx& ctx, const PlanItem& item);
  void sync(const Ctx& ctx);
  // {"kept": [keys of complete items], "errors": {key: text}}; "errors" only when there are some.
  json Report() const;

 private:
  void loop(const Ctx& ctx);
  Engines* engines() const { return h_.engines ? h_.engines() : nullptr; }

  KeeperHooks h_;
  KeeperOptions o_;
  Wake kick_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> errs_;
  Loop loop_;
  Retry loopRetry_;
};

}  // namespace q
