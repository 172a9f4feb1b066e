// The service's heartbeat answer, with the plan it carries.
#include "plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)q::decodeBeatAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
