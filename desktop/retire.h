#pragma once
// Retirement of what this version no longer uses: the old engines and their pin lists,
// kelpd bundles of other versions, the old default models, unplanned model-cache files,
// the Python path's leftovers and stale partial downloads; and the trimming of the logs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "inventory.h"

namespace q {

class Engines;
struct Catalogue;
struct PlanItem;

inline constexpr const char* kKeptKelpd = "39";
inline constexpr int64_t kLogMax = 5 << 20, kLogKept = 1 << 20;

struct RetireFlags {
  // The split item runs on the Python-worker path: its entries in the split folder stay.
  bool pythonPath = false;
  // split.log is trimmed only while no engine appends to it (they keep it open).
  bool trimSplitLog = true;
};

struct retireRun {
  std::vector<std::string> removed;  // relative to the data folder
  int64_t bytes = 0;
  std::vector<std::string> trimmed;  // the log files that were cut
};

retireRun retireOld(const std::string& dataDir, const std::string& keptKelpd, const std::set<std::string>& keep,
                    WallTime now, const Catalogue& cat, const RetireFlags& flags = {});
// The plan's slices and task files, as file keys.
std::set<std::string> keepSet(const std::vector<PlanItem>& items);
// The file names of the default models' downloads.
std::set<std::string> retiredWholeModels(const Catalogue& cat);
// Cuts a plain file larger than max to its last kept bytes, from a line start, written whole
// through a temporary neighbour; true when it was cut.
bool trimLog(const std::string& path, int64_t max, int64_t kept);
bool olderThan(const std::string& path, WallTime now, std::chrono::seconds age);

struct RetireLoopOptions {
  Duration first{std::chrono::minutes(3)};
  Duration every{std::chrono::hours(6)};
  // QUORLIN_RETIRE_SECONDS sets both waits (tests).
  static RetireLoopOptions fromEnv();
};
// What the retire loop reads and tells: the data folder, the plan (which counts only once one
// arrived), whether a chain engine runs, and the engine store that forgets what was removed.
struct RetireHooks {
  std::string dataDir;
  std::function<bool()> planGot;
  std::function<std::vector<PlanItem>()> items;
  std::function<std::optional<PlanItem>()> splitItem;
  std::function<bool()> chainEnginesRun;
  Engines* engines = nullptr;
};
void retireLoop(const RetireHooks& h, const Ctx& ctx, RetireLoopOptions o = {});

}  // namespace q
