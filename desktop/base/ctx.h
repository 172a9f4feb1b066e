#pragma once
// Cancellation with an optional deadline and a parent, plus the small signalling
// primitives the loops use (Wake, Queue, AtomicText).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace q {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;
using namespace std::chrono_literals;

class Ctx {
 public:
  // A context that is never cancelled unless cancel() is called on it.
  Ctx();
  static Ctx background() { return Ctx(); }
  // A child: cancelled with its parent, or on its own.
  static Ctx withCancel(const Ctx& parent);
  static Ctx withTimeout(const Ctx& parent, Duration d);

  void cancel() const;  // idempotent; runs the onCancel callbacks once
  bool done() const;
  // "context canceled" or "context deadline exceeded"; empty while live.
  std::string err() const;
  // Waits up to d; true when the context ended meanwhile.
  bool waitFor(Duration d) const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline, or `fallback` when none.
  Duration remaining(Duration fallback) const;

  // Runs fn when the context ends (at once when it already has). The returned
  // id removes it again; remove before the objects fn uses go away.
  using CallbackId = uint64_t;
  CallbackId onCancel(std::function<void()> fn) const;
  void removeOnCancel(CallbackId id) const;

  struct State;

 private:
  explicit Ctx(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Holds an onCancel registration for a scope.
class CancelHook {
 public:
  CancelHook(const Ctx& c, std::function<void()> fn) : c_(c), id_(c.onCancel(std::move(fn))) {}
  ~CancelHook() { c_.removeOnCancel(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Ctx c_;
  Ctx::CallbackId id_;
};

// Sleep that ends early when the context ends; false when it ended.
bool sleepCtx(const Ctx& ctx, Duration d);

// A capacity-1 signal: notify() never blocks, a second notify before a take is dropped.
class Wake {
 public:
  void notify();
  bool tryTake();
  // Waits for a signal up to d (or until ctx ends); true when a signal was taken.
  bool wait(const Ctx& ctx, Duration d);
  bool wait(Duration d) { return wait(Ctx::background(), d); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Bounded queue with timed push and pop, and close.
template <class T>
class Queue {
 public:
  explicit Queue(size_t cap) : cap_(cap) {}
  // False when closed, or when full for longer than `wait`.
  bool push(T v, Duration wait = Duration::zero()) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  bool tryPush(T v) { return push(std::move(v), Duration::zero()); }
  // Empty optional when closed and drained, on time-out, or when ctx ends.
  std::optional<T> pop(const Ctx& ctx, Duration wait) {
    std::unique_lock lk(mu_);
    auto until = Clock::now() + wait;
    while (q_.empty() && !closed_) {
      if (ctx.done()) return std::nullopt;
      auto step = std::min<Clock::time_point>(until, Clock::now() + 50ms);
      cv_.wait_until(lk, step);
      if (Clock::now() >= until && q_.empty()) return std::nullopt;
    }
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  std::optional<T> tryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

// A status word or sentence shared between threads.
class AtomicText {
 public:
  AtomicText() = default;
  explicit AtomicText(std::string s) : v_(std::move(s)) {}
  std::string get() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void set(std::string s) {
    std::lock_guard lk(mu_);
    v_ = std::move(s);
  }
  // Sets and returns the previous value.
  std::string exchange(std::string s) {
    std::lock_guard lk(mu_);
    std::swap(v_, s);
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

}  // namespace q
