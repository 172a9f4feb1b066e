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

class App;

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
  explicit Keeper(App& app, KeeperOptions o = {});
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

  App& app_;
  KeeperOptions o_;
  Wake kick_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> errs_;
  Loop loop_;
};

}  // namespace q
