/*
 * Sees a new version through its first minutes after an update and brings the previous one back
 * when it fails. The watchdog process starts the new version and polls it; the new version itself
 * runs reportHealthy, which writes the health marker that the watchdog waits for. Where no
 * watchdog is alive, startupGuard counts the starts instead and rolls back after too many. They
 * share the update record on disk, and act only while its phase is "watching". The rest makes
 * calls to the local UI and finds and kills engine processes that lost their owner.
 */
#include "handover.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "legacy.h"
#include "node.h"
#include "updater.h"
#include "window.h"

namespace q {

Result<ClientResponse> localUI(const std::string& addr, const std::string& method, const std::string& path,
                               const std::string& body, Duration timeout) {
  // The port comes from the environment into the address: anything but digits could point it elsewhere.
  const std::string host = "127.0.0.1:";
  // An address without the loopback prefix leaves the port empty and so fails the check below.
  std::string port = startsWith(addr, host) ? addr.substr(host.size()) : "";
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return Error("invalid local address " + addr + " (QUORLIN_UI_PORT must be a port number)");
  // A redirect is returned as the answer itself, so the request and its body don't travel on to
  // another address.
  HttpClient c(ClientOptions{.timeout = timeout, .followRedirects = false, .shared = false});
  ClientRequest req;
  req.method = method;
  req.url = "http://" + addr + path;
  req.headers.set("X-Quorlin", "1");
  // For other methods the body argument is ignored.
  if (method == "POST") {
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    req.hasBody = true;
  }
  req.maxBody = 16u << 20;
  return c.Do(req);
}

bool handOver(const std::string& addr) {
  json tokens = json::object();
  for (auto& [k, v] : launchTokens()) tokens[k] = v;
  auto res = localUI(addr, "POST", "/api/show", dumpJSON(tokens));
  return res.ok() && res->status / 100 == 2;
}

// ---- the judgement

namespace {

constexpr Duration kWatchPoll = 200ms;
// A probe can block for seconds, so its result is reused for this long while the watch loop goes
// on polling.
constexpr Duration kNetProbeGap = 10s;
// Counted from the start of the new version, not from the deadline: with a deadline of 90 s, an
// offline computer is watched for 510 s more.
constexpr Duration kOfflineKeep = 600s;
constexpr Duration kHealthPoll = 250ms;
// How long reportHealthy waits for the hub to settle when no watchdog is alive; after that an
// answering UI is enough.
constexpr Duration kUnsettledOK = 300s;
constexpr Duration kHealthGiveUp = 1800s;
constexpr int64_t kBootsBeforeRollback = 2;

// Whole seconds, fractions dropped: 90 s gives "1m30s", 45 s gives "45s".
std::string secondsText(Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s >= 60 ? std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s" : std::to_string(s) + "s";
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One TCP connection to the host of a URL, within 5 s.
bool dialable(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = lower(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host, port;
  // An IPv6 host is full of colons, so its brackets mark where it ends: "[::1]:8080" gives host
  // "::1" and port "8080".
  if (startsWith(rest, "[")) {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    // Without a colon, rfind gives npos and substr keeps the whole text as the host.
    auto colon = rest.rfind(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (port.empty()) port = scheme == "http" || scheme == "ws" ? "80" : "443";
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // The addresses of the name are tried in turn until one accepts, and the 5 s wait applies to
  // each of them.
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also wakes poll, so SO_ERROR has to be read to tell it from an
      // accepted one.
      ok = ::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

Duration watchDeadline() { return 90s; }

// Works from its input alone, and the order of the tests is the rule. Health wins over an exit; a
// first exit earns a retry, a second one fails. Past the deadline a silent UI is a failure, and so
// is a missing health marker while the network works. Without network the version gets more time:
// at 120 s the answer is wait, at 600 s it is keptOffline.
std::pair<watchOutcome, std::string> watchDecide(const watchInput& in) {
  if (in.healthy) return {watchOutcome::healthy, ""};
  if (in.exited && in.exits < 2) return {watchOutcome::retry, "stopped on start (" + in.exitReason + ")"};
  if (in.exited) return {watchOutcome::fail, "stopped twice on start (" + in.exitReason + ")"};
  // Must come before the UI and network tests: until the deadline watchOnce leaves both fields
  // false without having checked anything.
  if (in.elapsed < in.deadline) return {watchOutcome::wait, ""};
  if (!in.uiAnswers)
    return {watchOutcome::fail, "window port not answering after " + secondsText(in.deadline)};
  if (in.networkUp)
    return {watchOutcome::fail, "not connected to the network after " + secondsText(in.deadline)};
  if (in.elapsed >= kOfflineKeep)
    return {watchOutcome::keptOffline, "network unreachable; kept without checking its connection"};
  return {watchOutcome::wait, ""};
}

bool uiAnswers(const std::string& addr) {
  auto r = localUI(addr, "GET", "/api/state");
  return r.ok() && r->status == 200;
}

bool networkUp() {
  std::string hub = getenvStr("QUORLIN_RELAY");
  if (hub.empty()) hub = kHubURL;
  return dialable(hub) && dialable(apiBase());
}

bool watchdogAlive() {
  std::string v = getenvStr("QUORLIN_WATCHDOG");
  char* end = nullptr;
  long p = std::strtol(v.c_str(), &end, 10);
  // The whole text must be one positive number: "12x" is refused, and zero or a negative number
  // doesn't name a single process.
  return !v.empty() && end && *end == 0 && p > 0 && pidAlive(pid_t(p));
}

// ---- rollback

std::string restorePrevious(const updateRecord& r) {
  // The time in the name keeps copies set aside by earlier rollbacks from being overwritten.
  std::string bad = r.restore + ".old-bad-" + std::to_string(unixNow());
  if (!r.saved.empty() && fileExists(r.saved)) {
    // The failed version must leave its place before the kept copy can move in. If either rename
    // fails, the previous version is started from where it lies, at prevRun.
    if (fileExists(r.restore) && ::rename(r.restore.c_str(), bad.c_str()) != 0) {
      logf("can't move {} aside ({}); starting the kept copy in place", r.restore, sysText(errno));
      return r.prevRun;
    }
    if (::rename(r.saved.c_str(), r.restore.c_str()) != 0) {
      logf("can't put {} back ({}); starting it in place", r.saved, sysText(errno));
      return r.prevRun;
    }
    // What is moved and what is started are separate fields: restore names the renamed path, exe
    // the program to run.
    return r.exe;
  }
  // Without a kept copy, the failed version is still set aside, and prevRun is used if it exists.
  if (!r.restore.empty() && fileExists(r.restore)) (void)::rename(r.restore.c_str(), bad.c_str());
  return !r.prevRun.empty() && fileExists(r.prevRun) ? r.prevRun : "";
}

Status doRollback(const std::string& dataDir, const std::string& reason, const updateRecord& r) {
  // The record is written before any file moves, so the failed version stays noted even if the
  // restore or the start below fails. Leaving the phase "watching" also stops the watchdog and
  // startupGuard from judging this update again.
  editUpdateRecord(dataDir, [&](updateRecord& e) {
    e.noteFail(r.to, reason);
    e.phase = "rolled-back";
    e.last = "rolled back " + r.to + ": " + reason;
  });
  std::string path = restorePrevious(r);
  if (path.empty()) return Error("the previous version is gone; nothing to start");
  auto v = startVersion(path, r.args, false);
  if (!v.ok()) return v.error();
  logf("started {} again ({}, pid {})", r.from, path, v->proc->pid());
  return {};
}

void rollbackWith(const std::string& dataDir, const std::string& reason, const updateRecord& r) {
  logf("rolling back {} → {}: {}", r.to, r.from, reason);
  // Engines whose owner has died are cleared first, so the previous version doesn't start beside
  // them.
  stopOwnedOrphans(dataDir);
  if (Status st = doRollback(dataDir, reason, r); !st.ok()) logf("rollback failed: {}", st.error().msg);
}

// ---- the watchdog

namespace {

struct watchResult {
  watchOutcome outcome;
  std::string reason;
  pid_t pid = 0;
};

// Starts the new version and polls it until watchDecide says something other than wait. The
// attempts argument is the number of earlier tries that ended in an exit.
watchResult watchOnce(const std::string& dir, const std::string& addr, Duration deadline, int attempts,
                      const updateRecord& r) {
  auto v = startVersion(r.exe, r.args, true);
  // Pid 0 tells runWatchdog that there is no process to kill.
  if (!v.ok()) return {watchOutcome::fail, "can't start: " + v.error().msg, 0};
  pid_t pid = v->proc->pid();
  auto t0 = Clock::now();
  std::optional<Clock::time_point> lastNet;
  bool net = false;
  for (;;) {
    watchInput in;
    in.deadline = deadline;
    in.elapsed = std::chrono::duration_cast<Duration>(Clock::now() - t0);
    healthMarker m = readHealthMarker(dir);
    // Version and pid must both match, so a marker written by another process doesn't vouch for
    // this one.
    in.healthy = m.version == r.to && m.pid == pid;
    if (auto ex = v->exited()) {
      in.exited = true;
      // On the first try attempts is 0, so an exit counts as 1 and gives retry; on the second it
      // counts as 2 and gives fail.
      in.exits = attempts + 1;
      // An empty exit text is a clean exit, which still counts as having stopped on start.
      in.exitReason = ex->empty() ? "exit status 0" : *ex;
    }
    // These checks can block and matter only once the deadline has passed, so they are left out
    // before it.
    if (!in.healthy && !in.exited && in.elapsed >= deadline) {
      in.uiAnswers = uiAnswers(addr);
      if (!lastNet || Clock::now() - *lastNet > kNetProbeGap) {
        net = networkUp();
        lastNet = Clock::now();
      }
      in.networkUp = net;
    }
    auto [out, why] = watchDecide(in);
    if (out == watchOutcome::healthy || out == watchOutcome::keptOffline) {
      logf("watchdog: {} (pid {}) is healthy after {:.1f}s {}", r.to, pid, secondsSince(t0), why);
      return {out, why, pid};
    }
    if (out == watchOutcome::retry || out == watchOutcome::fail) return {out, why, pid};
    std::this_thread::sleep_for(kWatchPoll);
  }
}

}  // namespace

// Needs a record in phase "watching". The marker file is deleted before the first start, so the
// one watchOnce finds later was written during this watch.
void runWatchdog() {
  std::string dir = dataDir();
  (void)makeDirs(dir, 0700);
  openLogFile(joinPath(dir, "quorlin.log"));
  updateRecord r = loadUpdateRecord(dir);
  if (r.phase != "watching" || r.exe.empty()) {
    // Printed as JSON, so an empty phase shows up as a pair of quotes.
    json ph = r.phase;
    logf("watchdog: nothing to watch (phase {})", dumpJSON(ph));
    return;
  }
  ::unlink(joinPath(dir, "update-healthy.json").c_str());
  logf("watchdog: starting {} ({}), previous {} kept at {}", r.to, r.exe, r.from, r.saved);
  // The loop needs no bound of its own: a second exit makes watchDecide answer fail, which
  // returns.
  for (int attempt = 0;; attempt++) {
    watchResult w = watchOnce(dir, uiAddr(), watchDeadline(), attempt, r);
    switch (w.outcome) {
      case watchOutcome::healthy:
      // A version kept offline is recorded as a success too, so later starts don't count against
      // it.
      case watchOutcome::keptOffline:
        editUpdateRecord(dir, [&](updateRecord& e) { e.succeeded(r.to); });
        return;
      case watchOutcome::retry:
        logf("watchdog: {} {}; starting it once more", r.to, w.reason);
        editUpdateRecord(dir, [&](updateRecord& e) { e.noteFail(r.to, w.reason); });
        std::this_thread::sleep_for(1s);
        continue;
      default:
        // A version that failed without exiting is still running, and has to go before its files
        // are moved and the previous version starts.
        if (w.pid > 0 && pidAlive(w.pid)) killTree(w.pid);
        rollbackWith(dir, w.reason, r);
        return;
    }
  }
}

// Runs inside the new version and blocks until it has a verdict. The marker carries this process's
// own pid, which watchOnce compares with the pid it started.
void reportHealthy(const HandoverHooks& h) {
  const std::string& dir = h.dataDir;
  updateRecord r = loadUpdateRecord(dir);
  if (r.phase != "watching" || r.to != kVersion) return;
  auto t0 = Clock::now();
  std::string hub;
  for (;;) {
    bool ui = uiAnswers(h.uiAddr);
    hub = h.hubStatus();
    // Blocked, disabled, signed out or running elsewhere are settled answers as much as connected
    // is: the version got as far as learning its state. "connecting" or an empty word keeps the
    // loop waiting.
    bool settled = hub == "blocked" || hub == "disabled" || hub == "connected" || hub == "elsewhere" ||
                   hub == "signed-out";
    // While a watchdog lives, an unsettled hub is not passed over here, because the watchdog
    // applies its own deadline and network test.
    if (ui && (settled || (!watchdogAlive() && Clock::now() - t0 > kUnsettledOK))) break;
    // Gives up without a marker, which leaves the record in "watching" for startupGuard to count.
    if (Clock::now() - t0 > kHealthGiveUp) return;
    std::this_thread::sleep_for(kHealthPoll);
  }
  Status st = writeHealthMarker(dir, healthMarker{kVersion, ::getpid(), unixNow()});
  if (!st.ok()) logf("update: can't save the health marker: {}", st.error().msg);
  logf("update: {} is healthy (hub {}, {:.1f}s after start)", kVersion, hub, secondsSince(t0));
  // With no watchdog to read the marker, this process closes the record itself, unless the record
  // names another version by now.
  if (!watchdogAlive())
    editUpdateRecord(dir, [](updateRecord& e) {
      if (e.to == kVersion) e.succeeded(kVersion);
    });
}

// Returns true only when the previous version has been started in place of this one. A live
// watchdog makes it stand back, so the two don't both roll back.
bool startupGuard(const std::string& dataDir) {
  updateRecord r = loadUpdateRecord(dataDir);
  if (r.phase != "watching" || r.to != kVersion || watchdogAlive()) return false;
  // An earlier start of this version became healthy but the record was not closed. The pid isn't
  // compared, since that start had a different one.
  if (readHealthMarker(dataDir).version == kVersion) {
    editUpdateRecord(dataDir, [](updateRecord& e) { e.succeeded(kVersion); });
    return false;
  }
  updateRecord e = editUpdateRecord(dataDir, [](updateRecord& x) { x.boots++; });
  // The count includes the current start: the first and second go on, the third rolls back.
  if (e.boots <= kBootsBeforeRollback) return false;
  logf("update: {} started {} times without becoming healthy; rolling back to {}", kVersion, e.boots, e.from);
  Status st = doRollback(dataDir, std::to_string(e.boots) + " starts without becoming healthy", e);
  if (!st.ok()) logf("rollback failed: {}", st.error().msg);
  return st.ok();
}

// ---- processes left behind

bool underDir(const std::string& path, const std::string& dir) {
  if (path.empty() || dir.empty()) return false;
  // Resolves "." and ".." in the text alone; symbolic links are not followed.
  std::string p = std::filesystem::path(path).lexically_normal().string();
  std::string d = std::filesystem::path(dir).lexically_normal().string();
  while (d.size() > 1 && endsWith(d, "/")) d.pop_back();
  if (p == d) return false;
  // The added slash stops "/data/q2/x" from counting as inside "/data/q".
  return startsWith(p, d == "/" ? d : d + "/");
}

// Walks down from root and descends through children that run from elsewhere too, so an engine
// started by way of a shell is still found.
std::vector<pid_t> ownedOf(const std::vector<procInfo>& procs, pid_t root, const std::string& dir) {
  std::multimap<pid_t, const procInfo*> kids;
  for (auto& p : procs) kids.emplace(p.PPID, &p);
  std::vector<pid_t> out;
  std::function<void(pid_t, int)> visit = [&](pid_t p, int depth) {
    // Bounds the recursion should the process list contain a loop of parents.
    if (depth > 20) return;
    auto [b, e] = kids.equal_range(p);
    for (auto it = b; it != e; ++it) {
      const procInfo* c = it->second;
      if (c->PID == p) continue;
      if (underDir(c->Exe, dir)) out.push_back(c->PID);
      visit(c->PID, depth + 1);
    }
  };
  visit(root, 0);
  return out;
}

// Climbs from each process in dir past the ancestors that also run from dir; the first one outside
// decides. If engine 300 has parent 200, also in dir, and the parent of 200 is 1, both are orphans
// unless process 1 is a Quorlin program.
std::vector<pid_t> orphansOf(const std::vector<procInfo>& procs, const std::string& dir, pid_t self) {
  std::map<pid_t, const procInfo*> byID;
  for (auto& p : procs) byID.emplace(p.PID, &p);
  std::vector<pid_t> out;
  for (auto& q : procs) {
    if (q.PID == self || !underDir(q.Exe, dir)) continue;
    pid_t anc = q.PPID;
    for (int step = 0; step < 20; step++) {
      auto it = byID.find(anc);
      if (it == byID.end() || !underDir(it->second->Exe, dir)) break;
      anc = it->second->PPID;
    }
    auto it = byID.find(anc);
    // An ancestor missing from the list has exited or can't be seen, and counts as no owner.
    bool owned = it != byID.end() && (anc == self || quorlinExeName(it->second->Exe));
    if (!owned) out.push_back(q.PID);
  }
  return out;
}

std::vector<pid_t> ownedDescendants(const std::string& dir) { return ownedOf(listProcs(), ::getpid(), dir); }

// Returns as soon as the processes are gone; those left at the limit are killed, without waiting
// for them to disappear.
void waitGone(const std::vector<pid_t>& pids, Duration limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    bool any = false;
    for (pid_t p : pids) any = any || pidAlive(p);
    if (!any) return;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(100ms);
  }
  for (pid_t p : pids)
    if (pidAlive(p)) ::kill(p, SIGKILL);
}

void stopOwnedOrphans(const std::string& dataDir) {
  if (dataDir.empty()) return;
  std::vector<pid_t> orphans = orphansOf(listProcs(), dataDir, ::getpid());
  if (orphans.empty()) return;
  std::vector<std::string> ids;
  for (pid_t p : orphans) ids.push_back(std::to_string(p));
  logf("stopping {} engine process(es) left over by an earlier run: [{}]", orphans.size(), join(ids, " "));
  for (pid_t p : orphans) ::kill(p, SIGKILL);
  waitGone(orphans, 5s);
}

}  // namespace q
