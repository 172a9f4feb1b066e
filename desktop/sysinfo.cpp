#include "sysinfo.h"

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "base/util.h"

namespace q {

json resourcesJSON(const Resources& r) {
  json g = json::array();
  for (auto& x : r.gpus) g.push_back({{"name", x.name}, {"vendor", x.vendor}, {"vramMB", x.vramMB}});
  return {{"os", r.os}, {"cpu", r.cpu}, {"cores", r.cores}, {"ramMB", r.ramMB}, {"gpus", g}};
}

const Resources& detectResources(const std::string&) {
  static Resources r;
  static std::once_flag once;
  std::call_once(once, [] {
    r.os = "linux";
    r.cores = int(::sysconf(_SC_NPROCESSORS_ONLN));
    r.ramMB = int64_t(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE) / (1 << 20);
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
      if (startsWith(line, "model name")) {
        r.cpu = trim(line.substr(line.find(':') + 1));
        break;
      }
    }
  });
  return r;
}

}  // namespace q
