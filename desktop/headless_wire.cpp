// What headless mode's status line reads of the App.
#include "app.h"
#include "headless.h"
#include "node.h"
#include "storage.h"
#include "wiring.h"
#include "worker.h"

namespace q {

StatusHooks Wiring::status(App& app) {
  App* a = &app;
  StatusHooks h;
  h.hubStatus = [a] { return a->node->Status(); };
  h.stats = [a] { return statsJSON(a->node->GetStats()); };
  h.jobsDone = [a] { return std::pair<int64_t, int64_t>(a->worker->gpuJobs.load(), a->worker->cpuJobs.load()); };
  h.storage = [a] {
    return StatusHooks::Storage{a->storage->Status(), a->storage->used.load(), a->storage->pins.load()};
  };
  return h;
}

HeadlessHooks Wiring::headless(App& app) {
  HeadlessHooks h;
  h.store = app.store.get();
  h.program = app.opts.program;
  h.status = Wiring::status(app);
  return h;
}

}  // namespace q
