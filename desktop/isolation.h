#pragma once
// Egress isolation: containers that need the network sit on an internal network with no
// route out; one proxy container on both that network and the runtime's bridge is their
// only way out, and the node reaches their ports through it with a per-start token.
#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace q {

struct ClientRequest;

inline constexpr const char* kIsolationNet = "quorlin-net";
inline constexpr const char* kEgressName = "quorlin-egress";
inline constexpr const char* kEgressHeader = "X-Quorlin-Egress";
// The internal network's range and the proxy's fixed address on it: the network has no DNS,
// so containers find the proxy through a hosts entry.
inline constexpr const char* kIsolationSubnet = "10.231.77.0/24";
inline constexpr const char* kEgressIP = "10.231.77.2";

// "quorlin-egress:<its address>", the --add-host entry of every container on the network.
std::string egressHostEntry();
// The proxy image: the build's pinned reference, or QUORLIN_EGRESS_IMAGE when that names an
// image pinned to a SHA-256 digest.
std::string egressImage();

// "ok", "failed" or "" (never tried).
std::string IsolationState();
// The proxy's published address and the token of its current start.
std::pair<std::string, std::string> egressAuth();
// Adds the token to a request for the proxy's address; other requests are left alone.
void setEgressAuth(ClientRequest& req);
std::string endpoint(const std::string& container, int port);

}  // namespace q
