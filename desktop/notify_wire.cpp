/*
 * Shows the app's notifications, keeping the icon in the store's folder.
 */
#include "app.h"
#include "notify.h"

namespace q {

void App::desktopNotify(const std::string& title, const std::string& body) {
  // Without q:: the name would find this member itself.
  q::desktopNotify(store->dir(), title, body);
}

}  // namespace q
