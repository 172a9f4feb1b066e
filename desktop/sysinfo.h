#pragma once
// Machine facts: operating system, CPU, memory and GPUs, detected once per process.
#include <string>
#include <vector>

#include "base/json.h"

namespace q {

struct GPU {
  std::string name;
  std::string vendor;
  int64_t vramMB = 0;
};

struct Resources {
  std::string os;
  std::string cpu;
  int cores = 0;
  int64_t ramMB = 0;
  std::vector<GPU> gpus;
};

json resourcesJSON(const Resources& r);
const Resources& detectResources(const std::string& dataDir);

}  // namespace q
