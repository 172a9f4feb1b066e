#pragma once
// The link helpers a node process started, found by their parent and command line.
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"

namespace q::test {

inline std::vector<pid_t> linkHelpersOf(pid_t node) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(d.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = readFile(d.path().string() + "/stat").valueOr("");
    auto close = stat.rfind(')');
    if (close == std::string::npos || std::atoi(stat.c_str() + close + 4) != node) continue;
    if (readFile(d.path().string() + "/cmdline").valueOr("").find("link-helper") != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

}  // namespace q::test
