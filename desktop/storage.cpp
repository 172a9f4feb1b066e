/*
 * Runs a kubo (IPFS) daemon as a child process and keeps its pins in step with the service. Reload
 * replaces the current run: it cancels the old context, stops the old daemon and arms a new run,
 * which waits for its predecessors, prepares the repository, starts the daemon and then loops over
 * sync. sync reports the pins held, applies the peers, pins and unpins of the answer, and returns
 * proofs that go out with the next call. mu_ guards the daemon handle, the generation number and
 * the latches of runs and stops; a run with a stale generation can no longer change the status.
 */
#include "storage.h"

#include <signal.h>

#include <cmath>
#include <cstdlib>

#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "netguard.h"
#include "probes.h"
#include "worker.h"

namespace q {

namespace {

constexpr size_t kMaxAnswer = 64u << 20;      // RPC answers and the config file
constexpr size_t kMaxSyncAnswer = 16u << 20;  // ten thousand pins and tasks fit many times over
constexpr size_t kMaxPeers = 40;              // the connection manager keeps no more
constexpr Duration kSyncTimeout{30000};
constexpr Duration kProofRead{30000};
// A pin may have to fetch its content from peers first, so it gets 30 minutes where a proof read
// of a local block gets 30 seconds.
constexpr Duration kPinLimit{30 * 60 * 1000};
constexpr Duration kLeftoverShutdown{20000};
// 20 polls of 500 ms give the lock about 10 seconds to go, on top of the shutdown request's own
// limit.
constexpr int kLeftoverPolls = 20;
constexpr Duration kLeftoverPoll{500};
constexpr Duration kCommandLimit{300000};

// The repository a new run creates: no gateway, any-port TCP and QUIC, no bootstrap peers,
// no content routing or providing, 10 to 40 peer connections.
const std::vector<std::pair<const char*, const char*>> kSetupKeys = {
    {"Addresses.Gateway", "[]"},
    {"Addresses.Swarm", R"(["/ip4/0.0.0.0/tcp/0","/ip4/0.0.0.0/udp/0/quic-v1","/ip6/::/tcp/0"])"},
    {"Bootstrap", "[]"},
    {"Routing.Type", R"("none")"},
    {"Swarm.ConnMgr.HighWater", "40"},
    {"Swarm.ConnMgr.LowWater", "10"},
    {"Provide.Enabled", "false"},
};

// The private swarm: TCP only, no automatic configuration, resolvers or delegated routing.
const std::vector<std::pair<const char*, const char*>> kPrivateKeys = {
    {"Addresses.Swarm", R"(["/ip4/0.0.0.0/tcp/0","/ip6/::/tcp/0"])"},
    {"Swarm.Transports.Network.QUIC", "false"},
    {"Swarm.Transports.Network.WebTransport", "false"},
    {"Swarm.Transports.Network.WebRTCDirect", "false"},
    {"AutoConf.Enabled", "false"},
    {"AutoTLS.Enabled", "false"},
    {"DNS.Resolvers", "{}"},
    {"Routing.DelegatedRouters", "[]"},
    {"Ipns.DelegatedPublishers", "[]"},
};

// Trimming first keeps trailing newlines of command output from using up the n bytes.
std::string tail(const std::string& s, size_t n) {
  std::string t = trim(s);
  return t.size() > n ? cutTail(t, n) : t;
}

Env daemonEnv(const std::string& repo) {
  Env e = Env::current();
  e.set("IPFS_PATH", repo);
  return e;
}

// "/ip4/127.0.0.1/tcp/<port>" -> the port; 0 for anything else.
int loopbackAPIPort(const std::string& maddr) {
  // The leading slash yields an empty first part, hence five parts. An empty port parses to 0 and
  // fails the v > 0 test; text after the digits leaves *end nonzero.
  auto p = split(trim(maddr), '/');
  if (p.size() != 5 || !p[0].empty() || p[1] != "ip4" || p[2] != "127.0.0.1" || p[3] != "tcp") return 0;
  char* end = nullptr;
  long v = std::strtol(p[4].c_str(), &end, 10);
  return *end == 0 && v > 0 && v < 65536 ? int(v) : 0;
}

}  // namespace

// Shared by the run, its watcher task and the stop task, so the child and its output outlive
// whichever of them ends first.
struct Storage::Daemon {
  std::unique_ptr<Child> child;
  std::shared_ptr<RingBuf> out = std::make_shared<RingBuf>(16384);
  Wake exited;
  std::atomic<bool> gone{false};
};

// A one-way latch for the end of a run or of a daemon stop: done never goes back to false, so a
// wait that begins after finish returns at once.
struct Storage::Stopping {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void finish() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  void waitFor(Duration d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return done; });
  }
};

Duration syncEvery() {
  std::string v = trim(getenvStr("QUORLIN_SYNC_SECONDS"));
  char* end = nullptr;
  double s = v.empty() ? 0 : std::strtod(v.c_str(), &end);
  // Falls back to 300 seconds. "90" gives 90000 ms, while "10m" fails on the trailing text and
  // "0.0005" on being under 1 ms. The upper bound keeps the conversion to int64_t in range.
  if (v.empty() || *end != 0 || !std::isfinite(s) || s * 1000 < 1 || s > 1e9) return Duration(300000);
  return Duration(int64_t(s * 1000));
}

// The floor is 5 GB: 2 becomes 5, 50 stays 50. The daemon's limit and the figure reported by sync
// both pass through here, so they follow one rule.
int64_t storageMaxGB(int64_t gb) { return gb < 5 ? 5 : gb; }

// A key with several values is repeated, once per value. For pin/add with arg x and progress false
// the result ends in "pin/add?arg=x&progress=false"; an empty query leaves a bare "?".
std::string rpcURL(const std::string& api, const std::string& cmd, const Query& query) {
  std::string u = api + "/" + cmd + "?";
  bool first = true;
  for (const auto& [k, vs] : query)  // a map: keys in sorted order
    for (const auto& v : vs) {
      if (!first) u += "&";
      first = false;
      u += percentEncode(k) + "=" + percentEncode(v);
    }
  return u;
}

// Accepts only addresses that start with a literal IP whose family matches its label, so a
// name-based one such as "/dns4/…" is refused without a lookup.
bool publicPeer(const std::string& maddr) {
  if (maddr.size() > 512) return false;
  auto p = split(maddr, '/');
  if (p.size() < 3 || !p[0].empty() || (p[1] != "ip4" && p[1] != "ip6")) return false;
  auto ip = parseIP(p[2]);
  return ip && ip->v6 == (p[1] == "ip6") && !blockedIP(*ip);
}

// Lower layers of the answer depend on this byte order: the decoded nonce first, then the raw
// block, hashed as one stream. A fresh nonce therefore needs the block's bytes again.
std::string storageProof(const std::string& nonce, const std::string& block) {
  Sha256 h;
  h.update(nonce.data(), nonce.size());
  h.update(block.data(), block.size());
  return h.hex();
}

// Sets one dotted key: "API.Authorizations" descends into API and replaces Authorizations there.
// valueJSON must be JSON text, so a string carries its own quotes. File and value are both parsed
// before the write, so a parse error leaves the file as it was.
q::Status setConfigFile(const std::string& path, const std::string& key, const std::string& valueJSON) {
  auto text = readFile(path, kMaxAnswer);
  if (!text.ok()) return text.error();
  auto cfg = parseJSON(*text);
  if (!cfg.ok()) return wrap("config", cfg.error());
  if (!cfg->is_object()) return Error("config: not a JSON object");
  auto val = parseJSON(valueJSON);
  if (!val.ok()) return wrap("config value", val.error());
  auto parts = split(key, '.');
  json* at = &*cfg;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    json& next = (*at)[parts[i]];
    // A missing or non-object step on the path becomes an empty object, which discards a scalar
    // that stood there.
    if (!next.is_object()) next = json::object();
    at = &next;
  }
  (*at)[parts.back()] = std::move(*val);
  // A temporary name of our own: the daemon's command line writes its own neighbour.
  return writeFileAtomic(path, dumpJSON(*cfg, 2), 0600, ".quorlin-tmp");
}

Storage::Storage(StorageHooks h, StorageOptions o) : h_(std::move(h)), eng_(*h_.engines), o_(o) {
  ClientOptions rpc;
  // Only the connection is limited here; the time for a whole call comes from the Ctx its caller
  // passes, as that ranges from seconds to kPinLimit.
  rpc.connectTimeout = Duration(5000);
  rpc_ = std::make_unique<HttpClient>(rpc);
  // The client passed in the options stays the caller's; ownSync_ exists only to own the fallback.
  if (!o_.syncClient) {
    ClientOptions so;
    so.timeout = kSyncTimeout;
    ownSync_ = std::make_unique<HttpClient>(so);
    o_.syncClient = ownSync_.get();
  }
}

// Ending life first makes a restart or key change that is still on its way start nothing.
Storage::~Storage() {
  runRetry_.disarm();
  reloadRetry_.disarm();
  life_.cancel();
  Stop();
  std::shared_ptr<Stopping> last;
  {
    std::lock_guard lk(mu_);
    last = lastStop_;
  }
  if (last) last->wait();
  life_.cancel();
  // The tasks capture this, so the members must stay until the last task has ended.
  tasks_.wait();
}

std::string Storage::repo() const { return joinPath(h_.dataDir, "ipfs"); }
std::string Storage::bin() const { return joinPath(eng_.engineDir("kubo"), "ipfs"); }

// Check and write happen under one lock, so a replaced run can't overwrite the text of its
// successor. False tells the caller that its run is out of date.
bool Storage::setStatus(uint64_t gen, const std::string& text) {
  std::lock_guard lk(mu_);
  if (gen != gen_) return false;
  status.set(text);
  return true;
}

void Storage::Reload() {
  std::lock_guard lk(mu_);
  cancel_.cancel();
  stopDaemon();
  // A child of life_, so the destructor's cancel reaches the run as well; Reload itself cancels
  // only this run.
  cancel_ = Ctx::withCancel(life_);
  uint64_t gen = ++gen_;
  Settings s = h_.settings();
  if (s.session.empty() || !s.enabled || !s.storage) {
    status.set("off");
    return;
  }
  status.set("starting");
  Ctx c = cancel_;
  // The new run waits for both: the last daemon stop and the last run, which may still be writing
  // the repository. Its own latch goes last, where run picks it up.
  std::vector<std::shared_ptr<Stopping>> before = {lastStop_, lastRun_};
  auto ended = std::make_shared<Stopping>();
  lastRun_ = ended;
  before.push_back(ended);  // finished by the run itself as it ends
  // The node's own: without a thread now, the run starts as soon as one can be had. Never
  // under mu_ (the retry thread calls it holding its own lock).
  runRetry_.arm("storage: the run", [this, c, gen, before, ended] {
    if (c.done()) {
      ended->finish();  // replaced or stopped before it ran
      return okStatus();
    }
    return tasks_.spawn([this, c, gen, before] { run(c, gen, before); });
  });
}

// Returns once the daemon is gone: the node may end right after.
void Storage::Stop() {
  std::shared_ptr<Stopping> run;
  {
    std::lock_guard lk(mu_);
    cancel_.cancel();
    // Read before stopDaemon, which moves cmd_ out and leaves it empty.
    bool had = cmd_ != nullptr;
    stopDaemon();
    gen_++;
    // The last text stays, unless it would speak of a daemon that is being stopped.
    if (had || status.get() == "running" || status.get() == "starting") status.set("off");
    run = lastRun_;
  }
  // A run that was starting its daemon as the stop came stops that daemon itself.
  if (run) run->waitFor(o_.stopGrace);
  // Read again after the wait, because the ending run may have added a stop of its own to
  // lastStop_.
  std::shared_ptr<Stopping> stopping;
  {
    std::lock_guard lk(mu_);
    stopping = lastStop_;
  }
  if (stopping) stopping->wait();
}

// The caller holds mu_. Taking the daemon out of cmd_ makes a second call do nothing, and the slow
// part runs in a task so that the lock isn't held through the grace period.
void Storage::stopDaemon() {
  auto d = std::move(cmd_);
  if (!d) return;
  auto done = std::make_shared<Stopping>();
  // The stop task waits for the stop before it as well, so waiting for its latch covers both.
  auto before = lastStop_;
  lastStop_ = done;
  Duration grace = o_.stopGrace;
  auto st = tasks_.spawn([d, done, before, grace] {
    // SIGINT lets the daemon shut down in order and release its repository; the hard kill follows
    // only once the grace has run out.
    if (d->child->alive()) ::kill(d->child->pid(), SIGINT);
    if (!d->child->wait(grace)) {
      logf("storage: the IPFS daemon didn't stop in {:.0f}s; killed",
           std::chrono::duration<double>(grace).count());
      d->child->kill();
    }
    if (before) before->wait();
    done->finish();
  });
  if (!st.ok()) {
    // No thread to give it its grace: it is killed here, at once.
    drops_.note("storage: the IPFS daemon killed without its grace: " + st.error().msg);
    d->child->kill();
    done->finish();
  }
}

// Runs the ipfs command line against this repository. Stderr is merged into the output, so the
// last 200 bytes put into the error carry the command's own message.
Result<std::string> Storage::ipfs(const Ctx& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions ro;
  ro.env = daemonEnv(repo());
  ro.mergeStderr = true;
  ro.maxOutput = 1u << 20;
  RunResult r = runCommand(argv, kCommandLimit, ro, ctx);
  std::string out = trim(r.out);
  if (r.started && !r.timedOut && r.exitCode == 0) return out;
  std::string why = !r.started                     ? r.startError
                    : r.timedOut || r.exitCode < 0 ? std::string("signal: killed")
                                                   : "exit status " + std::to_string(r.exitCode);
  return Error(fmt::format("ipfs {}: {} {}", args.empty() ? "" : args[0], why, tail(out, 200)));
}

// Sends one RPC to the current daemon. Address and secret are read at the time of the call, so a
// long-lived pin worker reaches the new daemon after a restart. A status other than 200 becomes an
// error that keeps the status code.
Result<std::string> Storage::call(const Ctx& ctx, const std::string& cmd, const Query& query) {
  ClientRequest rq;
  rq.method = "POST";
  rq.url = rpcURL(api_.get(), cmd, query);
  std::string secret = secret_.get();
  if (!secret.empty()) rq.headers.set("Authorization", "Bearer " + secret);
  rq.maxBody = kMaxAnswer;
  rq.failOverMax = true;
  auto r = rpc_->Do(ctx, rq);
  if (!r.ok()) return r.error();
  if (r->status != 200) return Error(fmt::format("kubo {}: {}", cmd, tail(r->body, 200)), r->status);
  return std::move(r->body);
}

q::Status Storage::setConfig(const std::string& key, const std::string& valueJSON) {
  // setConfigFile reads, changes and rewrites the whole file; two of these at once would lose one
  // change. applySwarmKey comes here holding keyMu_, so the order is keyMu_, then cfgMu_.
  std::lock_guard lk(cfgMu_);
  return setConfigFile(joinPath(repo(), "config"), key, valueJSON);
}

q::Status Storage::setup(const Ctx& ctx) {
  std::string r = repo();
  // An existing config is left alone, so kSetupKeys reach only a repository created here.
  if (fileExists(joinPath(r, "config"))) return {};
  (void)makeDirs(r, 0700, true);
  if (auto o = ipfs(ctx, {"init", "--profile=lowpower", "--empty-repo"}); !o.ok()) return o.error();
  for (const auto& [key, value] : kSetupKeys)
    if (auto o = ipfs(ctx, {"config", "--json", key, value}); !o.ok()) return o.error();
  return {};
}

// A daemon of an earlier process still holds the repository: ask it to shut down with the
// secret it was started with, through the address it wrote, and wait for the lock to go.
void Storage::stopLeftover(const Ctx& ctx) {
  std::string lock = joinPath(repo(), "repo.lock");
  if (!lockHeld(lock)) return;
  std::string old;
  if (auto cfg = readFile(joinPath(repo(), "config"), kMaxAnswer); cfg.ok())
    if (auto j = parseJSON(*cfg); j.ok() && j->is_object()) {
      json az = jobj(jobj(*j, "API"), "Authorizations");
      std::string s = jstr(jobj(az, "quorlin"), "AuthSecret");
      // Drops the 7 characters of "bearer:", the form in which run stores the secret.
      if (startsWith(s, "bearer:")) old = s.substr(7);
    }
  // The port comes from the api file, not from the config: run has already written the new port
  // into the config by now.
  int port = loopbackAPIPort(readFile(joinPath(repo(), "api"), 4096).valueOr(""));
  q::Status st;
  std::string out;
  if (port == 0) {
    st = Error("no loopback API address in " + joinPath(repo(), "api"));
  } else {
    ClientRequest rq;
    rq.method = "POST";
    rq.url = rpcURL(fmt::format("http://127.0.0.1:{}/api/v0", port), "shutdown", {});
    if (!old.empty()) rq.headers.set("Authorization", "Bearer " + old);
    rq.maxBody = 4096;
    rq.timeout = kLeftoverShutdown;
    auto r = rpc_->Do(Ctx::withTimeout(ctx, kLeftoverShutdown), rq);
    if (!r.ok())
      st = r.error();
    else if (r->status != 200) {
      st = Error(fmt::format("kubo shutdown: status {}", r->status));
      out = r->body;
    }
  }
  if (!st.ok())
    logf("storage: leftover check: {} {}", st.error().msg, tail(out, 200));
  else
    logf("storage: stopped an IPFS daemon left over from an earlier run");
  // Polls even after a failed request, since the old daemon may be ending by itself. When the
  // polls are used up the run goes on.
  for (int i = 0; i < kLeftoverPolls && lockHeld(lock); i++)
    if (!sleepCtx(ctx, kLeftoverPoll)) return;
}

void Storage::restartLater(const Ctx& ctx) {
  // Sleeps on the run's context, so a Stop or Reload during the pause drops this restart.
  if (!sleepCtx(ctx, o_.restartAfter)) return;
  reloadLater();
}

// One life of the daemon, from waiting for its predecessors to the sync loop. The guard finishes
// the run's latch on every return, which is what the next run and Stop wait for.
void Storage::run(Ctx ctx, uint64_t gen, std::vector<std::shared_ptr<Stopping>> before) {
  struct End {
    std::shared_ptr<Stopping> s;
    ~End() { s->finish(); }
  } end{before.back()};
  // Takes out the run's own latch; left in the list, the loop below would wait for itself forever.
  before.pop_back();
  // The previous run and its daemon must be gone before this one touches the repository.
  for (auto& b : before)
    if (b) b->wait();
  if (ctx.done()) return;
  // Ends the run without scheduling a restart: after such an error the next attempt comes with the
  // next Reload.
  auto fail = [&](const std::string& text) { setStatus(gen, "error: " + text); };
  if (auto st = eng_.ensure(ctx, "kubo"); !st.ok()) return fail(st.error().msg);
  if (auto st = setup(ctx); !st.ok()) {
    logf("storage setup: {}", st.error().msg);
    return fail(st.error().msg);
  }
  // A new port per run, written into the config before the daemon starts and reads it.
  auto port = freePort();
  if (!port.ok()) return fail(port.error().msg);
  std::string api = fmt::format("http://127.0.0.1:{}/api/v0", *port);
  (void)ipfs(ctx, {"config", "Addresses.API", fmt::format("/ip4/127.0.0.1/tcp/{}", *port)});
  (void)ipfs(ctx, {"config", "Datastore.StorageMax",
                   fmt::format("{}GB", storageMaxGB(h_.settings().storageGB))});
  // Must come before the new secret is written: the leftover daemon is asked with the old one,
  // which is read from the same config key.
  stopLeftover(ctx);
  if (ctx.done()) return;
  // Other local users can reach a loopback port: the RPC answers only this run's secret.
  std::string secret = randToken();
  json auth = {{"quorlin", {{"AuthSecret", "bearer:" + secret}, {"AllowedPaths", {"/api/v0"}}}}};
  if (auto st = setConfig("API.Authorizations", dumpJSON(auth)); !st.ok()) return fail(st.error().msg);
  // Applied before the start, so the daemon comes up with these settings and the result, which
  // would call for a restart, can be dropped.
  if (auto key = readFile(joinPath(repo(), "swarm.key"), 1u << 20); key.ok()) (void)applySwarmKey(ctx, *key);

  auto d = std::make_shared<Daemon>();
  Env env = daemonEnv(repo());
  env.set("LIBP2P_TCP_MUX", "false");
  ChildOptions co;
  co.argv = {bin(), "daemon", "--enable-gc", "--migrate=true"};
  co.env = env;
  co.buffer = d->out;
  co.ownGroup = false;  // a terminal's interrupt reaches it with the node
  auto child = Child::start(co);
  if (!child.ok()) return fail(child.error().msg);
  d->child = std::move(child.value());
  {
    std::lock_guard lk(mu_);
    // Checked under the lock that Reload and Stop take, so none of them can slip in between the
    // check and the handover. A newer run still waits for this one's latch, so cmd_ holds no
    // daemon of its own.
    if (ctx.done() || gen != gen_) {
      // A newer run or a stop came meanwhile: this daemon is nobody's.
      cmd_ = d;
      stopDaemon();
      return;
    }
    cmd_ = d;
    api_.set(api);
    secret_.set(secret);
  }
  auto watched = tasks_.spawn([d] {
    // wait returns false when its hour passes with the child still alive; the loop then simply
    // waits again.
    while (!d->child->wait(Duration(3600000))) {
    }
    logf("ipfs daemon stopped: {}", tail(d->out->text(), 400));
    // Set before the notify, so that a run woken by it finds gone already true.
    d->gone = true;
    d->exited.notify();
  });

  // The restart that follows a daemon that died or never answered.
  auto restart = [&](const std::string& why) {
    // A stale generation means that a Reload or Stop has taken over, and the restart is theirs to
    // decide.
    if (!setStatus(gen, why)) return;
    {
      std::lock_guard lk(mu_);
      // Stop or Reload may have taken the daemon out of cmd_ in the meantime; then its stop is
      // already under way.
      if (cmd_ == d) stopDaemon();
    }
    restartLater(ctx);
  };

  // A daemon nobody watches could end unnoticed: it is restarted instead.
  if (!watched.ok()) return restart("error: no thread to watch storage, restarting");
  bool ready = false;
  for (int i = 0; i < o_.readyTries && !ctx.done() && !d->gone; i++) {
    if (call(Ctx::withTimeout(ctx, o_.readyCall), "id").ok()) {
      ready = true;
      break;
    }
    // Pauses between tries, but wakes early when the daemon exits, so a failed start shows without
    // using up the tries.
    d->exited.wait(ctx, o_.readyStep);
  }
  if (ctx.done()) return;
  if (d->gone) return restart("error: storage stopped, restarting");
  if (!ready) return restart("error: daemon not answering");
  if (!setStatus(gen, "running")) return;

  // Proofs made in one sync are sent with the next. It starts empty, and a failed sync empties it
  // again.
  Proofs send;
  for (;;) {
    if (ctx.done()) return;
    if (d->gone) return restart("error: storage stopped, restarting");
    auto got = sync(ctx, send);
    if (!got.ok() && !ctx.done()) logf("storage sync: {}", got.error().msg);
    send = got.ok() ? Proofs(std::move(got.value())) : std::nullopt;
    d->exited.wait(ctx, syncEvery());
  }
}

// Recursive pins only, which leaves out the blocks pinned indirectly below them. An answer without
// a Keys object counts as no pins; a failed call is an error.
Result<std::vector<std::string>> Storage::pinned(const Ctx& ctx) {
  auto body = call(Ctx::withTimeout(ctx, o_.callLimit), "pin/ls", {{"type", {"recursive"}}});
  if (!body.ok()) return body.error();
  std::vector<std::string> out;
  auto j = parseJSON(*body);
  if (j.ok() && j->is_object())
    if (const json* keys = jfind(*j, "Keys"); keys && keys->is_object()) {
      out.reserve(keys->size());
      for (const auto& [cid, v] : keys->items()) out.push_back(cid);
    }
  return out;
}

// One exchange with the service. Failing to list the pins ends it before anything is sent, so an
// empty list is never reported in place of an unknown one.
Result<std::map<std::string, std::string>> Storage::sync(const Ctx& ctx, const Proofs& send) {
  auto have = pinned(ctx);
  if (!have.ok()) return have.error();
  pins = int64_t(have->size());
  // A failed call doesn't end the sync: the size from the last successful one is reported again.
  if (auto st = call(Ctx::withTimeout(ctx, o_.callLimit), "repo/stat", {{"size-only", {"true"}}}); st.ok()) {
    auto j = parseJSON(*st);
    const json* size = j.ok() && j->is_object() ? jfind(*j, "RepoSize") : nullptr;
    // A negative, fractional or missing size, or one above INT64_MAX, is stored as 0.
    bool fits = size && (size->is_number_unsigned() ? size->get<uint64_t>() <= uint64_t(INT64_MAX)
                                                    : size->is_number_integer() && size->get<int64_t>() >= 0);
    used = fits ? size->get<int64_t>() : 0;
  }

  Settings s = h_.settings();
  json body = {{"have", std::move(*have)}, {"usedBytes", used.load()}, {"maxGB", storageMaxGB(s.storageGB)}};
  // null says that there are no proofs to report from a previous sync, which differs from an empty
  // object: a sync that produced none.
  body["proofs"] = send ? json(*send) : json(nullptr);
  ClientRequest rq;
  rq.method = "POST";
  rq.url = apiBase() + "/v1/node/storage/sync";
  rq.headers.set("Authorization", "Bearer " + s.nodeToken);
  rq.headers.set("Content-Type", "application/json");
  rq.body = dumpJSON(body);
  rq.timeout = kSyncTimeout;
  rq.maxBody = kMaxSyncAnswer;
  rq.failOverMax = true;
  auto r = o_.syncClient->Do(ctx, rq);
  if (!r.ok()) return r.error();
  if (r->status != 200)
    return Error(fmt::format("sync {}: {}", r->status, r->body.substr(0, 300)), r->status);

  auto j = parseJSON(r->body);
  if (!j.ok()) return wrap("sync answer", j.error());
  if (!j->is_object()) return Error("sync answer: not a JSON object");
  struct Task {
    std::string block, nonce;
  };
  // The answer is decoded into locals and acted on only after rd.ok(), so a malformed one changes
  // no peers or pins.
  std::vector<std::string> pin, unpin, peers;
  std::vector<Task> tasks;
  std::string swarmKey;
  JReader rd(*j);
  rd.texts("pin", pin);
  rd.texts("unpin", unpin);
  rd.texts("peers", peers);
  rd.text("swarmKey", swarmKey);
  rd.objects("tasks", [&](JReader& t) {
    Task k;
    t.text("block", k.block);
    t.text("nonce", k.nonce);
    tasks.push_back(std::move(k));
  });
  if (!rd.ok()) return wrap("sync answer", *rd.error());

  size_t dialled = 0, dropped = 0;
  for (const auto& p : peers) {
    if (ctx.done()) break;
    // The count rises per attempt, whether or not the peer answers. Of 45 public and 2 refused
    // addresses, 40 are dialled and 7 dropped.
    if (!publicPeer(p) || dialled >= kMaxPeers) {
      dropped++;
      continue;
    }
    dialled++;
    // Both calls share this one limit, so a slow connect leaves less time for the peering.
    Ctx pc = Ctx::withTimeout(ctx, o_.peerLimit);
    (void)call(pc, "swarm/connect", {{"arg", {p}}});
    (void)call(pc, "swarm/peering/add", {{"arg", {p}}});
  }
  if (dropped)
    logf("storage: left out {} of {} peers (not a public address, or past {})", dropped, peers.size(),
         kMaxPeers);
  // Unpinning goes first: a cid named in both lists is removed and then queued to be pinned again.
  for (const auto& cid : unpin) (void)call(Ctx::withTimeout(ctx, o_.callLimit), "pin/rm", {{"arg", {cid}}});
  if (!unpin.empty())
    if (auto st = tasks_.spawn([this] { (void)call(life_, "repo/gc"); }); !st.ok())
      drops_.note("storage: a repo clean-up dropped until the next unpin: " + st.error().msg);
  for (const auto& cid : pin) queuePin(cid);
  // applySwarmKey is true only after it has stored a change; without that, each sync that carries
  // the key would restart the daemon.
  if (!swarmKey.empty() && applySwarmKey(ctx, swarmKey)) reloadLater();

  std::map<std::string, std::string> proofs;
  for (const auto& t : tasks) {
    if (ctx.done()) break;
    auto nonce = hexDecode(t.nonce);
    if (!nonce.ok()) continue;
    // offline makes the daemon read its own repository only, so a block that isn't held here
    // yields no proof instead of being fetched for it. Tasks that fail are left out of the map.
    auto block =
        call(Ctx::withTimeout(ctx, kProofRead), "block/get", {{"arg", {t.block}}, {"offline", {"true"}}});
    if (!block.ok()) continue;
    proofs[t.block + "|" + t.nonce] = storageProof(*nonce, *block);
  }
  return proofs;
}

void Storage::queuePin(const std::string& cid) {
  std::lock_guard lk(pinMu_);
  // The service may name a cid again while its pin is still queued or running; the set keeps it
  // from being queued twice.
  if (!pinning_.insert(cid).second) return;
  pinQueue_.push_back(cid);
  if (pinBusy_ >= o_.pinWorkers) return;
  pinBusy_++;
  // Without a thread the queue waits for the next pin to start a worker.
  if (auto st = tasks_.spawn([this] { pinWorker(); }); !st.ok()) {
    pinBusy_--;
    drops_.note("storage: a pin worker not started: " + st.error().msg);
  }
}

void Storage::reloadLater() {
  // The callers are inside the run that Reload cancels, so Reload gets a task of its own.
  reloadRetry_.arm("storage: a restart", [this] { return tasks_.spawn([this] { Reload(); }); });
}

void Storage::pinWorker() {
  for (;;) {
    std::string cid;
    {
      std::lock_guard lk(pinMu_);
      // Queue check and pinBusy_-- share the lock with queuePin, so a new cid either is seen by
      // this worker or finds the count already lowered and starts another.
      if (pinQueue_.empty() || life_.done()) {
        pinBusy_--;
        for (auto& c : pinQueue_) pinning_.erase(c);
        if (life_.done()) pinQueue_.clear();
        return;
      }
      cid = std::move(pinQueue_.front());
      pinQueue_.pop_front();
    }
    // Bound to life_, not to a run, so a Reload doesn't cancel the queue's work.
    auto r = call(Ctx::withTimeout(life_, kPinLimit), "pin/add", {{"arg", {cid}}, {"progress", {"false"}}});
    if (!r.ok()) logf("pin {}: {}", cid, r.error().msg);
    std::lock_guard lk(pinMu_);
    // Released after a failure too, so a later sync can queue the cid again.
    pinning_.erase(cid);
  }
}

// Returns true when the key was stored and the daemon must restart to use it; false both when
// nothing changed and when a step failed.
bool Storage::applySwarmKey(const Ctx& ctx, const std::string& key) {
  std::lock_guard lk(keyMu_);
  std::string r = repo();
  auto have = readFile(joinPath(r, "swarm.key"), 1u << 20);
  // The marker file is written last, after the settings and the key, so an attempt cut short is
  // done again from the start even if the key already matches.
  if (have.ok() && *have == key && fileExists(joinPath(r, ".pnet-2"))) return false;
  for (const auto& [k, v] : kPrivateKeys)
    if (auto st = setConfig(k, v); !st.ok()) {
      logf("storage: private network setting {}: {}", k, st.error().msg);
      return false;
    }
  if (auto st = writeFileAtomic(joinPath(r, "swarm.key"), key, 0600); !st.ok()) {
    logf("storage: swarm key: {}", st.error().msg);
    return false;
  }
  (void)writeFile(joinPath(r, ".pnet-2"), "", 0600);
  logf("storage: joined the Quorlin private network; restarting IPFS");
  return true;
}

}  // namespace q
