#pragma once
// Retirement of old engines, models and logs, and the model-cache loop.
#include "base/ctx.h"

namespace q {

class App;

void retireLoop(App& app, const Ctx& ctx);
void cacheLoop(App& app, const Ctx& ctx);

}  // namespace q
