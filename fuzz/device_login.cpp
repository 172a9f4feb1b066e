// The service's answers during a device-link sign-in, as callAPI hands them on.
#include "devicelogin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = q::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j.ok()) return 0;
  (void)q::readDeviceStart(*j);
  (void)q::readDeviceToken(*j);
  (void)q::jstr(*j, "error");
  return 0;
}
