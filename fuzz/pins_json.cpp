// An engine version's pins.json and the bundle order picked from it.
#include "engines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = q::parsePins(std::string_view(reinterpret_cast<const char*>(data), size));
  if (p.ok()) (void)q::bundleOrder(*p, "linux", "amd64", {"cuda", "cpu"});
  return 0;
}
