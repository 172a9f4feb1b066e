#include "nethealth.h"

namespace q {

HttpClient& serviceHTTP() {
  static auto* c = [] {
    ClientOptions o;
    o.maxIdleSeconds = 60;
    o.http2 = true;
    return new HttpClient(o);
  }();
  return *c;
}

}  // namespace q
