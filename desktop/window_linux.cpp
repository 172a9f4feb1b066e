// The app window's browsers on Linux: Chromium-family programs found on PATH.
#include "base/proc.h"
#include "window.h"

namespace q {

std::vector<std::string> chromiumCandidates() {
  std::vector<std::string> out;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome", "microsoft-edge"}) {
    std::string p = lookPath(name);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

std::string defaultOpener() { return "xdg-open"; }

}  // namespace q
