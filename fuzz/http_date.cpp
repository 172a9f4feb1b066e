// The service's Date header, as the network clock learns from it.
#include "netclock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  (void)q::parseHTTPDate(s);
  q::Headers h;
  h.set("Date", s);
  auto now = std::chrono::system_clock::now();
  q::noteServerDate(h, now, now);
  (void)q::netNow();
  q::setClockOffsetMs(0);
  return 0;
}
