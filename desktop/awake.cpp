/*
 * Merges the on/off wish and the count of holds into one sleep block. Set, Hold and each release
 * change their input under the mutex, then apply() starts or ends the block if the combined answer
 * changed.
 */
#include "awake.h"

#include <memory>

#include "base/log.h"

namespace q {

Awake::~Awake() {
  std::lock_guard lk(mu_);
  if (stop_) stop_();
}

void Awake::Set(bool want) {
  std::lock_guard lk(mu_);
  want_ = want;
  apply();
}

std::function<void()> Awake::Hold() {
  std::lock_guard lk(mu_);
  holds_++;
  apply();
  // Copies of the release share one flag, so that however it is passed around the hold is
  // lowered once.
  auto done = std::make_shared<std::once_flag>();
  // The release captures this object, so it must not be called after the object is destroyed.
  return [this, done] {
    std::call_once(*done, [this] {
      std::lock_guard lk(mu_);
      holds_--;
      apply();
    });
  };
}

bool Awake::Training() const {
  std::lock_guard lk(mu_);
  return holds_ > 0;
}

json Awake::State() const {
  std::lock_guard lk(mu_);
  json j = {{"on", on_}, {"error", err_}};
  if (on_) j["by"] = by_.empty() ? "nothing: no login manager runs here" : by_;
  return j;
}

void Awake::apply() {
  bool wanted = want_ || holds_ > 0;
  // With want_ true, holds_ going 0 to 1 changes nothing here.
  if (wanted == on_) return;
  if (stop_) {
    stop_();
    stop_ = nullptr;
  }
  on_ = wanted;
  err_.clear();
  by_.clear();
  if (!wanted) {
    logf("keep awake: off");
    return;
  }
  Result<SleepBlock> r = prevent_();
  if (!r.ok()) {
    // Staying off lets the next Set(true) or Hold() try again.
    on_ = false;
    err_ = r.error().msg;
    logf("keep awake: {}", err_);
    return;
  }
  stop_ = std::move(r->stop);
  by_ = r->by;
  logf("keep awake: on (the computer won't sleep while sharing or training)");
}

}  // namespace q
