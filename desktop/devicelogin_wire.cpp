/*
 * Ties the sign-in hooks to the App, which they hold by reference and must not outlive.
 */
#include "app.h"
#include "devicelogin.h"
#include "window.h"
#include "wiring.h"

namespace q {

DeviceLoginHooks Wiring::deviceLogin(App& app) {
  DeviceLoginHooks h;
  h.openLink = openExternal;
  h.useSession = [&app](const std::string& token, const std::string& email) {
    return app.useSession(token, email);
  };
  h.afterSignIn = [&app] { app.reloadAll(); };
  return h;
}

}  // namespace q
