/*
 * Starts threads under a budget and keeps asking for those that were refused. The budget comes
 * from the process and control-group limits, and each start takes a slot that its thread gives
 * back at the end. Work that must run goes through Retry: arm tries at once and, when refused,
 * leaves the start in a process-wide set that one thread passes over about every second. One mutex
 * guards that set and the stored starts, and it is held while a start runs, so a start must not
 * call back into arm, disarm or waiting.
 */
#include "base/task.h"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace q {

namespace {

constexpr int64_t kTaskCap = 1024;  // far more than the node runs when nobody floods it
constexpr int64_t kTaskFloor = 64;

// Gives 0, meaning no limit known, for a missing file, "max", trailing characters or a number that
// is not positive.
int64_t readLimit(const std::string& path) {
  std::ifstream f(path);
  std::string word;
  if (!(f >> word) || word == "max") return 0;
  char* end = nullptr;
  long long n = std::strtoll(word.c_str(), &end, 10);
  return end && *end == 0 && n > 0 ? int64_t(n) : 0;
}

// The smallest pids.max from the process's own control group up to the root: the session's
// or the service's task limit (systemd's TasksMax) among them.
int64_t pidsLimit() {
  std::ifstream f("/proc/self/cgroup");
  int64_t least = 0;
  auto take = [&](int64_t n) {
    if (n > 0 && (least == 0 || n < least)) least = n;
  };
  for (std::string line; std::getline(f, line);) {
    // A line reads "id:controllers:path". The unified hierarchy has an empty controller list, as
    // in "0::/a/b"; of the older ones, the hierarchy named exactly "pids" counts.
    auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string ctrl = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    std::string root;
    if (ctrl.empty()) root = "/sys/fs/cgroup";
    else if (ctrl == "pids") root = "/sys/fs/cgroup/pids";
    else continue;
    // A parent's limit binds its children too, so "/a/b" is read first, then "/a", then the root.
    for (;;) {
      take(readLimit(root + path + "/pids.max"));
      if (path.empty() || path == "/") break;
      auto s = path.rfind('/');
      path = s == std::string::npos ? "" : path.substr(0, s);
    }
  }
  return least;
}

}  // namespace

// A limit of 1500 gives 500, one of 6000 gives 2000 and is capped at 1024, one of 90 gives 30 and
// is raised to 64. A limit of 0 is passed over.
int64_t taskBudgetFor(int64_t nprocLimit, int64_t pidsLimit) {
  int64_t b = kTaskCap;
  for (int64_t l : {nprocLimit, pidsLimit})
    if (l > 0) b = std::min(b, l / 3);
  return std::max(b, kTaskFloor);
}

ThreadBudget& threadBudget() {
  static ThreadBudget b([] {
    rlimit rl{};
    int64_t nproc = getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? int64_t(rl.rlim_cur) : 0;
    return taskBudgetFor(nproc, pidsLimit());
  }());
  return b;
}

Status go(std::function<void()> fn, ThreadBudget& budget) {
  // The slot is taken before the thread exists and given back once: by the thread after fn, or by
  // the catch when no thread came. budget is held by reference and must outlive the thread.
  if (!budget.take()) return Error("no thread for a task: the node's thread budget is spent");
  try {
    std::thread([fn = std::move(fn), &budget]() mutable {
      // fn must not throw: an exception leaving a thread's function ends the process.
      fn();
      fn = nullptr;  // what it captured goes before its thread counts as free
      budget.give();
    }).detach();
  } catch (const std::exception& e) {
    budget.give();
    return Error(std::string("no thread for a task: ") + e.what());
  }
  return okStatus();
}

Status startThread(std::thread& out, std::function<void()> fn, ThreadBudget& budget) {
  // Assigning over a joinable std::thread would terminate the process.
  if (out.joinable()) return Error("no thread started: the previous one was not joined");
  if (!budget.take()) return Error("the node's thread budget is spent");
  try {
    out = std::thread([fn = std::move(fn), &budget]() mutable {
      fn();
      fn = nullptr;
      budget.give();
    });
  } catch (const std::exception& e) {
    budget.give();
    return Error(std::string("the system gives no thread: ") + e.what());
  }
  return okStatus();
}

// ---- retries -----------------------------------------------------------------------

struct RetryThread {
  std::mutex mu;  // every Retry's start_, and the set; held while a start runs
  std::condition_variable cv;
  // Plain pointers: a Retry has to leave the set before it is destroyed.
  std::set<Retry*> armed;
  bool running = false;

  static RetryThread& get() {
    static RetryThread* t = new RetryThread;  // never destroyed: its thread may outlive main
    return *t;
  }
  // Under mu. Starting the thread may fail too: the next arm tries again.
  void ensureLocked() {
    if (running) return;
    try {
      // Started without the budget, so a spent budget cannot keep the retries themselves from
      // running.
      std::thread([this] { loop(); }).detach();
      running = true;
    } catch (const std::exception&) {
    }
  }
  void loop() {
    std::unique_lock lk(mu);
    for (;;) {
      // The wait releases mu, which lets arm and disarm in between passes. An early wake-up merely
      // brings the next pass forward.
      cv.wait_for(lk, std::chrono::seconds(1));
      passLocked();
    }
  }
  void passLocked() {
    for (auto it = armed.begin(); it != armed.end();) {
      Retry* r = *it;
      r->tries_++;
      auto st = r->start_();
      if (st.ok()) {
        if (r->tries_ > 1) logf("{} started after {} tries", r->what_, r->tries_);
        r->start_ = nullptr;
        it = armed.erase(it);
        // Already out of the set, and owned_ makes the destructor skip disarm, which would lock
        // the mutex held here.
        if (r->owned_) delete r;
      } else {
        r->refused(st);
        ++it;
      }
    }
  }
};

bool Retry::arm(std::string what, std::function<Status()> start) {
  auto& t = RetryThread::get();
  // Held across the first try and the insert, so no pass sees a half-armed Retry.
  std::lock_guard lk(t.mu);
  t.armed.erase(this);
  start_ = nullptr;
  tries_ = 1;
  auto st = start();
  if (st.ok()) return true;
  what_ = std::move(what);
  refused(st);
  start_ = std::move(start);
  t.armed.insert(this);
  t.ensureLocked();
  return false;
}

void Retry::refused(const Status& st) {
  drops_.note(fmt::format("{} not started ({}); trying again every second", what_, st.error().msg));
}

void Retry::disarm() {
  auto& t = RetryThread::get();
  // Waits for a pass under way, so a start that is running has returned before this does.
  std::lock_guard lk(t.mu);
  t.armed.erase(this);
  start_ = nullptr;
}

void keepTrying(std::string what, std::function<Status()> start) {
  auto* r = new Retry;
  r->owned_ = true;  // from here on only the retry thread deletes it, once started
  // After a false, r must not be touched: the retry thread may already have deleted it.
  if (r->arm(std::move(what), std::move(start))) delete r;
}

bool Retry::waiting() const {
  auto& t = RetryThread::get();
  std::lock_guard lk(t.mu);
  return t.armed.count(const_cast<Retry*>(this)) > 0;
}

void Retry::retryNow() {
  auto& t = RetryThread::get();
  std::lock_guard lk(t.mu);
  t.passLocked();
}

}  // namespace q
