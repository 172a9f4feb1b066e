// A release mirror's version.json and its signature: the first line is the signature text,
// the rest the manifest. Nothing may pass the signature check under the built-in key, and a
// manifest read after it must give a version the comparison takes without harm.
#include <cstdlib>

#include "updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string sig = nl == std::string::npos ? text : text.substr(0, nl);
  std::string body = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  // A forgery under the product key would be a finding (and astronomically unlikely).
  if (q::verifySignature(body, sig, q::releaseKey())) std::abort();
  auto m = q::parseReleaseManifest("https://example.invalid/latest/", body);
  if (!m.ok()) return 0;
  (void)q::newer(m->version, "0.6.43");
  (void)q::pickRelease({*m, q::relCand{"b", "0.6.43", {}}});
  return 0;
}
