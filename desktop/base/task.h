#pragma once
// Tasks are threads. A Loop is a component's background loop: start() runs fn with a
// fresh context on its own thread; stop() cancels that context and joins the thread.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"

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

// Lines about work dropped for want of a thread: one per interval, with how many went unlogged
// meanwhile, so a flood that finds no thread does not become a flood of log lines.
class DropLog {
 public:
  explicit DropLog(Duration every = Duration(10000)) : every_(every) {}
  void note(const std::string& line) {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    if (logged_ && now - last_ < every_) {
      unlogged_++;
      return;
    }
    if (unlogged_) logLine(fmt::format("{} ({} more dropped before it)", line, unlogged_));
    else logLine(line);
    logged_ = true;
    last_ = now;
    unlogged_ = 0;
  }

 private:
  Duration every_;
  std::mutex mu_;
  bool logged_ = false;
  Clock::time_point last_{};
  int64_t unlogged_ = 0;
};

// The tasks a component starts and must not outlive: each is counted from spawn until it
// has returned and let go of what it captured; wait() returns once none is left, tasks
// started meanwhile included. Never wait from inside one of the tasks.
class TaskGroup {
 public:
  using Runner = std::function<void(std::function<void()>)>;
  // run starts each task; by default on a thread of its own (tests may run them inline).
  explicit TaskGroup(Runner run = {}) : run_(run ? std::move(run) : Runner(go)) {}
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Throws when no thread can be had; for work the component itself starts.
  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      n_++;
    }
    try {
      run_([this, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;
        done();
      });
    } catch (...) {
      done();  // the task never started (no thread to be had)
      throw;
    }
  }
  // For work that outside input starts: an error, with nothing started, when no thread can be
  // had, so the caller drops that piece of work and the process goes on.
  [[nodiscard]] Status trySpawn(std::function<void()> fn) {
    try {
      spawn(std::move(fn));
      return okStatus();
    } catch (const std::exception& e) {
      return Error(std::string("no thread for a task: ") + e.what());
    }
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }

 private:
  void done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }

  Runner run_;
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace q
