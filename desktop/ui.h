#pragma once
// The local HTTP API and embedded UI on 127.0.0.1: the request guard, the route table and
// the small handlers that live beside it.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/router.h"

namespace q {

class App;

// The UI's state document.
std::string apiStateBody(App& app);

// The content-security policy of every page, framing only the community origin.
std::string contentSecurityPolicy(const std::string& communityOrigin);

// The accept-time check of the local UI port: a connection from a process of another local
// user is refused; the node's own user and root pass. Empty (every connection goes on to the
// request guard) when the kernel offers no socket diagnostics, which is logged once.
std::function<bool(int fd)> memberOnly();

// The launch tokens of a second start's POST /api/show body; every other member is dropped.
std::map<std::string, std::string> showTokens(std::string_view body);

}  // namespace q
