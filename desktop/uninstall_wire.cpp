/*
 * Connects the uninstaller to the running app: it fills UninstallHooks with small lambdas over App
 * and forwards App's install calls to the uninstaller object.
 */
#include "uninstall.h"

#include "app.h"
#include "awake.h"
#include "buddy.h"
#include "containers.h"
#include "wiring.h"

namespace q {

UninstallHooks Wiring::uninstall(App& app) {
  UninstallHooks h;
  // dataDir is copied once here; the lambdas hold app by reference and look things up at each
  // call, so app must outlive the hooks.
  h.dataDir = app.store->dir();
  h.nodeId = [&app] { return app.store->Get().nodeId; };
  h.containers = [&app] { return app.tasks.get(); };
  h.endKeepAwake = [&app] {
    if (app.awake) app.awake->Set(false);
  };
  h.retireCompanion = [&app] {
    if (app.buddy) app.buddy->retire();
  };
  h.stopChildren = [&app] { app.stopChildren(); };
  h.startAtLogin = [&app](bool on) { return app.startAtLogin(on); };
  h.notify = [&app](const std::string& title, const std::string& body) { app.desktopNotify(title, body); };
  h.openWindow = [&app] { app.openWindow(); };
  return h;
}

json App::installState() { return uninstaller->installState(); }
void App::installRoutes(Router& m) { uninstaller->installRoutes(m); }

}  // namespace q
