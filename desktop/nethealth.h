#pragma once
// The one HTTP transport every service call shares (callAPI and the node-token clients):
// HTTP/2 where the server offers it, idle connections retired after 60 s, and the DNS
// fallback for our own hosts when the system resolver fails.
#include "base/http_client.h"

namespace q {

// The options of the shared transport, for a client that needs its own copy of it (a
// different time-out, say); its resolver is the process's fallback.
ClientOptions serviceClientOptions();
HttpClient& serviceHTTP();

}  // namespace q
