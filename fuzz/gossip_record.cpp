// A gossip message from another member: its envelopes, their certificates and records.
#include "base/ed25519.h"
#include "base/util.h"
#include "gossip.h"

// Takes each record of a message through envelope parsing, the certificate's signature check,
// status decoding and encoding back; a malformed record is skipped and the rest still run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = q::parseJSON(text);
  if (!j.ok() || !j->is_object()) return 0;
  const q::json* recs = q::jfind(*j, "records");
  if (!recs || !recs->is_array()) return 0;
  static const std::string authority(32, 'A');
  for (const q::json& r : *recs) {
    auto env = q::envelopeFrom(r);
    if (!env.ok()) continue;
    auto sig = q::base64Decode(env->cert.sig);
    // The verdict is dropped, so the body is decoded below even when the signature does not match.
    if (sig.ok()) (void)q::ed25519Verify(authority, q::certMessage(env->cert), *sig);
    auto st = q::decodeStatus(env->body);
    if (st.ok()) (void)q::encodeStatus(*st);
    (void)q::envelopeJSON(*env).dump(-1, ' ', false, q::json::error_handler_t::replace);
  }
  return 0;
}
