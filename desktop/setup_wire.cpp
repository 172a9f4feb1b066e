// The runtime set-up's hooks, wired to the App.
#include "app.h"
#include "containers.h"
#include "plan.h"
#include "setup.h"
#include "wiring.h"
#include "worker.h"

namespace q {

// The hooks hold a reference to app and a bare pointer from app.tasks, so both must outlive them.
// Planner, worker and store are looked up when a hook runs, not when it is wired.
SetupHooks Wiring::setup(App& app) {
  SetupHooks h;
  h.containers = app.tasks.get();
  h.runtimeChanged = [&app] {
    app.planner->Kick();
    app.worker->Reload();
  };
  h.spawn = [&app](std::function<void()> fn) { return app.updateTasks.spawn(std::move(fn)); };
  h.readSettings = [&app] { (void)app.store->Get(); };
  return h;
}

Status App::startSystemSetup() { return setup->start(); }
json App::setupState() { return setup->setupState(); }
std::pair<bool, std::string> App::systemSetupNeeded() { return setup->needed(); }
void App::waitForRuntime() { setup->waitForRuntime(); }
void App::autoSetup() { setup->autoSetup(); }

}  // namespace q
