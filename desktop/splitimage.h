#pragma once
// The image chain on the kelpd-img engine: the engine's command line and device choice, and
// the checks and engine calls of image and video jobs. The stage itself runs in Split.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "plan.h"

namespace q {

class Engines;

// The image-engine bundle this node runs, as the heartbeat reports it.
int kpimgEngineTag();
inline constexpr const char* kKpimgEngine = "kelpd-img";
inline constexpr const char* kKpimgVersion = "8";

// The dedicated GPU of an engine device listing with the most memory; "" when none.
std::string pickKpimgDevice(const std::string& listing);
// The device an engine program computes on, listed once per program for the process life.
std::string kpimgBestDevice(const std::string& program);
// The text-encoder server's arguments of an item.
std::vector<std::string> teServeArgs(const Engines& engines, const PlanItem& item);
// Threads the engine computes with on a machine of that many logical processors.
int kpimgThreads(int cpus);
// The head's placement of its lead parts ("-lead-backend") on device D.
std::string kpimgLeadBackend(const std::string& device, const std::vector<std::string>& leadArgs);
// The chain timing an engine answer carries.
json imageChainReport(const Headers& h);

// Checked job inputs, as the engine is asked for them.
struct imageJob {
  std::string prompt;
  int width = 512, height = 512, n = 1, steps = 0;
  int64_t seed = 0;
};
struct videoJob {
  std::string prompt, negative;
  int width = 0, height = 0, frames = 0, steps = 0;
  int64_t seed = 0;
};
Result<imageJob> readImageJob(const std::string& input);
Result<videoJob> readVideoJob(const std::string& input);

// Answer caps of the image engine.
inline constexpr size_t kImageMax = 32u << 20;
inline constexpr size_t kVideoMax = 16u << 20;

}  // namespace q
