#include "nethealth.h"

#include "base/log.h"
#include "hosts.h"

namespace q {

ClientOptions serviceClientOptions() {
  ClientOptions o;
  o.connectTimeout = Duration(30000);
  o.maxIdleSeconds = 60;
  o.http2 = true;
  // A connection idle for 60 s is never reused, and curl checks a pooled connection's
  // liveness before reuse; HTTP/2 pings on idle pooled connections are not to be had from
  // libcurl, and the node says so once at its start (not the command line's sub-commands,
  // whose standard error is the member's).
  o.resolver = hostFallback().resolver();
  return o;
}

HttpClient& serviceHTTP() {
  static auto* c = new HttpClient(serviceClientOptions());
  return *c;
}

}  // namespace q
