#include "groups.h"

namespace q {

Groups::Groups(App& app) : app_(app) {}
void Groups::Reload() {}
void Groups::Stop() {}
std::string Groups::RelayTarget() const { return ""; }
std::string Groups::Status() const { return "off"; }

}  // namespace q
