/*
 * Fills the hooks through which the security-software guard reaches the rest of the node. The
 * engine store, split controller and companion are captured as raw pointers, so they must exist
 * before this runs and outlive the hooks; one that is absent leaves its hooks unset or null.
 * Planner and worker are instead looked up through the app at each call.
 */
#include "app.h"
#include "avguard.h"
#include "base/platform.h"
#include "buddy.h"
#include "engines.h"
#include "plan.h"
#include "split.h"
#include "wiring.h"
#include "worker.h"

namespace q {

AVGuardHooks Wiring::avguard(App& app) {
  AVGuardHooks h;
  h.engines = app.engines.get();
  h.dataDir = app.store->dir();
  h.videoEngineBuilt = pythonBuilds().count(platformKey()) > 0;
  h.pythonEnv = [] { return pyIsolatedEnv(); };
  if (Engines* e = app.engines.get()) h.engineEnv = [e](const std::string& engine) { return engineEnv(*e, engine); };
  if (app.split) {
    Split* s = app.split.get();
    h.splitDir = [s] { return s->splitDir(); };
    h.splitStatus = [s] { return s->Status(); };
    h.torchKey = [s] { return s->torchKey(); };
    h.selftestFile = [s] { return s->selftestFile(); };
    h.nodeFilesReady = [s] { return s->nodeFilesReady(); };
    h.installNode = [s](const Ctx& ctx) { return s->ensureNode(ctx); };
    h.reloadSplit = [s] { s->Reload(); };
    h.reloadSplitWhenIdle = [s] { s->ReloadWhenIdle(); };
  }
  // The planner is built after the guard.
  h.kickPlanner = [&app] {
    if (app.planner) app.planner->Kick();
  };
  // A call made while there is no worker does nothing.
  h.wakeWorker = [&app] {
    if (app.worker) app.worker->Wake();
  };
  if (app.buddy) h.tell = [b = app.buddy.get()](const std::string& text) { b->emit("notice", text); };
  return h;
}

}  // namespace q
