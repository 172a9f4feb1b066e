#include "avguard.h"

#include "ui.h"

namespace q {

AVGuard::AVGuard(App& app) : app_(app) {}
void AVGuard::loop(const Ctx&) {}
json AVGuard::State() const { return {{"status", "ok"}}; }
std::string AVGuard::vidLoomHeld() const { return ""; }
void AVGuard::apiRepair(ServerRequest&, ResponseWriter& w) { writeJSON(w, 200, {{"ok", true}}); }

}  // namespace q
