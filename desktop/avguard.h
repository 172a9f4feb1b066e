#pragma once
// The security-software guard: detects and repairs engine files removed or blocked.
#include <map>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/http_server.h"
#include "base/json.h"

namespace q {

class App;

class AVGuard {
 public:
  explicit AVGuard(App& app);
  AVGuard(const AVGuard&) = delete;
  AVGuard& operator=(const AVGuard&) = delete;

  void loop(const Ctx& ctx);
  json State() const;
  // "" when the guard holds no claim on the video engine; "repairing" during a repair.
  std::string vidLoomHeld() const;
  void apiRepair(ServerRequest& req, ResponseWriter& w);

 private:
  App& app_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> hashed_, said_;
};

}  // namespace q
