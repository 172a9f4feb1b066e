#include "nethealth.h"

#include "hosts.h"

namespace q {

ClientOptions serviceClientOptions() {
  ClientOptions o;
  o.connectTimeout = Duration(30000);
  o.maxIdleSeconds = 60;
  o.http2 = true;
  // A connection idle for 60 s is never reused, and curl checks a pooled connection's
  // liveness before reuse; that stands in for HTTP/2 ping health checks, which libcurl's
  // multi interface cannot send on idle pooled connections.
  o.resolver = hostFallback().resolver();
  return o;
}

HttpClient& serviceHTTP() {
  static auto* c = new HttpClient(serviceClientOptions());
  return *c;
}

}  // namespace q
