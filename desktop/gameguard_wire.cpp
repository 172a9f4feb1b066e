/*
 * Binds the game pause's hooks to the app, which they hold by reference, so it must outlive them.
 */
#include "app.h"
#include "gameguard.h"
#include "plan.h"
#include "split.h"
#include "wiring.h"

namespace q {

GameHooks Wiring::gameguard(App& app) {
  GameHooks h;
  h.pauseOff = [&app] { return app.store->Get().noGamePause; };
  h.pausedFor = [&app] { return app.game.reason.get(); };
  h.setPausedFor = [&app](const std::string& reason) { app.game.reason.set(reason); };
  // Split is tested at each call, not once here, so the hook follows it if it comes or goes.
  h.ourPIDs = [&app] { return app.split ? app.split->enginePIDs() : PidSet{}; };
  h.reloadSplit = [&app] {
    if (app.split) app.split->Reload();
  };
  h.kickPlanner = [&app] {
    if (app.planner) app.planner->Kick();
  };
  h.notify = [&app](const std::string& title, const std::string& body) { app.desktopNotify(title, body); };
  return h;
}

}  // namespace q
