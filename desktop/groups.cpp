/*
 * Keeps one container running for this member's part in a model group and passes jobs to it.
 * Reload compares the wanted item with the current run and, when they differ, starts a thread
 * whose loop repeats runOnce until it is cancelled. mu_ guards cur_, the run that is wanted now,
 * and last_, the newest thread started, which the next run or the destructor joins. Call and the
 * status methods take the run from cur_ and read what its thread publishes in atomics. Stop only
 * cancels; the thread removes its container afterwards.
 */
#include "groups.h"

#include <cstring>

#include "base/http_client.h"
#include "base/log.h"
#include "base/util.h"
#include "config.h"
#include "containers.h"
#include "isolation.h"
#include "nethealth.h"
#include "peers.h"
#include "serve.h"

namespace q {

namespace {

constexpr size_t kAnswerMax = 16u << 20;
// Reading goes 1 MB past the accepted size, so an answer of 16.5 MB is refused by its length and
// not mistaken for a complete one.
constexpr size_t kAnswerRead = 17u << 20;
constexpr size_t kProgressMax = 64u << 10;
constexpr const char* kNotLeading = "this member no longer leads the group";

std::string outText(const CmdResult& r, size_t n) {
  return fmt::format("{} {}", r.err ? r.err->msg : "<nil>", cutTail(trim(r.out), n));
}

std::string stripTask(const std::string& model) { return startsWith(model, "task:") ? model.substr(5) : model; }

// The one client of the container calls: local, through the egress proxy; the caller's
// context bounds each call.
HttpClient& containerHTTP() {
  // Never deleted, so a thread still running at process exit does not meet a destroyed client. A
  // redirect is not followed: it comes back with its own status and counts as a failure wherever
  // 200 is asked for.
  static auto* c = new HttpClient(ClientOptions{.followRedirects = false, .http2 = false});
  return *c;
}

// The container's address on the isolated network: that network has no DNS, so the proxy
// reaches containers by address rather than by name.
std::string containerIP(Containers& c, const std::string& name) {
  CmdResult r = c.run(Ctx(), Duration(20000), {"inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}} {{end}}", name});
  if (!r.ok()) return "";
  auto parts = split(trim(r.out), ' ');
  return parts.empty() ? "" : trim(parts[0]);
}

// Each call of `every` between now and the end of ctx.
void ticker(const Ctx& ctx, Duration every, const std::function<void()>& fn) {
  while (!ctx.waitFor(every)) fn();
}

}  // namespace

// Shared by the run's thread and its callers. key, item, name and ctx are set before the thread
// starts and stay unchanged; what changes later is atomic or does its own locking, so it may be
// read without mu_.
struct Groups::groupRun {
  std::string key;
  PlanItem item;
  std::string name;
  std::atomic<int64_t> port{0};
  AtomicText ip;  // the container's address while it runs
  std::atomic<bool> healthy{false};
  Ctx ctx;
  AtomicText status{"preparing"};
  Wake restart;
  std::thread th;
  // The address through the proxy, built afresh at each use: the proxy's port may change.
  std::string base() const {
    // Empty until both address and port are known, and again once loop clears them; callers take
    // that as nothing to reach.
    std::string a = ip.get();
    return a.empty() || port == 0 ? std::string() : endpoint(a, int(port.load()));
  }
};

// Two items with the same key share a run, so whatever must cause a restart belongs in here. The
// budget counts to one decimal: 11.96 and 12.04 both give 12.0 and leave the container alone.
std::string groupRunKey(const PlanItem& it) {
  return fmt::format("{}@{}|{}|{:.1f}|{}", it.model, it.task ? it.task->version : 0, it.role, it.budgetGB,
                     it.textCPU ? "true" : "false");
}

std::string groupName(const std::string& model, int64_t version, const std::string& nodeID) {
  return serveName("group-" + model, version, nodeID);
}

// Builds the arguments without running anything; it.task must be set. Peers are named by their
// relay path on the gateway, not by an address of their own.
std::vector<std::string> groupRunArgs(const PlanItem& it, const std::string& name, const std::string& nodeID,
                                      const splitPeers& sp) {
  const TaskSpec& t = *it.task;
  std::vector<std::string> peers;
  for (auto& id : sp.peers) peers.push_back(std::string(kGroupGateway) + "/relay/" + id);
  // The floors keep a task with empty limits startable: memMB 0 gives 64m, cpus 0 gives 0.10. Swap
  // equals memory, which leaves the container no swap.
  std::vector<std::string> a = {
      "run", "-d", "--name", name, "--label", "quorlin.serve=" + it.model, "--label", "quorlin.node=" + nodeID,
      "--cpus", fmt::format("{:.2f}", std::max(0.1, t.cpus)), "--memory",
      fmt::format("{}m", std::max<int64_t>(64, t.memMB)), "--memory-swap",
      fmt::format("{}m", std::max<int64_t>(64, t.memMB)), "--pids-limit", "4096", "--cap-drop", "ALL",
      "--security-opt", "no-new-privileges", "-v", cacheVolume(it.model) + ":/cache", "-e", "QUORLIN_CACHE=/cache",
      "-e", "HF_HOME=/cache/hf", "-e", fmt::format("QUORLIN_PORT={}", t.port), "-e", "QUORLIN_ROLE=" + it.role,
      "-e", fmt::format("QUORLIN_BUDGET_GB={:.1f}", std::max(0.5, it.budgetGB)), "-e",
      std::string("QUORLIN_TEXT_CPU=") + (it.textCPU ? "1" : "0"), "-e", "QUORLIN_NODE_ID=" + nodeID, "-e",
      "QUORLIN_MODEL=" + stripTask(it.model),
      // Secrets come from the command's environment, never its arguments.
      "-e", "QUORLIN_NETWORK_KEY", "-e", "QUORLIN_PEERS=" + join(peers, ","), "-e",
      std::string("QUORLIN_PUBLIC_URL=") + kGroupGateway + "/relay/" + nodeID, "-e",
      std::string("QUORLIN_GATEWAY=") + kGroupGateway, "-e", "QUORLIN_GATEWAY_TOKEN", "-e",
      std::string("QUORLIN_PEERS_URL=") + kGroupGateway + "/peers?model=" + percentEncode(it.model)};
  appendTaskEnv(a, t);
  if (t.gpu)
    for (auto& g : gpuArgs(t.accel)) a.push_back(g);
  appendEgressArgs(a);
  // The image must come last: what follows it would be read as the container's command.
  a.push_back(runRef(t));
  return a;
}

// Rewrites a job's file references into gateway addresses the container can fetch, leaving other
// keys as they are. With gateway G/, job j1 and key K, the input file a.enc gets the url
// G/jobfiles/j1/a.enc?k=K.
Result<std::string> groupJobInput(const std::string& input, const jobArtifacts& files, const std::string& gateway,
                                  const std::string& jobID, const std::string& key) {
  auto parsed = parseJSON(trim(input).empty() ? "{}" : input);
  if (!parsed.ok() || !parsed->is_object()) return Error("job input is not a JSON object");
  json in = std::move(*parsed);
  std::string g = gateway;
  while (endsWith(g, "/")) g.pop_back();
  auto addr = [&](const std::string& name) {
    return g + "/jobfiles/" + percentEncode(jobID) + "/" + name + "?k=" + percentEncode(key);
  };
  // The wanted name is file, then name, then dataset.enc. When no lent file has that name, the
  // dataset stays as it came, even if it was missing.
  json ds = in.contains("dataset") && in["dataset"].is_object() ? in["dataset"] : json::object();
  std::string file = jstr(ds, "file");
  if (file.empty()) file = jstr(ds, "name");
  if (file.empty()) file = "dataset.enc";
  for (auto& f : files.in) {
    if (f.name != file) continue;
    ds["url"] = addr(f.name);
    if (!ds.contains("file")) ds["file"] = f.name;
    in["dataset"] = ds;
  }
  // Only the first output file gets an address; the adapter's other keys are kept.
  if (!files.out.empty()) {
    json ad = in.contains("adapter") && in["adapter"].is_object() ? in["adapter"] : json::object();
    ad["url"] = addr(files.out.front().name);
    in["adapter"] = ad;
  }
  return dumpJSON(in);
}

// Blocks until the container answers, while a second thread repeats the running stage each minute.
// During a Call the poll thread reports as well, so progress must bear calls from several threads
// at once.
Result<json> postJSON(const Ctx& ctx, const std::string& base, const std::string& path, Duration timeout,
                      const ProgressFn& progress, const std::string& body) {
  Ctx call = Ctx::withTimeout(ctx, timeout);
  ClientRequest rq;
  rq.method = "POST";
  rq.url = base + path;
  rq.body = trim(body).empty() ? "{}" : body;
  rq.hasBody = true;
  rq.headers.set("Content-Type", "application/json");
  rq.maxBody = kAnswerRead;
  setEgressAuth(rq);
  if (progress) progress({{"stage", "running"}});
  // A context of its own lets the ticker stop when the answer is in, without touching the call.
  Ctx alive = Ctx::withCancel(call);
  std::thread keep;
  if (auto st = startThread(keep, [&] {
        ticker(alive, Duration(60000), [&] {
          if (progress) progress({{"stage", "running"}});
        });
      });
      !st.ok())
    return Error("no thread for the job's progress: " + st.error().msg);
  auto r = containerHTTP().Do(call, rq);
  // Cancel comes before join; otherwise the join would last until the call's timeout.
  alive.cancel();
  keep.join();
  // Call recognises a request that got no answer by the prefix "container: ". A refusal reads
  // "container 500: ..." and must stay distinct from it.
  if (!r.ok()) return Error("container: " + r.error().msg);
  if (r->body.size() > kAnswerMax || r->truncated) return Error("answer is larger than 16 MB");
  if (r->status != 200) return Error(fmt::format("container {}: {}", r->status, cutTail(trim(r->body), 400)));
  auto j = parseJSON(r->body);
  if (!j.ok()) return Error("container answered non-JSON: " + cutTail(trim(r->body), 200));
  return *j;
}

namespace {

// The first question comes after one period. A failed or empty answer is skipped and the next
// period asks again.
void pollProgress(const Ctx& ctx, const std::string& address, Duration every, const ProgressFn& progress) {
  ticker(ctx, every, [&] {
    ClientRequest rq;
    rq.url = address;
    rq.maxBody = kProgressMax;
    rq.failOverMax = true;
    rq.timeout = Duration(5000);
    setEgressAuth(rq);
    auto r = containerHTTP().Do(ctx, rq);
    // The context can end while the request is under way; this test keeps a late stage from being
    // reported after the job has its answer.
    if (!r.ok() || r->status != 200 || ctx.done()) return;
    auto j = parseJSON(r->body);
    if (!j.ok() || !j->is_object() || j->empty()) return;
    if (progress) progress(*j);
  });
}

}  // namespace

Groups::Groups(GroupsHooks h, GroupsOptions o) : h_(std::move(h)), o_(o) {}

Groups::~Groups() {
  Stop();
  std::shared_ptr<groupRun> last;
  {
    std::lock_guard lk(mu_);
    last = std::move(last_);
  }
  // Each run's thread joins the one before it, so joining the newest waits for all of them. It is
  // done with mu_ free because peers can take that lock on the run's thread.
  if (last && last->th.joinable()) last->th.join();
}

std::optional<PlanItem> Groups::item() const {
  Settings s = h_.settings();
  if (!s.enabled || !s.gpu || !h_.groupItem) return std::nullopt;
  return h_.groupItem();
}

// Brings the run in line with the current item; repeating it with nothing changed does no harm.
// startRun fails only when no thread can be started, and that is what the retry covers: container
// failures are repeated inside loop.
void Groups::Reload() {
  // Taken outside mu_: a retry's start runs under the retry thread's lock and takes mu_.
  if (startRun().ok()) retry_.disarm();
  else retry_.arm("groups: the group run", [this] { return startRun(); });
}

q::Status Groups::startRun() {
  // The hooks are asked before mu_ is taken, so they are free to call back into this class.
  auto it = item();
  std::lock_guard lk(mu_);
  // An unchanged item keeps its run and its health, even while its container is failing and being
  // retried.
  if (it && cur_ && groupRunKey(*it) == cur_->key) return okStatus();
  if (cur_) {
    // Cancelling does not wait. The old loop removes its container on its own thread.
    cur_->ctx.cancel();
    cur_.reset();
  }
  if (!it || !it->task) {
    h_.setPartners({});
    return okStatus();
  }
  std::string model = it->model;
  h_.setPartners([this, model] { return peers(model); });
  auto run = std::make_shared<groupRun>();
  run->key = groupRunKey(*it);
  run->item = *it;
  run->name = groupName(it->model, it->task->version, h_.settings().nodeId);
  run->ctx = Ctx::withCancel(Ctx::background());
  std::shared_ptr<groupRun> prev = last_;
  cur_ = run;
  // last_ holds the thread's handle after cur_ is gone. Destroying a std::thread that was never
  // joined would end the process.
  last_ = run;
  // A new run waits for the old loop to end, so the old removal never hits the new container.
  auto st = startThread(run->th, [this, run, prev] { loop(run->ctx, run, prev); });
  if (!st.ok()) {
    // Undone completely: with cur_ left set, the retry would find an equal key and report success
    // with nothing running. last_ goes back to the earlier run, whose thread still has to be
    // joined.
    cur_.reset();
    last_ = prev;
    h_.setPartners({});
  }
  return st;
}

bool Groups::Owns(const std::string& container) const {
  std::lock_guard lk(mu_);
  return cur_ && cur_->name == container;
}

void Groups::Stop() {
  // The retry goes first so that it does not bring a run back, then the partner callback, which
  // holds this object's pointer. The container may still exist when Stop returns.
  retry_.disarm();
  h_.setPartners({});
  std::lock_guard lk(mu_);
  if (cur_) cur_->ctx.cancel();
  cur_.reset();
}

json Groups::Status() const {
  std::lock_guard lk(mu_);
  if (!cur_) return {{"status", "off"}};
  return {{"model", stripTask(cur_->item.model)},
          {"role", cur_->item.role},
          {"status", cur_->status.get()},
          {"healthy", cur_->healthy.load()}};
}

// Health is not asked for, so a container that is still loading already has a target here.
std::string Groups::RelayTarget() const {
  std::lock_guard lk(mu_);
  return cur_ ? cur_->base() : "";
}

bool Groups::HeadReady(const std::string& model) const {
  std::lock_guard lk(mu_);
  return cur_ && cur_->item.model == model && cur_->item.role == "head" && cur_->healthy;
}

// An empty model stands for the current run's. The lock is released before the request, which can
// take 20 seconds and is not cut short when a run is cancelled. Ids that fail safeName are
// dropped; an answer that is not an object fails the whole call.
Result<splitPeers> Groups::peers(const std::string& modelIn) {
  std::string model = modelIn;
  if (model.empty()) {
    std::lock_guard lk(mu_);
    if (cur_) model = cur_->item.model;
  }
  ClientRequest rq;
  rq.url = apiBase() + "/v1/node/split/peers?model=" + percentEncode(model);
  rq.headers.set("Authorization", "Bearer " + h_.settings().nodeToken);
  rq.timeout = Duration(20000);
  rq.maxBody = 8u << 20;
  rq.failOverMax = true;
  auto r = serviceHTTP().Do(Ctx::background(), rq);
  if (!r.ok()) return r.error();
  if (r->status != 200) return Error("group peers: " + r->statusLine);
  auto j = parseJSON(r->body);
  if (!j.ok()) return Error("group peers: " + j.error().msg);
  if (!j->is_object()) return Error("group peers: answer is not an object");
  splitPeers sp;
  sp.networkKey = jstr(*j, "networkKey");
  for (auto& p : jstrs(*j, "peers"))
    if (safeName(p)) sp.peers.push_back(p);  // ids become relay path segments
  sp.members = jarr(*j, "members");
  return sp;
}

void Groups::loop(const Ctx& ctx, std::shared_ptr<groupRun> run, std::shared_ptr<groupRun> prev) {
  // Both runs may use the same container name, as when only the role changes, so the earlier
  // removal has to be over first.
  if (prev && prev->th.joinable()) prev->th.join();
  prev.reset();
  Containers& c = *h_.containers;
  std::function<void()> release;
  const TaskSpec& t = *run->item.task;
  // Held for the whole life of the run, waits between attempts included, and released once at the
  // end.
  if (t.api.empty() && t.network && h_.holdAwake) release = h_.holdAwake();
  while (!ctx.done()) {
    q::Status st = runOnce(ctx, *run);
    // Cleared before the container is removed, so new calls and relayed traffic stop being sent to
    // it. The removal does not use the run's context, which may already be cancelled.
    run->port = 0;
    run->healthy = false;
    run->ip.set("");
    (void)c.run(Ctx(), Duration(60000), {"rm", "-f", run->name});
    if (ctx.done()) break;
    if (!st.ok()) {
      run->status.set("error: " + st.error().msg);
      logf("group {}: {}", run->item.model, st.error().msg);
    }
    // A requested restart waits here too; cancelling ends the wait early.
    ctx.waitFor(o_.retryAfter);
  }
  (void)c.run(Ctx(), Duration(60000), {"rm", "-f", run->name});
  if (release) release();
}

// Makes one attempt: prepares and starts the container, then watches it until something ends it.
// Success means the run was cancelled or wants a fresh container, an error that it failed; either
// way loop removes the container and decides whether to go on.
q::Status Groups::runOnce(const Ctx& ctx, groupRun& run) {
  Containers& c = *h_.containers;
  const PlanItem& it = run.item;
  const TaskSpec& t = *it.task;
  if (!c.Check().first) return Error("no container runtime");
  run.status.set("downloading");
  if (q::Status st = c.Pull(ctx, t); !st.ok()) return st;
  auto gw = h_.gatewayURL();
  if (!gw.ok()) return gw.error();
  if (q::Status st = c.Isolated(ctx, *gw); !st.ok()) return st;
  // Asked just before the start, because the list is written into the container's environment and
  // cannot change there later.
  auto sp = peers(it.model);
  if (!sp.ok()) return sp.error();
  std::string node = h_.settings().nodeId;
  if (ctx.done()) return okStatus();
  run.status.set("starting");
  (void)c.run(Ctx(), Duration(30000), {"rm", "-f", run.name});
  auto env = taskEnvValues(t);
  env.insert(env.end(), {{"QUORLIN_NETWORK_KEY", sp->networkKey}, {"QUORLIN_GATEWAY_TOKEN", h_.gatewayToken()}});
  // Not tied to the run's context, so a cancel does not break off a start half-way; loop removes
  // the container afterwards.
  CmdResult r = c.run(Ctx(), Duration(300000), groupRunArgs(it, run.name, node, *sp), env);
  if (!r.ok()) return Error("start: " + outText(r, 300));
  run.ip.set(containerIP(c, run.name));
  run.port = t.port;
  run.status.set("loading");
  logf("group {}: {} as {} ({}), {} peers", it.model, run.name, it.role, maskURL(run.base()), sp->peers.size());

  // Only a run that started without peers asks for them again later; one that had at least one
  // keeps its list.
  bool lonely = sp->peers.empty();
  auto asked = Clock::now();
  std::string lastWhy;  // the reason last logged for not being ready
  for (;;) {
    if (run.restart.wait(ctx, o_.probeEvery)) {
      logf("group {}: restarting the container (a job was stopped half-way)", it.model);
      return okStatus();
    }
    if (ctx.done()) return okStatus();
    // The look-up right after the start can fail on a busy machine; without an address there
    // is no health check, so it is asked again until known.
    if (run.ip.get().empty()) run.ip.set(containerIP(c, run.name));
    bool ok = false;
    std::string answer, answerKind;  // what the health check got, when not 200
    // base() is empty for port 0, so a task without a port of its own gets its address from
    // endpoint directly.
    if (std::string base = t.port == 0 ? endpoint(run.ip.get(), 0) : run.base(); !base.empty()) {
      ClientRequest rq;
      rq.url = base + t.health;
      rq.timeout = Duration(5000);
      rq.maxBody = 4096;
      setEgressAuth(rq);
      auto h = containerHTTP().Do(ctx, rq);
      ok = h.ok() && h->status == 200;
      if (!h.ok()) {
        answer = "failed: " + h.error().msg;
        answerKind = fmt::format("error {}", h.error().code);
      } else if (!ok) {
        answer = fmt::format("answered {} {}", h->status, cutTail(trim(h->body), 200));
        // The kind leaves the text out: two 503 answers with different bodies count as one reason
        // and are logged once.
        answerKind = fmt::format("status {}", h->status);
      }
    } else {
      answer = answerKind = run.ip.get().empty() ? "not made: the container has no address" : "not made: no proxy";
    }
    if (ctx.done()) return okStatus();
    // A running container prints "true running", an ended one "false exited"; the second word goes
    // into the log. A failed inspect says nothing about the container and is not taken as an exit.
    CmdResult in = c.run(Ctx(), Duration(20000), {"inspect", "-f", "{{.State.Running}} {{.State.Status}}", run.name});
    std::string state = trim(in.out);
    if (!in.ok()) state = "unknown (" + outText(in, 200) + ")";
    else if (size_t gap = state.find(' '); gap != std::string::npos) state = state.substr(gap + 1);
    if (ok && !run.healthy) logf("group {}: ready", it.model);
    // Why not, once each time the reason changes: the health check's answer and the
    // container's state.
    std::string why = answerKind + "|" + (in.ok() ? state : "unknown");
    if (!ok && (run.healthy || why != lastWhy))
      logf("group {}: not ready: health check {}; container {}", it.model, logSafe(answer), logSafe(state));
    lastWhy = ok ? "" : why;
    // Set after the two log tests above, which compare the new result with the previous one.
    run.healthy = ok;
    run.status.set(ok ? "running" : "waiting for the group");
    if (in.ok() && startsWith(trim(in.out), "false")) {
      // Read now, because the logs vanish when loop removes the container.
      CmdResult lg = c.run(Ctx(), Duration(20000), {"logs", "--tail", "20", run.name});
      return Error("container exited: " + cutTail(trim(lg.out), 400));
    }
    if (lonely && Clock::now() - asked > o_.peersEvery) {
      // The time moves on before the request, so a failed look-up also waits a full period before
      // the next.
      asked = Clock::now();
      auto again = peers(it.model);
      if (again.ok() && !again->peers.empty()) {
        logf("group {}: peers arrived, restarting with them", it.model);
        return okStatus();
      }
    }
  }
}

// Works on the run found at the start, which the shared pointer keeps alive. Reload does not
// cancel a job in progress; it goes on against the old container until that is removed.
Result<json> Groups::Call(const Ctx& ctx, const std::string& jobID, const std::string& model, const TaskSpec& task,
                          const ProgressFn& progress, const std::string& input) {
  std::shared_ptr<groupRun> run;
  {
    std::lock_guard lk(mu_);
    run = cur_;
  }
  // Port 0 means no started container. Health is not required, so a job can reach a head that is
  // still loading.
  if (!run || run->item.model != model || run->item.role != "head" || run->port == 0) return Error(kNotLeading);
  std::string base = run->base();
  if (base.empty()) return Error(kNotLeading);
  auto arts = parseArtifacts(input);
  if (!arts.ok()) return arts.error();
  std::string body = input;
  std::function<void()> unregister, release;
  // From here each way out must give back what was taken: the lent files and, for jobs with files,
  // the hold that keeps the machine awake.
  if (arts->any()) {
    auto [key, rm] = h_.lendFiles(jobID, *arts);
    unregister = rm;
    auto rewritten = groupJobInput(input, *arts, kGroupGateway, jobID, key);
    if (!rewritten.ok()) {
      unregister();
      return rewritten.error();
    }
    body = *rewritten;
    if (h_.holdAwake) release = h_.holdAwake();
  }
  // A child context, so polling can end with the answer while the caller's context lives on.
  Ctx polling = Ctx::withCancel(ctx);
  std::thread poll;
  if (auto st = startThread(poll, [&] { pollProgress(polling, base + "/progress", o_.progressEvery, progress); });
      !st.ok()) {
    if (release) release();
    if (unregister) unregister();
    return Error("no thread for the job's progress: " + st.error().msg);
  }
  // The timeout is at least 10 seconds, also for a task that sets 0.
  auto r = postJSON(ctx, base, task.path, std::chrono::seconds(std::max<int64_t>(task.timeoutSec, 10)), progress, body);
  // When a request breaks off without an answer, the container may still be working on files about
  // to be withdrawn, so it is restarted. A status such as 500 lacks the prefix and leaves it
  // running. With port 0 the container is already going, and a restart would only hit its
  // successor.
  if (!r.ok() && arts->any() && run->port != 0 && startsWith(r.error().msg, "container: ")) run->restart.notify();
  polling.cancel();
  // The poll thread uses this function's locals by reference, so it must end before they do.
  poll.join();
  if (release) release();
  if (unregister) unregister();
  return r;
}

}  // namespace q
