#pragma once
// Game pause: sharing pauses while a game or heavy workload runs.
#include "base/ctx.h"

namespace q {

class App;

void gameLoop(App& app, const Ctx& ctx);

}  // namespace q
