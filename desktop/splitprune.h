#pragma once
// Block files of the Python-worker path: one file per layer block under the models folder,
// their last planned use (block-use.json) and the pruning of unplanned ones when the disk
// runs short.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace q {

struct PlanItem;
struct blockRange;

using sysTime = std::chrono::system_clock::time_point;

struct blockFile {
  std::string path;
  std::string model;
  std::string stack;
  long long block = 0;
  int64_t size = 0;
  sysTime used;
};

// <models>/<model>/<any>/blocks/<stack>-<n>.safetensors, the lead's parts excluded.
bool parseBlockFile(const std::string& modelsDir, const std::string& path, std::string* model, std::string* stack,
                    long long* block);

// What the plan keeps: models wholly planned, and the planned ranges of the others.
struct plannedBlocks {
  std::set<std::string> whole;
  std::map<std::string, std::vector<blockRange>> ranges;
  bool has(const std::string& model, long long block) const;
};
plannedBlocks plannedFrom(const std::vector<PlanItem>& items);

// Unplanned block files unused for a day, oldest first.
std::vector<blockFile> pruneCandidates(const std::vector<blockFile>& files, const plannedBlocks& planned, sysTime now);
std::string heldFromFiles(const std::vector<blockFile>& files, const std::string& model, const std::string& format);
// The larger of 10 GB and 15 % of the volume.
double pruneMargin(int64_t totalGB);
// RFC 3339 in local time with its zone offset.
std::string rfc3339(sysTime t);

}  // namespace q
