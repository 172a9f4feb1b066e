// The sampling task's hooks, wired to the App: the App keeps the history for the UI.
#include "app.h"
#include "history.h"
#include "node.h"
#include "storage.h"
#include "wiring.h"
#include "worker.h"

namespace q {

SampleHooks Wiring::history(App& app) {
  SampleHooks h;
  h.makeHistory = [&app]() -> History& {
    app.histOwner_ = std::make_unique<History>();
    app.hist.store(app.histOwner_.get());
    return *app.histOwner_;
  };
  h.read = [&app] {
    Reading r;
    r.hubBytes = app.node ? app.node->GetStats().bytes : 0;
    if (app.worker) {
      r.cpuBusy = app.worker->cpuBusy.load();
      r.gpuBusy = app.worker->gpuBusy.load();
    }
    r.storedBytes = app.storage ? app.storage->used.load() : 0;
    return r;
  };
  h.setIdle = [&app](bool idle) { app.idleNow.store(idle); };
  return h;
}

}  // namespace q
