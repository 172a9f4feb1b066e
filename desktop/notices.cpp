#include "notices.h"

namespace q {

Notices::Notices(App& app) : app_(app) {}
void Notices::loop(const Ctx&) {}
void Notices::Role(const std::string&) {}

}  // namespace q
