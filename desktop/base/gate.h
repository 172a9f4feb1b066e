#pragma once
// The events of one object under way: close() marks the object closed, so that no further
// event begins, and waits until those already under way have returned, so that nothing they
// use goes while they run.
#include <condition_variable>
#include <mutex>

namespace q {

class EventGate {
 public:
  // False once closed: the event is not delivered.
  bool enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    running_++;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  // True for the first caller. With wait, returns once no event runs: never from inside one.
  bool close(bool wait = true) {
    std::unique_lock lk(mu_);
    bool first = !closed_;
    closed_ = true;
    if (wait) idle_.wait(lk, [&] { return running_ == 0; });
    return first;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  bool closed_ = false;
};

// One event inside the gate, for as long as it lives; nothing when the gate is closed.
struct Inside {
  EventGate& e;
  bool in;
  explicit Inside(EventGate& ev) : e(ev), in(ev.enter()) {}
  ~Inside() {
    if (in) e.leave();
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

}  // namespace q
