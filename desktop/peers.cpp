#include "peers.h"

#include "app.h"

namespace q {

void partnersLoop(App&, const Ctx&) {}
bool App::isPartner(const std::string&) { return false; }

}  // namespace q
