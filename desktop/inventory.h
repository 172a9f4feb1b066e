#pragma once
// The model cache: which plan files are cached, the history of every file key the plan
// ever named (".planned"), and the eviction of unplanned files while the disk is short.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx.h"

namespace q {

struct PlanItem;

using WallTime = std::chrono::system_clock::time_point;

// The keys of complete cached plan files in folder: sorted, at most the first 400.
std::vector<std::string> heldFiles(const std::string& folder);
// The file keys that the plan's slices, lead files and text-encoder files name.
std::set<std::string> plannedFiles(const std::vector<PlanItem>& items);
// The keys of folder/.planned: empty when it is missing; nullopt when it exists but cannot
// be read, so that nothing is removed on the strength of a history that was not seen.
std::optional<std::set<std::string>> loadHistory(const std::string& folder);
// Adds keys to folder/.planned; the file is rewritten only when one of them is new.
void addHistory(const std::string& folder, const std::set<std::string>& keys);

// max(20, 15 % of the volume's whole GB).
int64_t cacheFloorGB(int64_t totalGB);
// Eviction against the volume of folder, its free space measured before every removal.
std::vector<std::string> cacheEvict(const std::string& folder, const std::set<std::string>& planned, WallTime now);
// Removes unplanned complete files, highest score first, until freeGB() reaches floorGB;
// returns the removed names.
std::vector<std::string> cacheEvictWith(const std::string& folder, const std::set<std::string>& planned, WallTime now,
                                        int64_t floorGB, const std::function<int64_t()>& freeGB);

struct CacheLoopOptions {
  Duration pass{60000};
  int evictEvery = 5;             // passes between evictions
  std::optional<int64_t> floorGB;  // in place of this computer's floor
  // QUORLIN_CACHE_SECONDS sets the pass, QUORLIN_CACHE_FLOOR_GB the floor (tests).
  static CacheLoopOptions fromEnv();
};
// What the cache loop reads: the data folder and the plan, which counts only once one arrived.
struct CacheHooks {
  std::string dataDir;
  std::function<bool()> planGot;
  std::function<std::vector<PlanItem>()> items;
};
void cacheLoop(const CacheHooks& h, const Ctx& ctx, CacheLoopOptions o = {});

}  // namespace q
