#pragma once
// The one HTTP transport every service call shares (callAPI and the node-token clients):
// HTTP/2 where the server offers it, idle connections retired after 60 s, TCP keep-alive
// probes that close a connection whose peer went silent, and the DNS fallback for our own
// hosts when the system resolver fails.
#include "base/http_client.h"

namespace q {

// A connection silent for 30 s is probed, and closed when no probe is answered within 10 s:
// three probes 3 s apart, so that one lost packet does not end a sound connection.
inline constexpr std::chrono::seconds kHealthIdle{30};
inline constexpr std::chrono::seconds kHealthProbeEvery{3};
inline constexpr int kHealthProbes = 3;

// The options of the shared transport, for a client that needs its own copy of it (a
// different time-out, say); its resolver is the process's fallback.
ClientOptions serviceClientOptions();
HttpClient& serviceHTTP();

// From now on the transport says, once, why its HTTP/2 health pings are off, when it first
// sets libcurl up (at once if it already has). The node calls this at its start; the command
// line's sub-commands do not, since their standard error is the member's.
void announceTransportHealth();

}  // namespace q
