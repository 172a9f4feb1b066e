#include "devicelogin.h"

#include "app.h"
#include "ui.h"

namespace q {

void apiDeviceStart(App&, ServerRequest&, ResponseWriter& w) {
  writeJSON(w, 501, {{"error", "device sign-in is not available yet"}});
}
void apiDeviceState(App& app, ServerRequest&, ResponseWriter& w) {
  std::lock_guard lk(app.devLogin.mu);
  writeJSON(w, 200, {{"status", app.devLogin.status}});
}
void apiDeviceCancel(App&, ServerRequest&, ResponseWriter& w) { writeJSON(w, 200, {{"ok", true}}); }

}  // namespace q
