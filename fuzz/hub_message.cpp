// The hub's messages: the first byte says text (even) or binary (odd), the rest is the frame.
#include "node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string frame(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)q::hubFrameId(frame);
  } else {
    q::HubMsg m;
    (void)q::parseHubMsg(frame, m);
  }
  return 0;
}
