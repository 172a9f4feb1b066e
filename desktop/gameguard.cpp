#include "gameguard.h"

namespace q {

void gameLoop(App&, const Ctx&) {}

}  // namespace q
