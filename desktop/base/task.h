#pragma once
// Tasks are threads. A Loop is a component's background loop: start() runs fn with a
// fresh context on its own thread; stop() cancels that context and joins the thread.
#include <functional>
#include <mutex>
#include <thread>

#include "base/ctx.h"

namespace q {

class Loop {
 public:
  Loop() = default;
  ~Loop() { stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Stops a running loop first.
  void start(std::function<void(const Ctx&)> fn) {
    stop();
    std::lock_guard lk(mu_);
    ctx_ = Ctx::withCancel(Ctx::background());
    Ctx c = ctx_;
    th_ = std::thread([c, fn = std::move(fn)] { fn(c); });
  }
  void stop() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      ctx_.cancel();
      t = std::move(th_);
    }
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
  bool running() const {
    std::lock_guard lk(mu_);
    return th_.joinable() && !ctx_.done();
  }
  Ctx ctx() const {
    std::lock_guard lk(mu_);
    return ctx_;
  }

 private:
  mutable std::mutex mu_;
  Ctx ctx_;
  std::thread th_;
};

// A short task that runs on its own; it must hold shared ownership of what it uses.
inline void go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace q
