// The guard's minute-by-minute check of the chain node: with the digest remembered per
// modification time, against hashing the program every time (a guard that just started).
// Goal: the remembered check costs a small fraction of one hash of a 64 MiB program.
#include <fmt/format.h>

#include <chrono>

#include "avguard.h"
#include "base/files.h"
#include "base/platform.h"
#include "engines.h"
#include "split.h"
#include "testutil.h"

using namespace q;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  TempDir dir;
  std::string split = dir.path + "/split";
  Engines engines(dir.path);
  auto hooks = [&] {
    AVGuardHooks h;
    h.engines = &engines;
    h.dataDir = dir.path;
    h.videoEngineBuilt = pythonBuilds().count(platformKey()) > 0;
    h.splitDir = [split] { return split; };
    h.nodeFilesReady = [] { return true; };
    return h;
  };
  AVGuard guard(hooks());
  if (!makeDirs(split + "/worker", 0755).ok()) return 1;
  if (!writeFile(split + "/vidloom", std::string(64u << 20, 'v'), 0755).ok()) return 1;
  if (!writeFile(split + "/.vidloom-48", "", 0644).ok()) return 1;
  guard.checkVidLoom();  // records the list

  auto timeChecks = [&](bool fresh, int n) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
      if (fresh) {
        AVGuard g(hooks());
        g.checkVidLoom();
      } else {
        guard.checkVidLoom();
      }
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  };
  double cached = timeChecks(false, rounds);
  double hashing = timeChecks(true, std::max(3, rounds / 20));
  if (!guard.Issues().empty()) return 1;
  fmt::print("check with the remembered digest: {:.1f} us\n", cached);
  fmt::print("check that hashes the 64 MiB program: {:.1f} us\n", hashing);
  fmt::print("ratio: {:.0f}x\n", hashing / cached);
  guard.Stop();
  return 0;
}
