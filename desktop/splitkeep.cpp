/*
 * Keeps the plan's kept slices ready on disk in the background. The loop wakes on a timer or a
 * kick, and sync then takes the keep items from the plan and has fetch bring in each one's engine
 * bundle and files. Failures stay in errs_ under mu_, by item key, until that item succeeds.
 * Report looks at the disk afresh, so it doesn't depend on a pass having run.
 */
#include "splitkeep.h"

#include "base/files.h"
#include "base/log.h"
#include "base/util.h"
#include "disk.h"
#include "engines.h"
#include "splitcrash.h"

namespace q {

// An item with an empty block range, such as 8 to 8, is dropped here, so sync and Report both skip
// it.
std::vector<PlanItem> KeepItems(const std::vector<PlanItem>& plan) {
  std::vector<PlanItem> out;
  for (const auto& it : plan)
    if (it.role == "keep" && isKelpdEngine(it.engine) && it.blockStart < it.blockEnd) out.push_back(it);
  return out;
}

std::string keepKey(const PlanItem& it) { return fmt::format("{}@{}-{}", it.model, it.blockStart, it.blockEnd); }

// Without a pack the list is empty even if lead or text-encoder files exist; fetch turns that into
// an error and Report passes over the item.
std::vector<ModelFile> keepFiles(const PlanItem& it) {
  auto pack = it.pack();
  if (!pack) return {};
  std::vector<ModelFile> out{*pack};
  out.insert(out.end(), it.leadFiles.begin(), it.leadFiles.end());
  out.insert(out.end(), it.teFiles.begin(), it.teFiles.end());
  return out;
}

std::string keepBundleVersion(const std::string& engine) { return engine == "kelpd-img" ? "8" : "39"; }

Keeper::Keeper(KeeperHooks h, KeeperOptions o) : h_(std::move(h)), o_(std::move(o)) {
  if (!o_.diskFree) o_.diskFree = diskFreeGB;
  loopRetry_.arm("keeper: the loop", [this] { return loop_.start([this](const Ctx& ctx) { loop(ctx); }); });
}

Keeper::~Keeper() {
  // Disarmed before the stop, so that a retry can't start the loop again during destruction.
  loopRetry_.disarm();
  loop_.stop();
}

void Keeper::loop(const Ctx& ctx) {
  while (!ctx.done()) {
    // No pass at start: the first tick or the planner's kick after a plan brings one.
    if (!kick_.wait(ctx, o_.period) && ctx.done()) return;
    if (!h_.items || !engines()) continue;
    Ctx pass = Ctx::withTimeout(ctx, o_.passLimit);
    sync(pass);
    pass.cancel();
  }
}

void Keeper::sync(const Ctx& ctx) {
  if (!h_.items) return;
  for (const auto& it : KeepItems(h_.items())) {
    Status st = fetch(ctx, it);
    std::string key = keepKey(it);
    // Locked only after the fetch, so a long download doesn't block Report.
    std::lock_guard lk(mu_);
    if (st.ok()) {
      errs_.erase(key);
    } else {
      errs_[key] = st.error().msg;
      logf("keep {}: {}", key, redactHome(st.error().msg));
    }
  }
}

Status Keeper::fetch(const Ctx& ctx, const PlanItem& item) {
  Engines* e = engines();
  if (!e) return Error("no engine store");
  auto files = keepFiles(item);
  if (files.empty()) return Error("the plan names no slice of " + item.model);
  int64_t missing = 0;
  for (const auto& f : files)
    if (!e->fileReady(f)) missing += std::max<int64_t>(f.sizeMB, 0);
  // Skipped when nothing is missing, so a full disk doesn't fail a complete item. The division
  // drops the remainder: 2500 MB counts as 2 GB, and 13 GB free then leaves 11, above a floor of
  // 10.
  if (missing > 0 && o_.diskFree(h_.dataDir) - missing / 1024 < o_.floorGB)
    return Error(fmt::format("not enough free disk for {} MB", missing));
  auto b = e->installBundle(ctx, item.engine, keepBundleVersion(item.engine), extraBackends());
  if (!b.ok()) return wrap("engine", b.error());
  for (const auto& f : files)
    if (auto st = e->ensureFile(ctx, f); !st.ok()) return st;
  return {};
}

json Keeper::Report() const {
  json kept = json::array();
  Engines* e = engines();
  if (h_.items && e)
    for (const auto& it : KeepItems(h_.items())) {
      auto files = keepFiles(it);
      if (files.empty()) continue;
      bool ready = isDir(joinPath(e->bundleDirPath(it.engine, keepBundleVersion(it.engine)), "files"));
      for (const auto& f : files) ready = ready && e->fileReady(f);
      if (ready) kept.push_back(keepKey(it));
    }
  json out = {{"kept", kept}};
  std::lock_guard lk(mu_);
  if (!errs_.empty()) {
    json errs = json::object();
    for (const auto& [k, v] : errs_) errs[k] = redactHome(cutTail(trim(v), 200));
    out["errors"] = errs;
  }
  return out;
}

}  // namespace q
