#pragma once
// The member relay: HTTP between members' local engines, over direct links or the hub.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/http_server.h"

namespace q {

class Node;
class Mesh;

class Relay {
 public:
  Relay(Node& node, std::function<std::string()> target);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Serves /relay/<node>/<path> on the local UI port.
  void ServeHTTP(ServerRequest& req, ResponseWriter& w);
  // A relay message from the hub session.
  void onHubFrame(const std::string& frame);

  std::unique_ptr<Mesh> mesh;
  std::function<std::pair<std::string, std::string>()> teServer;
  std::function<bool(const std::string& nodeId)> allow;  // empty: every member is admitted
  std::function<void(const std::string& from, const std::string& msg)> gossip;
  std::atomic<int64_t> relaySent{0}, relayReceived{0};

 private:
  Node& node_;
  std::function<std::string()> target_;
};

}  // namespace q
