#include "headless.h"

#include "app.h"
#include "base/util.h"

namespace q {

std::optional<int> runCommand(const std::vector<std::string>&) { return std::nullopt; }
void headlessLoop(App&, const Ctx&) {}

void applyShare(Store& store, const std::string& share, int64_t storageGB) {
  if (share.empty() && storageGB <= 0) return;
  store.Update([&](Settings& s) {
    if (!share.empty()) {
      bool all = false, bw = false, cpu = false, gpu = false, st = false;
      for (auto& w : split(lower(share), ',')) {
        std::string t = trim(w);
        all = all || t == "all";
        bw = bw || t == "bandwidth";
        cpu = cpu || t == "cpu";
        gpu = gpu || t == "gpu";
        st = st || t == "storage";
      }
      s.cpu = all || cpu;
      s.gpu = all || gpu;
      s.storage = all || st;
      s.enabled = all || bw || cpu || gpu || st;
    }
    if (storageGB > 0) s.storageGB = storageGB;
  });
}

}  // namespace q
