#include "updater.h"

#include <future>
#include <thread>

#include "app.h"
#include "awake.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/task.h"
#include "base/util.h"
#include "buddy.h"
#include "containers.h"
#include "groups.h"
#include "handover.h"
#include "legacy.h"
#include "node.h"
#include "plan.h"
#include "relay.h"
#include "serve.h"
#include "split.h"
#include "storage.h"
#include "wiring.h"
#include "worker.h"

namespace q {

UpdaterHooks Wiring::updater(App& app) {
  UpdaterHooks h;
  h.store = app.store.get();
  h.checkNow = &app.updateNow;
  h.spawn = [&app](std::function<void()> fn) { return app.updateTasks.spawn(std::move(fn)); };
  h.held = [&app] { return app.awake && app.awake->Training(); };
  h.runningJobs = [&app]() -> int64_t {
    return app.worker ? app.worker->gpuBusy.load() + app.worker->cpuBusy.load() : 0;
  };
  h.relayingVideo = [&app] { return app.relay && app.relay->servingVideoWithin(90s); };
  h.chainBusy = [&app] { return app.split && app.split->Busy(); };
  h.leaving = [&app](const std::string& v) {
    if (app.split) {
      app.split->leaving.set("to " + v);
      if (app.planner) app.planner->Kick();
    }
  };
  h.stay = [&app] {
    if (app.split) app.split->leaving.set("");
  };
  h.drain = [&app] {
    if (app.worker) app.worker->Drain();
  };
  h.undrain = [&app] {
    if (app.worker) {
      app.worker->Undrain();
      app.worker->Wake();
      app.worker->Wake();
    }
  };
  h.farewell = [&app] {
    if (app.buddy) {
      app.buddy->emit("update", "");
      app.buddy->stop();
    }
  };
  h.stopChildren = [&app] { app.stopChildren(); };
  h.stopNode = [&app] {
    if (app.node) app.node->Stop();
  };
  h.fixAutostart = [&app] { fixStaleAutostart(*app.store); };
  return h;
}

namespace {

// The quit's bounds: the storage daemon's own 10 s is the longest wait, and what still runs
// after it is killed, so a hung runtime or a child that ignores the stop cannot hold the exit.
constexpr Duration kStopBound{11000};
constexpr Duration kSweepBound{2000};
constexpr Duration kChildGrace{1000};

// A stop that runs on a task of its own, so that one that hangs holds nothing else.
std::shared_future<void> stopAside(std::function<void()> fn) {
  auto p = std::make_shared<std::promise<void>>();
  std::shared_future<void> f = p->get_future().share();
  // Without a thread the stop runs here: slower, never skipped.
  if (!go([p, fn] {
         fn();
         p->set_value();
       }).ok()) {
    fn();
    p->set_value();
  }
  return f;
}

// Kills and removes every container labelled as this node's, whoever started it; bounded.
void removeNodeContainers(Containers& c, const std::string& node, Clock::time_point until) {
  if (node.empty() || !safeName(node)) return;
  auto left = [&] { return std::max(Duration(1), std::chrono::duration_cast<Duration>(until - Clock::now())); };
  CmdResult r = c.run(Ctx(), left(), {"ps", "-aq", "--filter", "label=quorlin.node=" + node});
  if (!r.ok()) {
    if (r.err->msg != "no container runtime") logf("quit: listing this node's containers: {}", r.err->msg);
    return;
  }
  std::vector<std::string> ids;
  for (auto& l : split(trim(r.out), '\n'))
    if (safeName(trim(l))) ids.push_back(trim(l));
  if (ids.empty()) return;
  logf("quit: removing {} container(s) still running", ids.size());
  // A kill first: a removal alone waits out the container's own stop time.
  std::vector<std::string> kill = {"kill"}, rm = {"rm", "-f"};
  kill.insert(kill.end(), ids.begin(), ids.end());
  rm.insert(rm.end(), ids.begin(), ids.end());
  (void)c.run(Ctx(), left(), kill);
  CmdResult gone = Clock::now() < until ? c.run(Ctx(), left(), rm) : CmdResult{"", Error("no time left")};
  if (!gone.ok())
    logf("quit: removing [{}]: {}; the next start removes them", join(ids, " "), gone.err->msg);
}

}  // namespace

// Every way out ends here: nothing this node started may outlive it.
void App::stopChildren() {
  auto t0 = Clock::now();
  std::vector<pid_t> kids = ownedDescendants(store->dir());
  std::vector<std::shared_future<void>> stops;
  if (worker) worker->StopAll();
  if (servers) stops.push_back(stopAside([this] { servers->StopAll(); }));
  if (groups) groups->Stop();
  if (split) split->Stop();
  if (storage) stops.push_back(stopAside([this] { storage->Stop(); }));
  if (buddy) buddy->stop();
  auto until = t0 + kStopBound;
  for (auto& f : stops)
    if (f.wait_until(until) != std::future_status::ready) logf("quit: a stop didn't finish in time; going on");
  // Running jobs end with their containers and post what they got.
  while (worker && worker->busy() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  if (worker && worker->busy()) logf("quit: running jobs didn't end in time; removing their containers");
  if (tasks) removeNodeContainers(*tasks, store->Get().nodeId, Clock::now() + kSweepBound);
  for (auto& k : stopLiveChildren(kChildGrace)) logf("quit: {} didn't stop when asked; killed", k);
  waitGone(kids, kChildGrace);
}

}  // namespace q
