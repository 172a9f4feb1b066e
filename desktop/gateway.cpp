#include "gateway.h"

namespace q {

Gateway::Gateway(App& app) : app_(app) {}
Result<std::string> Gateway::URL() { return Error("gateway: not started"); }

}  // namespace q
