#include "nethealth.h"

#include <mutex>
#include <optional>

#include "base/log.h"
#include "hosts.h"

namespace q {

namespace {

struct HealthNote {
  std::mutex mu;
  bool announce = false, said = false;
  std::optional<std::string> why;

  void sayLocked() {
    if (!announce || !why || said) return;
    said = true;
    logf("network: http2 health checks off: {}", *why);
  }
};

HealthNote& healthNote() {
  static auto* n = new HealthNote;
  return *n;
}

}  // namespace

ClientOptions serviceClientOptions() {
  ClientOptions o;
  o.connectTimeout = Duration(30000);
  o.maxIdleSeconds = 60;
  o.http2 = true;
  // HTTP/2 pings are not to be had from libcurl (the client says why); TCP keep-alive gives
  // their effect: a pooled connection whose peer stopped answering is closed, not reused.
  o.keepAliveIdle = kHealthIdle;
  o.keepAliveInterval = kHealthProbeEvery;
  o.keepAliveProbes = kHealthProbes;
  o.healthOff = [](const std::string& why) {
    auto& n = healthNote();
    std::lock_guard lk(n.mu);
    if (!n.why) n.why = why;
    n.sayLocked();
  };
  o.resolver = hostFallback().resolver();
  return o;
}

HttpClient& serviceHTTP() {
  static auto* c = new HttpClient(serviceClientOptions());
  return *c;
}

void announceTransportHealth() {
  auto& n = healthNote();
  std::lock_guard lk(n.mu);
  n.announce = true;
  n.sayLocked();
}

}  // namespace q
