#pragma once
// The local HTTP API and embedded UI on 127.0.0.1: the request guard, the state document
// and the web files; the other routes come from the components that answer them.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/router.h"
#include "headless.h"

namespace q {

class History;
class Store;
struct Settings;

// What the state document reads of the node, one part each.
struct StateHooks {
  Store* store = nullptr;  // the settings and the data folder
  StatusHooks node;        // hub status, served traffic and storage, as the status line reads them
  std::function<std::string()> gamePaused;
  std::function<bool()> userIdle;
  std::function<json()> jobs;
  std::function<json()> engines;
  std::function<bool()> gpuSupported;
  std::function<json(const Settings&)> split;
  std::function<json()> setup;
  std::function<json(const Settings&)> notices;
  std::function<json()> av;  // null while the guard is not built
  std::function<json()> buddy;
  std::function<json(const Settings&)> update;
  std::function<json()> awake;  // null without keep-awake
  std::function<json()> peers;
  std::function<json()> textPart;
  std::function<json()> gossip;
  std::function<json()> install;
  std::function<const History*()> history;  // null before the first sample
};

struct UiHooks {
  std::string addr;  // host:port the UI answers on
  StateHooks state;
  // Local engines' requests under /relay/.
  Handler relay;
  // Every API route but the state document.
  std::function<void(Router&)> routes;
};

// The UI's state document.
std::string apiStateBody(const StateHooks& h);

// The request guard around the routes, the state document and the web files.
Handler uiHandler(UiHooks h);

// The content-security policy of every page, framing only the community origin.
std::string contentSecurityPolicy(const std::string& communityOrigin);

// The accept-time check of the local UI port: a connection from a process of another local
// user is refused; the node's own user and root pass. Empty (every connection goes on to the
// request guard) when the kernel offers no socket diagnostics, which is logged once.
std::function<bool(int fd)> memberOnly();

// The launch tokens of a second start's POST /api/show body; every other member is dropped.
std::map<std::string, std::string> showTokens(std::string_view body);

}  // namespace q
