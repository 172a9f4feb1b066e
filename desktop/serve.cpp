/*
 * Keeps at most one current model-server record per model in a map and runs jobs against its
 * container. Call gets a record from ensure, which creates it and spawns start when there is none,
 * then waits until `ready` ends and posts the job to the server's endpoint. Keep, reap and StopAll
 * take records out of the map under mu_ and remove the containers after releasing it, because
 * container commands can be slow. The start task publishes its outcome by ending `ready`; use
 * times, job counts and progress text are guarded by mu_.
 */
#include "serve.h"

#include "base/http_client.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "containers.h"
#include "groups.h"
#include "isolation.h"

namespace q {

namespace {

std::string outText(const CmdResult& r, size_t n) {
  return fmt::format("{} {}", r.err ? r.err->msg : "<nil>", cutTail(trim(r.out), n));
}

// A record whose key differs from the task's is out of date: ensure replaces it and Keep drops it,
// so a new version alone is enough to change servers.
std::string keyOf(const std::string& model, const TaskSpec& t) { return fmt::format("{}@{}", model, t.version); }

}  // namespace

struct Servers::served {
  std::string name, key;
  Ctx ready;  // ended when the start has ended, well or badly
  // Written by the start task before `ready` ends, read only after.
  std::string ip;
  std::optional<Error> err;
  // Guarded by mu_ once the record is in the map, as are jobs and progress.
  Clock::time_point lastUse;
  Duration idle{60000};
  int jobs = 0;  // jobs running on it now: never reaped meanwhile
  std::string progress = "starting the model server";
  // Published like ip: start writes it before `ready` ends, and Call reads it after.
  int64_t port = 0;
  bool started() const { return ready.done(); }
};

std::string serveName(const std::string& model, int64_t version, const std::string& nodeID) {
  std::string m = model;
  for (char& ch : m)
    if (ch == ':' || ch == '/' || ch == '.') ch = '-';
  // The "n-" prefix goes first so that all eight characters kept come from the distinguishing
  // part: "n-0123456789" gives "01234567". A shorter id is used whole.
  std::string n = startsWith(nodeID, "n-") ? nodeID.substr(2) : nodeID;
  return fmt::format("{}-v{}-{}", runtimeName("serve-" + m), version, n.substr(0, 8));
}

std::vector<std::string> serveRunArgs(const std::string& name, const std::string& model, const std::string& nodeID,
                                      const TaskSpec& t) {
  // The limit is at least 64 MB. The same figure is given for --memory and --memory-swap, and
  // since the latter counts memory and swap together, the container gets no swap. The two labels
  // are what cleanLeftovers later searches by.
  std::string mem = fmt::format("{}m", std::max<int64_t>(t.memMB, 64));
  std::vector<std::string> a = {"run", "-d", "--name", name, "--label", "quorlin.serve=" + model, "--label",
                                "quorlin.node=" + nodeID, "--cpus", fmt::format("{:.2f}", std::max(t.cpus, 0.1)),
                                "--memory", mem, "--memory-swap", mem, "--pids-limit", "4096", "--cap-drop", "ALL",
                                "--security-opt", "no-new-privileges", "-v", cacheVolume(model) + ":/cache", "-e",
                                "QUORLIN_CACHE=/cache", "-e", "HF_HOME=/cache/hf", "-e",
                                fmt::format("QUORLIN_PORT={}", t.port)};
  appendTaskEnv(a, t);
  if (t.gpu)
    for (auto& g : gpuArgs(t.accel)) a.push_back(g);
  appendEgressArgs(a);
  // The image reference ends the options: whatever followed it would be taken as the container's
  // command, so new options belong above.
  a.push_back(runRef(t));
  return a;
}

ServersOptions ServersOptions::fromEnv() {
  ServersOptions o;
  if (auto d = envSeconds("QUORLIN_SERVE_MINUTE_SECONDS")) {
    o.idleUnit = *d;
    // A unit of 10 s gives a reaper period of 5 s. The floor of 1 keeps a tiny unit from halving
    // to zero and making the reaper spin without a pause.
    o.reapEvery = std::max(*d / 2, Duration(1));
  }
  return o;
}

Servers::Servers(Containers& c, std::function<std::string()> nodeID, ServersOptions o)
    : c_(c), nodeID_(std::move(nodeID)), o_(o) {
  // The first pass comes one full period after the loop starts, since the wait precedes reap. The
  // loop uses this object, so the destructor stops it before the members go.
  reaperRetry_.arm("serve: the reaper", [this] {
    return reaper_.start([this](const Ctx& ctx) {
      while (!ctx.waitFor(o_.reapEvery)) reap();
    });
  });
}

void Servers::cleanLeftoversLater() {
  cleanRetry_.arm("serve: the clean-up of leftovers", [this] { return tasks_.spawn([this] { cleanLeftovers(); }); });
}

Servers::~Servers() {
  // The order matters. Disarming comes first so that no retry starts the reaper or a task during
  // the shutdown; cancelling life_ then cuts short the starts that wait on it, and only after that
  // is it worth waiting for tasks_, whose tasks all use this object. Servers that are already up
  // are not removed here; StopAll does that.
  reaperRetry_.disarm();
  cleanRetry_.disarm();
  reaper_.stop();
  life_.cancel();
  tasks_.wait();
}

// Runs under a context of its own instead of life_, so a start that fails because of the shutdown
// can still remove its container. The result is ignored, as the container often does not exist.
void Servers::remove(const std::string& name, Duration timeout) {
  (void)c_.run(Ctx(), timeout, {"rm", "-f", name});
}

Result<json> Servers::Call(const Ctx& ctx, const std::string& model, const TaskSpec& task, const std::string& input,
                           const ProgressFn& progress) {
  auto s = ensure(ctx, model, task, progress);
  if (!s.ok()) return s.error();
  std::shared_ptr<served> rec = *s;
  {
    // The job count keeps reap away during the request. The lock is not held across the post, so
    // jobs for this and other models can run side by side.
    std::lock_guard lk(mu_);
    rec->lastUse = Clock::now();
    rec->jobs++;
  }
  std::string base = endpoint(rec->ip, int(rec->port));
  if (base.empty()) {
    std::lock_guard lk(mu_);
    // This early return must give the job back too; otherwise the count would stay above zero and
    // reap would pass the server over for good.
    rec->jobs--;
    return Error("container isolation: the proxy has no address");
  }
  auto r = postJSON(ctx, base, task.path, std::chrono::seconds(std::max<int64_t>(task.timeoutSec, 10)), progress, input);
  std::lock_guard lk(mu_);
  // Idle time is counted from the end of a job, not its beginning, so a long one does not make the
  // server look idle as soon as it finishes.
  rec->lastUse = Clock::now();
  rec->jobs--;
  return r;
}

Result<std::shared_ptr<Servers::served>> Servers::ensure(const Ctx& ctx, const std::string& model,
                                                          const TaskSpec& task, const ProgressFn& progress) {
  std::shared_ptr<served> s, old;
  std::optional<Error> refused;
  {
    // Looking up and inserting happen under one lock, so jobs arriving together for a new model
    // share a single start: the first inserts the record and the others find it and wait on it.
    std::lock_guard lk(mu_);
    auto it = m_.find(model);
    if (it != m_.end() && it->second->key != keyOf(model, task)) {
      old = it->second;
      m_.erase(it);
    }
    it = m_.find(model);
    if (it != m_.end()) {
      s = it->second;
    } else {
      s = std::make_shared<served>();
      s->name = serveName(model, task.version, nodeID_ ? nodeID_() : "");
      s->key = keyOf(model, task);
      s->ready = Ctx::withCancel(Ctx::background());
      s->lastUse = Clock::now();
      // An idleMin of 0 counts as 1. With the default unit, 5 gives 300000 ms.
      s->idle = o_.idleUnit * std::max<int64_t>(task.idleMin, 1);
      // The record enters the map only if its task was spawned. Without a task nothing would end
      // `ready`, and later callers would wait on it until their own contexts ended.
      if (auto st = tasks_.spawn([this, s, model, task] { start(s, model, task); }); st.ok()) m_[model] = s;
      else refused = Error("model server " + model + " not started: " + st.error().msg);
    }
  }
  // Without a thread the caller, who waits anyway, removes the old one itself.
  if (old)
    if (auto st = tasks_.spawn([this, name = old->name] { remove(name); }); !st.ok()) remove(old->name);
  if (refused) return *refused;
  // Waits in slices of 100 ms so that the caller's cancellation is noticed soon, and reports the
  // stage once per stageEvery. A caller that gives up leaves the start running for the others.
  while (!s->started()) {
    if (ctx.done()) return Error(ctx.err());
    auto until = Clock::now() + o_.stageEvery;
    while (!s->started() && !ctx.done() && Clock::now() < until) s->ready.waitFor(Duration(100));
    if (s->started() || ctx.done()) continue;
    std::string stage;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock so that the callback runs without it.
      stage = s->progress;
    }
    if (progress) progress({{"stage", stage}});
  }
  if (s->err) {
    std::lock_guard lk(mu_);
    auto it = m_.find(model);
    // Another waiter may have erased the failed record already, and a new start may have taken its
    // place; comparing the pointers spares that one. With the failure out of the map, the next
    // call tries afresh.
    if (it != m_.end() && it->second == s) m_.erase(it);
    return *s->err;
  }
  return s;
}

void Servers::start(std::shared_ptr<served> s, std::string model, TaskSpec task) {
  // Ends `ready` on every way out of start. Being declared first, it is destroyed last, after err,
  // ip and port are written and after fail has removed the container, so a retry under the same
  // name does not meet a removal still in progress.
  struct Done {
    Ctx& c;
    ~Done() { c.cancel(); }
  } done{s->ready};
  auto fail = [&](std::string why) {
    s->err = Error(std::move(why));
    remove(s->name);
  };
  auto stage = [&](const char* p) {
    std::lock_guard lk(mu_);
    s->progress = p;
  };
  if (!specAllowed(task))
    return fail(fmt::format("image {} is not from an allowed registry or not pinned to a digest", task.image));
  stage("starting the model server");
  std::string gw = c_.gatewayBase ? c_.gatewayBase() : "";
  if (Status st = c_.Isolated(life_, gw); !st.ok()) return fail(st.error().msg);
  // The name is the same for each start of this model and version on this node, and the runtime
  // refuses a name in use, so a container left from an earlier start has to go first.
  remove(s->name, Duration(30000));
  CmdResult r = c_.run(life_, Duration(300000), serveRunArgs(s->name, model, nodeID_ ? nodeID_() : "", task),
                       taskEnvValues(task));
  if (!r.ok()) return fail("start model server: " + outText(r, 300));
  // The isolated network has no DNS: the proxy reaches the server by its address.
  auto addressOf = [&] {
    // The template prints each network's address followed by a blank, and the first is taken. It
    // may be empty right after the start, which is why the loop below asks again.
    CmdResult ip = c_.run(life_, Duration(20000),
                          {"inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}} {{end}}", s->name});
    auto ips = split(trim(ip.out), ' ');
    return ips.empty() ? std::string() : trim(ips[0]);
  };
  std::string addr = addressOf();
  stage("loading the model");
  logf("serve: {} started ({}), waiting for {}", s->name, addr.empty() ? "no address yet" : endpoint(addr, int(task.port)),
       task.health);
  // The longer of the two applies: with the default healthWait of 2700 s, a timeoutSec of 600
  // still gives 2700 s, and one of 3600 gives 3600 s.
  auto deadline = Clock::now() + std::max<Duration>(std::chrono::seconds(task.timeoutSec), o_.healthWait);
  HttpClient probe(ClientOptions{.timeout = Duration(5000), .followRedirects = false, .http2 = false, .shared = false});
  while (Clock::now() < deadline && !life_.done()) {
    if (addr.empty()) addr = addressOf();
    if (std::string base = addr.empty() ? "" : endpoint(addr, int(task.port)); !base.empty()) {
      ClientRequest rq;
      rq.url = base + task.health;
      rq.maxBody = 4096;
      setEgressAuth(rq);
      // Errors and statuses other than 200 just mean not yet. Redirects are not followed, so one
      // does not count as healthy either.
      auto h = probe.Do(life_, rq);
      if (h.ok() && h->status == 200) {
        s->ip = addr;
        s->port = task.port;
        logf("serve: {} ready", s->name);
        return;
      }
    }
    CmdResult in = c_.run(Ctx(), Duration(20000), {"inspect", "-f", "{{.State.Running}}", s->name});
    // Only the exact answer "false" ends the wait. Empty or other output, as from an inspect that
    // failed, leads to another round.
    if (trim(in.out) == "false") {
      // The runtime can tell the process is gone before its last words are in the log; its
      // record of the exit comes once they are.
      (void)c_.run(Ctx(), Duration(20000), {"wait", s->name});
      CmdResult lg = c_.run(Ctx(), Duration(20000), {"logs", "--tail", "30", s->name});
      return fail("model server exited: " + cutTail(trim(lg.out), 500));
    }
    life_.waitFor(o_.healthEvery);
  }
  fail(life_.done() ? "stopped" : "model server did not become healthy in time");
}

// Goes by the plan alone: unlike reap, it looks neither at running jobs nor at whether the start
// has ended. Tasks of kind "job" are left out of the wanted set, so they keep no server alive.
void Servers::Keep(const std::vector<PlanItem>& items) {
  std::map<std::string, std::string> wanted;
  for (auto& it : items)
    if (it.task && it.task->runtime == "container" && it.task->kind != "job") wanted[it.model] = keyOf(it.model, *it.task);
  std::vector<std::string> drop;
  {
    std::lock_guard lk(mu_);
    for (auto it = m_.begin(); it != m_.end();) {
      auto w = wanted.find(it->first);
      if (w == wanted.end() || w->second != it->second->key) {
        drop.push_back(it->second->name);
        it = m_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& n : drop) {
    logf("serve: stopping {} (no longer planned)", n);
    remove(n);
  }
}

void Servers::reap() {
  std::vector<std::string> drop;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    for (auto it = m_.begin(); it != m_.end();) {
      auto& s = *it->second;
      // A server still starting is passed over however long the model takes to load, because
      // lastUse dates from the creation of its record until a job updates it.
      if (s.started() && s.jobs == 0 && now - s.lastUse > s.idle) {
        drop.push_back(s.name);
        it = m_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& n : drop) {
    logf("serve: stopping {} (idle)", n);
    remove(n);
  }
}

void Servers::StopAll() {
  std::map<std::string, std::shared_ptr<served>> old;
  {
    std::lock_guard lk(mu_);
    // Swapping empties the map in one step, so a call arriving during the removals creates a new
    // record instead of using one about to go.
    old.swap(m_);
  }
  for (auto& [m, s] : old) remove(s->name);
}

std::vector<std::string> Servers::Names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [m, s] : m_) out.push_back(s->name);
  return out;
}

bool Servers::ownsNow(const std::string& name) const {
  {
    std::lock_guard lk(mu_);
    for (auto& [m, s] : m_)
      if (s->name == name) return true;
  }
  // Asked after mu_ is released, so the callback may take locks of its own without nesting them
  // inside this one.
  return ownedElsewhere && ownedElsewhere(name);
}

// Only what no part of this run owns goes: a server or group started in the run's first
// seconds stays, and job containers are left to the job runner, which knows its own.
void Servers::cleanLeftovers() {
  std::string node = nodeID_ ? nodeID_() : "";
  if (node.empty() || !safeName(node) || !c_.Check().first) return;
  // Both labels must match, which limits the list to this node's model servers, and -a includes
  // stopped ones. A failed listing removes nothing.
  CmdResult r = c_.run(Ctx(), Duration(30000),
                       {"ps", "-a", "--filter", "label=quorlin.serve", "--filter", "label=quorlin.node=" + node,
                        "--format", "{{.Names}}"});
  if (!r.ok()) return;
  std::vector<std::string> names;
  for (auto& l : split(trim(r.out), '\n'))
    if (std::string n = trim(l); safeName(n) && !ownsNow(n)) names.push_back(n);
  if (names.empty()) return;
  logf("serve: removing {} leftover quorlin.serve containers", names.size());
  // Ownership is asked again right before each removal: one can take up to 120 s, and a server may
  // have started under a listed name in the meantime.
  for (auto& n : names)
    if (!ownsNow(n)) (void)c_.run(Ctx(), Duration(120000), {"rm", "-f", n});
}

}  // namespace q
