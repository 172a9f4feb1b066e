// Link descriptions and candidates from members, as the shape check reads them before the
// WebRTC library may: the input is one description, and each of its lines is also read as a
// candidate.
#include <string_view>

#include "sdpcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)q::checkLinkSDP(in);
  for (size_t at = 0; at <= in.size();) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    (void)q::checkCandidate(in.substr(at, nl - at));
    at = nl + 1;
  }
  return 0;
}
