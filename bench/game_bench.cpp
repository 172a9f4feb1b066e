// The game-pause loop's cost while nothing is played: one check every 5 s, as the node makes
// it (the X server when one runs, the kernel's DRM client times, nvidia-smi pmon through a
// stand-in that reports a busy non-game process), over a window of 60 s. Goal: at most 1 %
// of one core, counting the CPU of the nvidia-smi runs.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/proc.h"
#include "gameguard.h"
#include "testutil.h"

using namespace q;

namespace {

double cpuMs(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string standins = argc > 2 ? argv[2] : dirName(dirName(std::string(realpath(argv[0], nullptr)))) + "/standins";
  TempDir dir;
  if (!makeDirs(dir.path + "/bin", 0755).ok()) return 1;
  if (::symlink((standins + "/nvidia_smi").c_str(), (dir.path + "/bin/nvidia-smi").c_str()) != 0) return 1;
  std::string pmon = dir.path + "/pmon.txt";
  std::string table = "# gpu         pid   type     sm    mem    enc    dec    command\n"
                      "# Idx           #    C/G      %      %      %      %    name\n"
                      "    0 " + std::to_string(::getpid()) + "     C     60     20      -      -    bench\n";
  if (!writeFile(pmon, table, 0644).ok()) return 1;
  ::setenv("PATH", (dir.path + "/bin:" + getenvStr("PATH")).c_str(), 1);
  ::setenv("NVIDIA_SMI_STANDIN_PMON", pmon.c_str(), 1);

  GameProbes probes = GameProbes::platform();
  const Duration every{5000};
  int checks = 0;
  int found = 0;
  double self0 = cpuMs(RUSAGE_SELF), kids0 = cpuMs(RUSAGE_CHILDREN);
  auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    found += !gamingNow({}, probes).empty();
    checks++;
    next += every;
    std::this_thread::sleep_until(next);
  }
  double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  double self = cpuMs(RUSAGE_SELF) - self0, kids = cpuMs(RUSAGE_CHILDREN) - kids0;
  double pct = (self + kids) * 100.0 / wallMs;
  fmt::print("game pause loop: {} checks in {:.1f} s ({} found a game), CPU {:.1f} ms (checks {:.1f} ms, nvidia-smi "
             "{:.1f} ms), {:.1f} ms a check\n",
             checks, wallMs / 1e3, found, self + kids, self, kids, (self + kids) / std::max(checks, 1));
  fmt::print("game pause loop: {:.3f} % of one core (goal at most 1 %): {}\n", pct, pct <= 1.0 ? "met" : "NOT met");
  return pct <= 1.0 ? 0 : 1;
}
