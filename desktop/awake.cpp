#include "awake.h"

namespace q {

void Awake::Set(bool on) {
  std::lock_guard lk(mu_);
  on_ = on;
}

std::function<void()> Awake::Hold(const std::string&) {
  std::lock_guard lk(mu_);
  holds_++;
  return [this, done = false]() mutable {
    if (done) return;
    done = true;
    std::lock_guard lk(mu_);
    holds_--;
  };
}

json Awake::State() const {
  std::lock_guard lk(mu_);
  return {{"on", on_}, {"holds", holds_}};
}

}  // namespace q
