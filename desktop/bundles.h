#pragma once
// Pinned engine bundles: the pin lists, the order in which rows are tried, the small queries
// others make of an installed bundle, and the GPU refusal records with their retry clocks.
// The installs themselves are methods of Engines (engines.h).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/proc.h"

namespace q {

namespace bundle {
struct Manifest;
}

// One row of a bundle pin list (pins.json).
struct bundlePin {
  std::string Name, OS, Arch, GPU, SHA256, URL;
  int64_t Size = 0;
};
struct pinsFile {
  std::string Engine, Version;
  std::vector<bundlePin> Rows;
};

// QUORLIN_BUNDLES, trimmed and lower-cased, is not "0", "off" or "false".
bool bundlesWantedByEnv();

Result<pinsFile> parsePins(std::string_view text);
// The rows to try for a platform and the probed backends: GPU rows first, the CPU row last.
std::vector<bundlePin> bundleOrder(const pinsFile& pins, const std::string& os, const std::string& arch,
                                   std::vector<std::string> backends);
// The gpu of an installed bundle folder's manifest; "" unless its ".ok" exists and it reads.
std::string bundleGPU(const std::string& bundleFolder);
// The environment of a bundle's programs: its files folder first on the library path.
Env bundleEnv(const std::string& filesDir);
// Whether the split engine of that bundle version runs on os/arch.
bool kelpdPlatformAt(const std::string& os, const std::string& arch, const std::string& version);
// A CUDA bundle whose files folder lacks the CUDA runtime library.
bool cudaRuntimeMissing(const std::string& filesDir, const std::string& os);
// Runs a bundle's self-test in dir/files; the limit is the test's own, not the caller's.
Status selfTestBundle(const std::string& dir, const bundle::Manifest& m,
                      std::chrono::milliseconds cpuLimit = std::chrono::seconds(60),
                      std::chrono::milliseconds gpuLimit = std::chrono::seconds(300));
// Renames, clearing the target between tries, until it works or tries run out.
Status renameRetry(const std::string& from, const std::string& to, int tries = 30,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(500));

// GPU refusals, per engine, for the life of the process.
std::chrono::seconds gpuRetryAfter(const Error& err);
// Whether the engine's GPU build may be tried now; true restarts its retry clock.
bool gpuRetryDue(const std::string& engine,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void setGPUWait(const std::string& engine, std::chrono::seconds wait);
// "<gpu>: <why>", of which the last 400 bytes are kept; "" clears it.
void setGPURefused(const std::string& engine, const std::string& text);
std::string gpuRefusedWhy(const std::string& engine);
// Forgets every refusal, wait and clock (tests).
void resetGPURecords();

}  // namespace q
