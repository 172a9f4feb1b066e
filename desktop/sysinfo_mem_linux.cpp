/*
 * Reads the CPU model, total memory and processor count from Linux, with the /proc paths placed
 * under the probe's root.
 */
#include <sched.h>
#include <unistd.h>

#include <fstream>

#include "base/util.h"
#include "sysinfo.h"

namespace q {

std::string cpuModelOf(const SysProbe& p) {
  std::ifstream f(p.root + "/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    if (colon != std::string::npos && trim(line.substr(0, colon)) == "model name")
      return trim(line.substr(colon + 1));
  }
  return "";
}

int64_t ramMBOf(const SysProbe& p) {
  std::ifstream f(p.root + "/proc/meminfo");
  std::string line;
  while (std::getline(f, line)) {
    if (!startsWith(line, "MemTotal:")) continue;
    int64_t kb = 0;
    for (char c : line)
      if (c >= '0' && c <= '9') kb = kb * 10 + (c - '0');
    // The file counts in units of 1024 bytes, so 16303428 kB gives 15921 MB, rounded down.
    return kb * 1024 / 1048576;
  }
  return 0;
}

int logicalCores() {
  // The processors this process may run on, as the Go runtime counts them.
  cpu_set_t set;
  // The call fails when the kernel's mask is larger than cpu_set_t; the count of online processors
  // then stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

}  // namespace q
