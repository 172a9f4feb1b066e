#pragma once
// Egress isolation: containers that need the network sit on an internal network with no
// route out; one proxy container on both that network and the runtime's bridge is their
// only way out, and the node reaches their ports through it with a per-start token.
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace q {

struct ClientRequest;

// The runtime objects the node owns (the network, the proxy, job and model-server containers,
// cache volumes) are named "<prefix>-...". QUORLIN_RUNTIME_PREFIX gives another prefix, so that
// a second node or a test pass on one runtime never touches the member's own objects; the
// product's prefix stays the default, as stored state and the uninstaller of older copies
// know its names.
inline constexpr const char* kRuntimePrefix = "quorlin";
// The prefix a value names: itself when it is lower-case letters and digits in words joined
// by "-" (at most 32 characters), else kRuntimePrefix.
std::string runtimePrefixOf(std::string_view value);
// The prefix in force, from QUORLIN_RUNTIME_PREFIX (read once).
const std::string& runtimePrefix();
// prefix + "-" + what: "quorlin-net", "quorlin-cache-m".
std::string runtimeName(std::string_view what);
std::string isolationNet();  // "quorlin-net"
std::string egressName();    // "quorlin-egress", the proxy container
// The internal network's range and the proxy's fixed address on it: the network has no DNS,
// so containers find the proxy through a hosts entry. Each prefix has a range of its own (the
// product's is 10.231.77.0/24), since networks of one runtime may not share one.
std::string isolationSubnet(std::string_view prefix);
std::string isolationSubnet();
std::string egressIP();

// The name containers know the proxy by, whatever its container is called: task images and
// group members are given it in their proxy and gateway addresses.
inline constexpr const char* kEgressHost = "quorlin-egress";
inline constexpr const char* kEgressHeader = "X-Quorlin-Egress";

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
