// An engine bundle's bundle.json.
#include "bundle/bundle.h"

// Parses the raw input as a manifest and discards the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)q::bundle::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
