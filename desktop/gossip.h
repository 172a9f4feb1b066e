#pragma once
// Signed member status records spread over ring neighbours.
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/json.h"

namespace q {

class App;

class Gossip {
 public:
  explicit Gossip(App& app);
  Gossip(const Gossip&) = delete;
  Gossip& operator=(const Gossip&) = delete;
  void onMessage(const std::string& from, const std::string& msg);
  void loop(const Ctx& ctx);
  json State() const;
  // Refreshes this node's own record (each heartbeat).
  void refreshSelf();

 private:
  App& app_;
  mutable std::mutex mu_;
};

}  // namespace q
