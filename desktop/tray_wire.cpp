/*
 * Connects the tray to the app and keeps the main thread alive while it runs. Menu actions pass
 * through hooks that call back into the app, which must outlive them. Both the quit hook and the
 * stop signals end in the same quit routine.
 */
#include <unistd.h>

#include <cctype>

#include "app.h"
#include "awake.h"
#include "buddy.h"
#include "node.h"
#include "notify.h"
#include "tray.h"
#include "uninstall.h"
#include "wiring.h"

namespace q {

TrayHooks Wiring::tray(App& app) {
  TrayHooks h;
  h.store = app.store.get();
  h.hubStatus = [&app] { return app.node->Status(); };
  // Without a buddy both companion hooks stay empty.
  if (Buddy* b = app.buddy.get()) {
    h.companionShowing = [b] { return b->Showing(); };
    h.toggleCompanion = [b] {
      b->SetOn(!b->Showing());
      b->kickWindow();
    };
  }
  h.openWindow = [&app] { app.openWindow(); };
  h.reloadAll = [&app] { app.reloadAll(); };
  h.uninstall = [&app] { app.uninstaller->ask(); };
  h.quit = [&app](const std::string& why) { app.quit(why); };
  h.tell = [&app](const std::string& text) {
    std::string t = text;
    if (!t.empty()) t[0] = char(std::toupper(static_cast<unsigned char>(t[0])));
    desktopNotify(app.store->dir(), "Quorlin", t);
  };
  return h;
}

void App::watchStopSignals() { q::watchStopSignals([this](const std::string& why) { quit(why); }); }

void App::runTray() {
  // Without a tray the stop signals are the way out, and they end the node in the same order.
  watchStopSignals();
  tray = std::make_unique<Tray>(Wiring::tray(*this));
  tray->start();
  for (;;) ::pause();
}

void App::quit(const std::string& why) {
  quitProcess(why, [this] {
    if (awake) awake->Set(false);
    stopChildren();
    // A stop signal can come before runTray has made the tray, so it may still be null.
    if (tray) tray->close();
  });
}

}  // namespace q
