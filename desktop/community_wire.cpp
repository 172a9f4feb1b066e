// The community view's wiring.
#include "app.h"
#include "community.h"
#include "uninstall.h"
#include "wiring.h"

namespace q {

// The hooks keep a pointer to app, which must outlive them. Folder, address and headless flag are
// copied now; the session is read at each call.
CommunityHooks Wiring::community(App& app) {
  App* a = &app;
  CommunityHooks h;
  h.session = [a] { return a->store->Get().session; };
  h.dataDir = app.store->dir();
  h.addr = app.addr;
  h.headless = app.opts.headless;
  h.closeWindows = [](const std::string& profile) { closeAppWindows(profile); };
  h.openWindowAt = [a](const std::string& fragment) { a->openWindowAt(fragment); };
  return h;
}

}  // namespace q
