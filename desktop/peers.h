#pragma once
// Partner lists and the network view.
#include <string>

#include "base/ctx.h"

namespace q {

class App;

void partnersLoop(App& app, const Ctx& ctx);

}  // namespace q
