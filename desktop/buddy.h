#pragma once
// The desktop companion.
#include <deque>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/json.h"

namespace q {

class App;

class Buddy {
 public:
  explicit Buddy(App& app);
  Buddy(const Buddy&) = delete;
  Buddy& operator=(const Buddy&) = delete;
  void run(const Ctx& ctx);
  void emit(const std::string& kind, const std::string& text);
  void JobDone();
  std::string Status() const { return status_.get(); }
  json events() const;

 private:
  App& app_;
  AtomicText status_{"starting"};
  std::string runId_;
  mutable std::mutex mu_;
  int64_t seq_ = 0;
  int64_t jobs_ = 0;
  std::deque<json> events_;
};

}  // namespace q
