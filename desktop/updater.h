#pragma once
// The self-updater, the health marker and the self-check.
#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace q {

class App;

Status selfCheck();
bool startupGuard(const std::string& dataDir);
void runWatchdog();
void updateLoop(App& app, const Ctx& ctx);
void cleanOldCopies(App& app);
void reportHealthy(App& app);

}  // namespace q
