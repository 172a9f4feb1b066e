#pragma once
// Tasks are threads, and every start of one can be refused: the node keeps its own threads
// under a budget it sets itself, well below the system's limit on tasks, so that a library
// which aborts when it finds no thread (GLib does) never meets that limit; our own starts are
// refused first, and each caller says what happens to the refused work.
//
// A Loop is a component's background loop: start() runs fn with a fresh context on its own
// thread; stop() cancels that context and joins the thread.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"

namespace q {

// Threads the node's tasks may hold at once.
class ThreadBudget {
 public:
  explicit ThreadBudget(int64_t limit) : limit_(limit) {}
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;
  bool take() {
    if (used_.fetch_add(1, std::memory_order_relaxed) < limit_) return true;
    used_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void give() { used_.fetch_sub(1, std::memory_order_relaxed); }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  int64_t limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
};

// The node's own budget, sized at first use from the system's limits (taskBudgetFor).
ThreadBudget& threadBudget();
// A fixed cap, bounded by a third of the smallest limit known (the user's process limit,
// the task limit of the control groups the process runs in; 0 = none known).
int64_t taskBudgetFor(int64_t nprocLimit, int64_t pidsLimit);

// Starts fn on a thread of its own, which must hold shared ownership of what it uses. An
// error, with nothing started, when the budget is spent or the system gives no thread.
[[nodiscard]] Status go(std::function<void()> fn, ThreadBudget& budget = threadBudget());

// The joinable form of go: out (not joinable before) holds the thread, which counts in the
// budget until fn returns. An error, with out left empty, when no thread can be had.
[[nodiscard]] Status startThread(std::thread& out, std::function<void()> fn, ThreadBudget& budget = threadBudget());

class Loop {
 public:
  Loop() = default;
  ~Loop() { stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Stops a running loop first; an error, with no loop running, when no thread can be had.
  [[nodiscard]] Status start(std::function<void(const Ctx&)> fn, ThreadBudget& budget = threadBudget()) {
    stop();
    std::lock_guard lk(mu_);
    ctx_ = Ctx::withCancel(Ctx::background());
    Ctx c = ctx_;
    auto st = startThread(th_, [c, fn = std::move(fn)] { fn(c); }, budget);
    if (!st.ok()) {
      ctx_.cancel();
      return Error("no thread for a loop: " + st.error().msg);
    }
    return okStatus();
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

// Lines about work dropped for want of a thread: one per interval, with how many went unlogged
// meanwhile, so a flood that finds no thread does not become a flood of log lines.
class DropLog {
 public:
  // unlogged names what the count of lines not logged stands for.
  explicit DropLog(Duration every = Duration(10000), const char* unlogged = "dropped")
      : every_(every), unloggedAre_(unlogged) {}
  void note(const std::string& line) {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    if (logged_ && now - last_ < every_) {
      unlogged_++;
      return;
    }
    if (unlogged_)
      logLine(fmt::format("{} ({} more {} before it)", line, unlogged_, unloggedAre_));
    else
      logLine(line);
    logged_ = true;
    last_ = now;
    unlogged_ = 0;
  }

 private:
  Duration every_;
  const char* unloggedAre_;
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
  using Runner = std::function<Status(std::function<void()>)>;
  // run starts each task; by default on a thread of its own (tests may run them inline).
  explicit TaskGroup(Runner run = {})
      : run_(run ? std::move(run) : Runner([](std::function<void()> fn) { return go(std::move(fn)); })) {}
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // An error, with nothing started, when no thread can be had: the caller drops that piece
  // of work (with a line, and an answer where someone waits) or tries again later.
  [[nodiscard]] Status spawn(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      n_++;
    }
    Status st;
    try {
      st = run_([this, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;
        done();
      });
    } catch (const std::exception& e) {
      st = Error(std::string("no thread for a task: ") + e.what());
    }
    if (!st.ok()) done();  // the task never started
    return st;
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

// Work a component itself must have running (its own loop, not an answer to anyone): arm()
// tries `start` now and, while it is refused, again every second from one retry thread of
// the process, until it is started, armed afresh or disarmed. `start` only starts a task.
class Retry {
 public:
  // Each refusal is said, one line per sayEvery at most.
  explicit Retry(Duration sayEvery = Duration(10000)) : drops_(sayEvery, "refused") {}
  ~Retry() {
    if (!owned_) disarm();
  }
  Retry(const Retry&) = delete;
  Retry& operator=(const Retry&) = delete;

  // Replaces any start still waiting; false when it was refused now and waits for a retry.
  bool arm(std::string what, std::function<Status()> start);
  // Once it returns no start of this Retry runs or will run.
  void disarm();
  bool waiting() const;
  // One pass of the retry thread (tests call it to avoid the wait).
  static void retryNow();

 private:
  friend struct RetryThread;
  friend void keepTrying(std::string what, std::function<Status()> start);
  void refused(const Status& st);  // under the retry thread's lock
  bool owned_ = false;  // made by keepTrying: deleted once started
  DropLog drops_;
  std::string what_;
  std::function<Status()> start_;  // guarded by the retry thread's lock
  int tries_ = 0;
};

// The node's own work that no owner waits for (the process's loops): a Retry that lives until
// `start` has started its task.
void keepTrying(std::string what, std::function<Status()> start);

}  // namespace q
