/*
 * Finds out whether this machine has an AMD GPU that ROCm can use, and builds the environment
 * variables for programs that run on it. rocmProbe reads the kernel's topology tables under a
 * given root, turns the first GPU's version number into a gfx name and tries the device file.
 * rocmInfo keeps that result for the life of the process, and rocmEnv draws on it.
 */
#include "rocm.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"

namespace q {

namespace {

uint32_t targetOf(const std::string& properties) {
  std::istringstream in(properties);
  std::string key;
  uint64_t v = 0;
  // Reading stops at the first pair whose value is not a number; a target not found by then counts
  // as none.
  while (in >> key >> v)
    if (key == "gfx_target_version") return uint32_t(v);
  return 0;
}

}  // namespace

std::string gfxName(uint32_t v) {
  const char* hex = "0123456789abcdef";
  // The last two parts are one hex digit each: 100302 splits into 10, 3, 2 and gives "gfx1032",
  // while 90010 gives "gfx90a".
  uint32_t major = v / 10000, minor = (v / 100) % 100, step = v % 100;
  if (v == 0 || minor > 15 || step > 15) return "";
  return "gfx" + std::to_string(major) + hex[minor] + hex[step];
}

std::string gfxOverride(const std::string& gfx) {
  // RDNA2 and RDNA3 consumer parts run the kernels built for their family's first target.
  for (const char* g : {"gfx1031", "gfx1032", "gfx1033", "gfx1034", "gfx1035", "gfx1036"})
    if (gfx == g) return "10.3.0";
  for (const char* g : {"gfx1101", "gfx1102", "gfx1103"})
    if (gfx == g) return "11.0.0";
  return "";
}

rocmGPU rocmProbe(const std::string& root) {
  rocmGPU r;
#if !defined(__x86_64__)
  r.reason = "AMD GPU compute (ROCm) is for Linux on x86-64";
  return r;
#endif
  std::string nodes = root + "/sys/class/kfd/kfd/topology/nodes";
  std::vector<int> ids;
  if (DIR* d = ::opendir(nodes.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Fewer than six digits keeps std::stoi within range.
      if (!n.empty() && n.size() < 6 &&
          std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
        ids.push_back(std::stoi(n));
    }
    ::closedir(d);
  }
  // readdir gives no fixed order; sorting as numbers makes the lowest node with a target win, with
  // 2 before 10.
  std::sort(ids.begin(), ids.end());
  uint32_t target = 0;
  for (int id : ids) {
    auto props = readFile(nodes + "/" + std::to_string(id) + "/properties", 1 << 16);
    if (props && (target = targetOf(*props)) != 0) break;  // CPU nodes have no gfx target
  }
  if (target == 0) {
    r.reason = "no AMD GPU that ROCm can use was found";
    return r;
  }
  r.gfx = gfxName(target);
  if (r.gfx.empty() || target < 90000) {
    r.reason = "the AMD GPU (" + (r.gfx.empty() ? std::to_string(target) : r.gfx) + ") is too old for ROCm";
    r.gfx.clear();
    return r;
  }
  r.override = gfxOverride(r.gfx);
  // Opened for reading and writing only to prove that this user may, then closed at once.
  int fd = ::open((root + "/dev/kfd").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    r.reason = "cannot open /dev/kfd: " + sysText(errno) + " (the user needs the render group)";
    return r;
  }
  ::close(fd);
  r.ok = true;
  return r;
}

rocmGPU rocmInfo() {
  static rocmGPU facts;
  static std::once_flag once;
  // QUORLIN_ROCM_ROOT: where the kernel's tables are read, "" for the machine's own.
  std::call_once(once, [] { facts = rocmProbe(getenvStr("QUORLIN_ROCM_ROOT")); });
  return facts;
}

std::vector<std::string> rocmEnv() {
  std::vector<std::string> env{"HIP_VISIBLE_DEVICES=0"};
  auto r = rocmInfo();
  if (!r.override.empty()) env.push_back("HSA_OVERRIDE_GFX_VERSION=" + r.override);
  return env;
}

}  // namespace q
