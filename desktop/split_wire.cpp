/*
 * Builds the hooks through which the split controller reaches the rest of the App. The closures
 * hold the App by reference and look a component up when called, so the App must outlive the
 * hooks. Where a hook tests for its component, an absent one gives an empty, false or pass-through
 * result.
 */
#include "app.h"
#include "avguard.h"
#include "plan.h"
#include "notices.h"
#include "split.h"
#include "splitkeep.h"
#include "wiring.h"
#include "worker.h"

namespace q {

SplitHooks Wiring::split(App& app) {
  SplitHooks h;
  // This pointer and the address below are read once, so both must be set in the App before this
  // runs.
  h.store = app.store.get();
  h.engines = [&app] { return app.engines.get(); };
  h.uiAddr = app.addr;
  h.uiPort = [] { return uiPortStr(); };
  h.gamePaused = [&app] { return app.game.reason.get(); };
  h.vidLoomHeld = [&app] { return app.av ? app.av->vidLoomHeld() : std::string(); };
  // Without av the error passes through unchanged, so the caller still sees the failure.
  h.vidLoomStartFailed = [&app](Error e) { return app.av ? app.av->vidLoomStartFailed(std::move(e)) : e; };
  h.vidLoomExited = [&app](const Error& e) {
    if (app.av) app.av->vidLoomExited(e);
  };
  h.items = [&app]() -> std::pair<std::vector<PlanItem>, bool> {
    if (!app.planner) return {{}, false};
    return {app.planner->Items(), app.planner->got()};
  };
  h.splitItem = [&app] { return app.planner ? app.planner->SplitItem() : std::nullopt; };
  h.coItem = [&app] { return app.planner ? app.planner->CoItem() : std::nullopt; };
  h.keeperFetch = [&app](const Ctx& ctx, const PlanItem& it) -> Status {
    return app.keeper ? app.keeper->fetch(ctx, it) : Status();
  };
  h.keptReport = [&app] { return app.keeper ? app.keeper->Report() : json(); };
  h.setPartners = [&app](std::function<Result<splitPeers>()> f) { app.chainPartners.set(std::move(f)); };
  h.workerGPUBusy = [&app] { return app.worker && app.worker->gpuBusy.load() > 0; };
  h.warn = [&app](const std::string& id, const std::string& text, const std::string& link) {
    if (app.notices) app.notices->AddLocalOnce(notice{id, text, link, "warn"});
  };
  return h;
}

}  // namespace q
