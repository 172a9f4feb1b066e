#include "retire.h"

namespace q {

void retireLoop(App&, const Ctx&) {}
void cacheLoop(App&, const Ctx&) {}

}  // namespace q
