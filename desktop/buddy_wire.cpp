/*
 * Fills the hook table through which the companion watches the app, mostly as callbacks that read
 * live state when called. They hold app by reference, so it has to outlive them, and a part that
 * is null answers with an empty or zero value.
 */
#include "app.h"
#include "buddy.h"
#include "gossip.h"
#include "node.h"
#include "split.h"
#include "storage.h"
#include "wiring.h"
#include "worker.h"

namespace q {

// The companion is built before most of what it watches: every hook looks at call time.
BuddyHooks Wiring::buddy(App& app) {
  BuddyHooks h;
  // Read once here, unlike the callbacks, so the store has to exist before this runs.
  h.store = app.store.get();
  h.addr = app.addr;
  h.hubStatus = [&app] { return app.node ? app.node->Status() : std::string(); };
  h.hubStats = [&app] { return app.node ? app.node->GetStats() : Stats{}; };
  h.splitStatus = [&app] { return app.split ? app.split->Status() : std::string(); };
  h.storageStatus = [&app] { return app.storage ? app.storage->Status() : std::string(); };
  h.gpuBusy = [&app] { return app.worker ? app.worker->gpuBusy.load() : int64_t(0); };
  h.cpuBusy = [&app] { return app.worker ? app.worker->cpuBusy.load() : int64_t(0); };
  h.pins = [&app] { return app.storage ? app.storage->Pins() : int64_t(0); };
  h.neighbours = [&app] {
    std::vector<buddyFriend> out;
    if (!app.gossip) return out;
    // Fetched once for the whole list; a neighbour absent from it gets false and an empty country.
    auto known = app.gossip->Known();
    for (const std::string& id : app.gossip->Neighbors()) {
      auto it = known.find(id);
      out.push_back({id, it != known.end(), it != known.end() ? it->second.st.country : ""});
    }
    return out;
  };
  h.idle = [&app] { return app.idleNow.load(); };
  return h;
}

}  // namespace q
