/*
 * Copies of a context share one State, and a parent holds weak references to its children, so
 * ending a context ends the tree below it. cancel() and the deadline thread both go through
 * finish(), which marks the state done, runs its callbacks, ends the children and wakes waiters
 * last. Each state's mutex guards its fields. Wake hooks onto a context so that its wait ends
 * early.
 */
#include "base/ctx.h"

#include <map>
#include <thread>
#include <vector>

#include "base/task.h"

namespace q {

struct Ctx::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool settled = false;  // the callbacks have run: waiters wake only then
  std::string reason;
  std::optional<Clock::time_point> deadline;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId nextId = 1;
  std::vector<std::weak_ptr<State>> children;
};

namespace {

// Only the first call gets past the done check, so the first reason stands. done shows before the
// callbacks run, settled after they and the children have finished.
void finish(const std::shared_ptr<Ctx::State>& s, const char* why) {
  std::map<Ctx::CallbackId, std::function<void()>> cbs;
  std::vector<std::weak_ptr<Ctx::State>> kids;
  {
    std::lock_guard lk(s->mu);
    if (s->done) return;
    s->done = true;
    s->reason = why;
    cbs.swap(s->callbacks);
    kids.swap(s->children);
  }
  // Run without the lock, since a callback may call back into this context: done() or
  // removeOnCancel() would take the same mutex.
  for (auto& [id, fn] : cbs) fn();
  for (auto& w : kids)
    if (auto k = w.lock()) finish(k, why);
  std::lock_guard lk(s->mu);
  s->settled = true;
  s->cv.notify_all();
}

// One thread serves every deadline in the process; it holds only weak references.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& get() {
    static auto* w = new DeadlineWatcher();  // never destroyed: its thread outlives static teardown
    return *w;
  }
  void add(Clock::time_point at, std::weak_ptr<Ctx::State> s) {
    std::lock_guard lk(mu_);
    q_.emplace(at, std::move(s));
    // Started at first use; refused, each deadline added tries again, and those queued
    // meanwhile wait for it. (No Retry here: its starts may make deadlines.)
    if (!running_) running_ = go([this] { loop(); }).ok();
    cv_.notify_all();
  }

 private:
  DeadlineWatcher() = default;
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        // The wait gives up the lock, so an earlier deadline may have been added meanwhile: start
        // over from the front.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto w = it->second;
      q_.erase(it);
      // Callbacks run by finish may create deadlines, and add() needs mu_.
      lk.unlock();
      if (auto s = w.lock()) finish(s, "context deadline exceeded");
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Ctx::State>> q_;
  bool running_ = false;  // the thread runs
};

}  // namespace

Ctx::Ctx() : s_(std::make_shared<State>()) {}

Ctx Ctx::withCancel(const Ctx& parent) {
  auto s = std::make_shared<State>();
  {
    // The same lock as in finish: the child either joins the list before it is swapped out, or
    // sees done here and starts out ended.
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
    if (!parent.s_->done) {
      parent.s_->children.push_back(s);
      // Forget dead children so a long-lived parent does not grow.
      if (parent.s_->children.size() > 64) {
        auto& v = parent.s_->children;
        std::erase_if(v, [](auto& w) { return w.expired(); });
      }
      return Ctx(s);
    }
    s->done = true;
    s->settled = true;
    s->reason = parent.s_->reason;
  }
  return Ctx(s);
}

Ctx Ctx::withTimeout(const Ctx& parent, Duration d) {
  Ctx c = withCancel(parent);
  auto at = Clock::now() + d;
  {
    std::lock_guard lk(c.s_->mu);
    // The earlier deadline wins: with 2 s left in the parent, a d of 5 s changes nothing and a d
    // of 1 s shortens it.
    if (!c.s_->deadline || at < *c.s_->deadline) c.s_->deadline = at;
    at = *c.s_->deadline;
  }
  DeadlineWatcher::get().add(at, c.s_);
  return c;
}

void Ctx::cancel() const { finish(s_, "context canceled"); }

bool Ctx::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::string Ctx::err() const {
  std::lock_guard lk(s_->mu);
  return s_->reason;
}

bool Ctx::waitFor(Duration d) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->settled; });
}

std::optional<Clock::time_point> Ctx::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Duration Ctx::remaining(Duration fallback) const {
  auto d = deadline();
  if (!d) return fallback;
  auto left = std::chrono::duration_cast<Duration>(*d - Clock::now());
  // A deadline passed 30 ms ago gives zero, not -30 ms.
  return left < Duration::zero() ? Duration::zero() : left;
}

Ctx::CallbackId Ctx::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      auto id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // 0 is no real id, as nextId starts at 1; removeOnCancel ignores it.
  return 0;
}

void Ctx::removeOnCancel(CallbackId id) const {
  if (id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

bool sleepCtx(const Ctx& ctx, Duration d) { return !ctx.waitFor(d); }

void Wake::notify() {
  std::lock_guard lk(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Wake::tryTake() {
  std::lock_guard lk(mu_);
  bool was = set_;
  set_ = false;
  return was;
}

bool Wake::wait(const Ctx& ctx, Duration d) {
  // Wake the condition variable when the context ends so the wait does not run long.
  CancelHook hook(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  // Locked only once the hook is in place: on an ended context the hook's constructor runs the
  // callback at once, and that takes mu_ itself.
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return set_ || ctx.done(); });
  bool was = set_;
  set_ = false;
  return was;
}

}  // namespace q
