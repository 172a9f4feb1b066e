#pragma once
// Service and local notices shown in the UI.
#include <map>
#include <mutex>
#include <string>

#include "base/ctx.h"

namespace q {

class App;

class Notices {
 public:
  explicit Notices(App& app);
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;
  void loop(const Ctx& ctx);
  void Role(const std::string& role);

  q::Wake kick;

 private:
  App& app_;
  std::mutex mu_;
  std::map<std::string, int64_t> roles_;
};

}  // namespace q
