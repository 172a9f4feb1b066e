#pragma once
// Machine facts: operating system, CPU, memory, GPUs and free disk, worked out once per
// process and then handed out as copies.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"

namespace q {

struct GPU {
  std::string name{};
  int64_t memMB = 0;        // memory the node may count on
  std::string vendor{};     // "NVIDIA", "AMD", "Intel", "Apple" or ""
  int64_t dedicatedMB = 0;  // dedicated video memory
  int64_t sharedMB = 0;     // shared system memory
  bool integrated = false;  // shares the system memory
};

struct Resources {
  std::string os;
  std::string arch;
  std::string cpuModel;
  int cores = 0;
  int64_t ramMB = 0;
  std::vector<GPU> gpus;  // the first is the one the heartbeat reports
  int64_t diskFree = 0;   // GB free on the data folder's volume at the first call
};

// The GPU memory figure the node reports (heartbeat, gossip, job polls): the first GPU's
// memory, else half the RAM on Apple or 4096, capped at 2048 for an integrated non-Apple
// GPU; 0 without a GPU.
int64_t vramFigure(const Resources& r);

ojson gpuJSON(const GPU& g);
ojson resourcesJSON(const Resources& r);

// The machine facts; the first call works them out with its folder, later calls (with any
// folder) return that result. Concurrent first callers wait for the one run.
const Resources& detectResources(const std::string& dataDir);

// One display adapter as the platform lists it.
struct gpuAdapter {
  std::string name;
  uint32_t vendorID = 0;
  int64_t dedicatedMB = 0;
  int64_t sharedMB = 0;
  bool software = false;
};

// Where the probes look; tests point them at fakes.
struct SysProbe {
  std::string root;                                                           // prefix of /proc and /sys
  std::function<std::string(const std::vector<std::string>&, Duration)> run;  // empty = q::run
};

// Works the facts out afresh (detectResources caches the first result of this).
Resources probeResources(const std::string& dataDir, const SysProbe& p);

// The steps that build the GPU list, in the order they apply.
std::vector<GPU> parseNvidiaSMI(const std::string& out);
std::vector<gpuAdapter> osAdapters(const SysProbe& p);  // platform layer
void applyAdapters(std::vector<GPU>& gpus, const std::vector<gpuAdapter>& adapters);
void finishGPUs(std::vector<GPU>& gpus, int64_t ramMB);
void sortGPUs(std::vector<GPU>& gpus);

std::string vendorOf(const std::string& name);
std::string vendorByID(uint32_t id);
std::string normGPUName(const std::string& name);
bool ignoredAdapter(const std::string& name);
bool integratedGPUName(const std::string& name);

// CPU and memory (platform layer).
std::string cpuModelOf(const SysProbe& p);
int64_t ramMBOf(const SysProbe& p);
int logicalCores();

}  // namespace q
