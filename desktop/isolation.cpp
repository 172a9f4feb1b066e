/*
 * Sets up an internal container network and the proxy container attached to it, and gives the app
 * the proxy's address and token. One process-wide IsoState holds the outcome under its mutex.
 * Isolated is the way in: it answers from that state, waits for a set-up already running, or
 * starts setupIsolation on a thread that records the result and wakes the waiters. The address and
 * token helpers read the same state, so they give nothing usable before a first success. Container
 * names, subnet and the proxy's fixed address all derive from the runtime prefix.
 */
#include "isolation.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "archive.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "containers.h"

namespace q {

#ifndef QUORLIN_EGRESS_DIGEST
#define QUORLIN_EGRESS_DIGEST "EGRESS_DIGEST"
#endif
#ifndef QUORLIN_MAKER_REGISTRY
#define QUORLIN_MAKER_REGISTRY "cr.quorlin.net"
#endif

namespace {

constexpr auto kFailHold = std::chrono::seconds(600);

// mu guards every field. ok, err, gateway, addr and token are the standing verdict; lastGateway
// and lastErr are only the latest round's outcome for those who waited, and may hold a "stopped"
// that the verdict leaves out.
struct IsoState {
  std::mutex mu;
  std::condition_variable cv;  // a set-up ended
  bool ok = false;
  std::string err;
  std::optional<Clock::time_point> at;
  std::string gateway;
  std::string addr;
  std::string token;
  bool busy = false;        // a set-up runs now
  uint64_t rounds = 0;      // set-ups ended
  std::string lastGateway;  // of the set-up that ended last, and its outcome
  std::optional<Error> lastErr;
};

IsoState& iso() {
  // Never freed, so a thread still running while the process exits does not meet a destroyed
  // mutex.
  static auto* s = new IsoState();
  return *s;
}

std::string cut(const CmdResult& r, size_t n) {
  return fmt::format("{} {}", r.err ? r.err->msg : "<nil>", cutTail(trim(r.out), n));
}

std::string urlHost(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return "";
  url.remove_prefix(p + 3);
  auto end = url.find_first_of("/?#");
  return std::string(url.substr(0, end));
}

}  // namespace

std::string runtimePrefixOf(std::string_view p) {
  // An unfit name is replaced whole, not repaired: "my-node" passes, while "-a", "a--b" and "Node"
  // all give the default.
  bool plain = !p.empty() && p.size() <= 32 && p.front() != '-' && p.back() != '-' &&
               p.find("--") == std::string_view::npos;
  for (char c : p)
    if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') plain = false;
  return plain ? std::string(p) : std::string(kRuntimePrefix);
}

const std::string& runtimePrefix() {
  // Evaluated once, so names stay the same for the life of the process and the warning appears at
  // most once.
  static const std::string prefix = [] {
    std::string env = getenvStr("QUORLIN_RUNTIME_PREFIX");
    std::string p = runtimePrefixOf(env);
    if (!env.empty() && p != env)
      logf("containers: QUORLIN_RUNTIME_PREFIX {} is no plain name; using {}",
           archive_detail::quote(cutTail(env, 64)), p);
    return p;
  }();
  return prefix;
}

std::string runtimeName(std::string_view what) { return runtimePrefix() + "-" + std::string(what); }
std::string isolationNet() { return runtimeName("net"); }
std::string egressName() { return runtimeName("egress"); }

std::string isolationSubnet(std::string_view prefix) {
  unsigned third = 77;
  if (prefix != kRuntimePrefix) {
    uint32_t h = 2166136261u;  // FNV-1a: the same prefix gets the same range in every process
    for (unsigned char c : prefix) h = (h ^ c) * 16777619u;
    // The remainder is 0 to 169, so the third number runs from 78 to 247 and never meets the
    // default's 77. Two other prefixes can still hash to the same range.
    third = 78 + h % 170;
  }
  return fmt::format("10.231.{}.0/24", third);
}

std::string isolationSubnet() { return isolationSubnet(runtimePrefix()); }

std::string egressIP() {
  std::string net = isolationSubnet();
  return net.substr(0, net.rfind(".0/")) + ".2";
}

std::string egressHostEntry() { return std::string(kEgressHost) + ":" + egressIP(); }

std::string egressImage() {
  static const RE2 pinned(R"re(^[a-z0-9.:/_-]+(:[A-Za-z0-9._-]+)?@sha256:[0-9a-f]{64}$)re");
  std::string env = getenvStr("QUORLIN_EGRESS_IMAGE");
  // An image from the environment counts only when pinned by digest; one with a mere tag is passed
  // over for the built-in name.
  if (!env.empty() && RE2::FullMatch(env, pinned)) return env;
  return QUORLIN_MAKER_REGISTRY "/quorlin/egress:1@sha256:" QUORLIN_EGRESS_DIGEST;
}

std::string IsolationState() {
  auto& s = iso();
  std::lock_guard lk(s.mu);
  // err is cleared only by a success, so a retry after a failure still shows "failed" until it
  // succeeds.
  if (s.ok) return "ok";
  return s.err.empty() ? "" : "failed";
}

std::pair<std::string, std::string> egressAuth() {
  auto& s = iso();
  // Both are copied under one lock, so the address and token come from the same set-up.
  std::lock_guard lk(s.mu);
  return {s.addr, s.token};
}

void setEgressAuth(ClientRequest& req) {
  auto [addr, token] = egressAuth();
  // The token is attached only if the URL's host and port equal the proxy's exactly, so requests
  // to other servers do not carry it.
  if (!addr.empty() && urlHost(req.url) == addr) req.headers.set(kEgressHeader, token);
}

std::string endpoint(const std::string& container, int port) {
  std::string addr = egressAuth().first;
  if (addr.empty() || container.empty()) return "";
  return "http://" + addr + "/to/" + container + "/" + std::to_string(port);
}

bool Containers::egressRunning(const Ctx& ctx) {
  CmdResult r = run(ctx, Duration(20000), {"inspect", "-f", "{{.State.Running}}", egressName()});
  // A failed command counts as not running, which covers a container that no longer exists.
  return r.ok() && trim(r.out) == "true";
}

// The set-up runs on the driver's own context, so a caller that gives up never ends it half-way
// or records its own end as the runtime's failure; callers wait for it on their own contexts.
Status Containers::Isolated(const Ctx& ctx, const std::string& gateway) {
  auto& s = iso();
  // Registered before the lock is taken: a context that has already ended runs it at once.
  CancelHook wake(ctx, [&s] {
    // Taking the mutex before notifying closes the gap between a waiter's test of ctx.done() and
    // its sleep; without it the wake-up could be lost.
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  auto gaveUp = [&] { return Error("container isolation: " + ctx.err(), 0, "canceled"); };
  std::unique_lock lk(s.mu);
  bool looked = false;  // the proxy was found not running since the last set-up ended
  for (;;) {
    if (ctx.done()) return gaveUp();
    if (s.busy) {
      uint64_t round = s.rounds;
      s.cv.wait(lk, [&] { return !s.busy || ctx.done(); });
      if (ctx.done()) return gaveUp();
      // A new round for the same gateway is this caller's answer too. If the round was for another
      // gateway, or the thread could not start and no round was counted, the loop decides afresh.
      if (s.rounds != round && s.lastGateway == gateway) {
        if (s.lastErr) return *s.lastErr;
        return okStatus();
      }
      looked = false;
      continue;
    }
    if (s.ok && gateway == s.gateway && !looked) {
      uint64_t round = s.rounds;
      // The inspect command may take up to 20 s, so other callers must not be kept off the state
      // meanwhile.
      lk.unlock();
      bool running = egressRunning(ctx);
      lk.lock();
      if (ctx.done()) return gaveUp();  // the caller's end says nothing about the proxy
      if (running) return okStatus();
      // If a set-up ended during the inspect, the finding is about the old proxy and is dropped.
      // Otherwise looked makes the next turn skip this branch and go on to a new set-up, unless
      // one is already running.
      looked = s.rounds == round;
      continue;
    }
    if (!s.ok && !s.err.empty() && s.at && Clock::now() - *s.at < kFailHold && gateway == s.gateway)
      return Error(s.err);
    break;
  }
  // Set under the same hold of the lock that saw it clear, so two callers cannot both start a
  // set-up.
  s.busy = true;
  // Joining with mu held cannot deadlock: the old thread cleared busy in its last locked section
  // and needs the mutex no more.
  if (setup_.joinable()) setup_.join();  // the last one has ended: busy was clear
  auto started = startThread(setup_, [this, gateway, began = Clock::now()] {
    // The slow commands run without the lock; it is taken only afterwards, to record the result.
    auto done = setupIsolation(life_, gateway);
    auto& s = iso();
    std::lock_guard lk(s.mu);
    if (done.ok()) {
      s.ok = true;
      s.err.clear();
      s.gateway = gateway;
      s.addr = done->first;
      s.token = done->second;
      s.lastErr.reset();
    } else if (life_.done()) {
      // The node is stopping: no verdict on the runtime.
      s.lastErr = Error("container isolation: stopped", 0, "canceled");
    } else {
      s.at = began;
      s.err = "container isolation: " + done.error().msg;
      s.ok = false;
      // With no address, endpoint gives "" and setEgressAuth adds no header, so the old token goes
      // unused.
      s.addr.clear();
      logf("{}", s.err);
      s.lastErr = Error(s.err);
    }
    s.busy = false;
    s.rounds++;
    s.lastGateway = gateway;
    s.cv.notify_all();
  });
  if (!started.ok()) {
    // Nothing recorded: whoever waits tries the set-up itself.
    s.busy = false;
    s.cv.notify_all();
    return Error("container isolation: no thread for its set-up: " + started.error().msg);
  }
  for (;;) {
    // Read before the wait first releases the lock. The new thread needs that lock to record its
    // result, so its round cannot end unseen.
    uint64_t round = s.rounds;
    s.cv.wait(lk, [&] { return s.rounds != round || ctx.done(); });
    if (ctx.done()) return gaveUp();
    if (s.lastGateway == gateway) {
      if (s.lastErr) return *s.lastErr;
      return okStatus();
    }
  }
}

// The proxy's address and token once it answers.
Result<std::pair<std::string, std::string>> Containers::setupIsolation(const Ctx& ctx,
                                                                       const std::string& gateway) {
  // Each step returns at its first failure and undoes nothing. A later attempt copes with the
  // remains: it reuses the network and replaces the proxy by name.
  std::string image = egressImage();
  // With the default digest text in the name, the set-up ends here before any container command
  // runs.
  if (image.find("EGRESS_DIGEST") != std::string::npos) return Error("gateway image not published yet");
  const std::string net = isolationNet(), proxy = egressName();
  CmdResult ni = run(ctx, Duration(30000), {"network", "inspect", net});
  if (!ni.ok()) {
    // The subnet is given explicitly because the proxy later joins at a fixed address inside it.
    CmdResult nc = run(ctx, Duration(30000),
                       {"network", "create", "--internal", "--disable-dns", "--subnet", isolationSubnet(),
                        "--label", "quorlin=1", net});
    if (!nc.ok()) return Error("create network: " + cut(nc, 200));
  } else if (!parseJSON(trim(ni.out)).ok()) {
    return Error(
        fmt::format("{} network inspect {} answered no JSON: {}", cli(), net, cutTail(trim(ni.out), 200)));
  } else if (ni.out.find("\"Internal\": true") == std::string::npos &&
             ni.out.find("\"internal\": true") == std::string::npos) {
    // An existing network of this name is refused rather than changed, since containers on a
    // network that is not internal could reach the outside directly.
    return Error(net + " exists but is not internal");
  }
  // A pinned image already present is the image the pin names: no registry is asked.
  if (!run(ctx, Duration(30000), {"image", "inspect", "--format", "{{.Id}}", image}).ok()) {
    CmdResult pl = run(ctx, Duration(900000), {"pull", image});
    if (!pl.ok()) return Error("pull gateway: " + cut(pl, 200));
  }
  // 24 random bytes make 48 hex digits, new for each set-up. Until the new pair is recorded,
  // egressAuth still returns the previous one.
  std::string token = hexEncode(randomBytes(24));
  (void)run(ctx, Duration(30000), {"rm", "-f", proxy});
  std::vector<std::string> args = {"run", "-d", "--name", proxy, "--label", "quorlin=1", "--restart",
                                   "unless-stopped", "--network", "bridge", "-p", "127.0.0.1::8090",
                                   "--read-only", "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
                                   "--memory", "128m", "--pids-limit", "256",
                                   // The token stays out of the command line: the value comes from
                                   // the command's environment.
                                   "-e", "EGRESS_TOKEN", "-e", "EGRESS_GATEWAY=" + gateway};
  // Podman has no host-gateway name: the gateway's own bridge address is handed over.
  std::string gwHost = urlHost(gateway);
  // Drops the port, because the host mapping takes an address alone; a host without a port stays
  // whole.
  gwHost = gwHost.substr(0, gwHost.rfind(':'));
  in_addr gwIP{};
  std::string alias = kind() == "docker" ? "host.docker.internal" : "host.containers.internal";
  // Only a literal IPv4 address is mapped as it stands.
  if (inet_pton(AF_INET, gwHost.c_str(), &gwIP) == 1) args.insert(args.end(), {"--add-host", alias + ":" + gwHost});
  else if (kind() == "docker") args.insert(args.end(), {"--add-host", alias + ":host-gateway"});
  args.push_back(image);
  CmdResult rr = run(ctx, Duration(120000), args, {{"EGRESS_TOKEN", token}});
  if (!rr.ok()) return Error("start gateway: " + cut(rr, 300));
  // Containers are given this fixed address through egressHostEntry, so the proxy must have
  // exactly that one.
  CmdResult cn = run(ctx, Duration(30000), {"network", "connect", "--ip", egressIP(), net, proxy});
  if (!cn.ok()) return Error("connect gateway: " + cut(cn, 200));
  CmdResult pr = run(ctx, Duration(30000), {"port", proxy, "8090"});
  std::string line = trim(pr.out);
  // Several bindings would be printed one to a line; the first is used.
  line = trim(line.substr(0, line.find('\n')));
  int port = 0;
  if (auto c = line.rfind(':'); c != std::string::npos) {
    std::string digits = line.substr(c + 1);
    for (char ch : digits) {
      // Testing the size before the next digit is added keeps the value at 655,359 or less, so it
      // cannot overflow. The test after the loop catches a last digit that went over, and 0 stands
      // for no usable port.
      if (ch < '0' || ch > '9' || port > 65535) {
        port = 0;
        break;
      }
      port = port * 10 + (ch - '0');
    }
    if (port > 65535) port = 0;
  }
  if (!pr.ok()) return Error(fmt::format("gateway port: {} {}", pr.err->msg, archive_detail::quote(line)));
  if (port == 0)
    return Error(
        fmt::format("gateway port: {} port {} 8090 answered {}", cli(), proxy, archive_detail::quote(line)));
  std::string addr = "127.0.0.1:" + std::to_string(port);
  HttpClient client(ClientOptions{.timeout = Duration(2000), .followRedirects = false, .shared = false});
  // Up to 30 tries with a second's pause after each. A try may last 2 s, so a silent proxy takes
  // about 90 s to give up on.
  for (int i = 0; i < 30; i++) {
    ClientRequest rq;
    rq.url = "http://" + addr + "/to/";
    rq.maxBody = 1024;
    if (client.Do(rq).ok()) {
      logf("isolation: containers use {}; the app reaches them through {}", net, addr);
      return std::pair{addr, token};
    }
    if (!sleepCtx(ctx, std::chrono::seconds(1))) return Error(ctx.err());
  }
  return Error("gateway did not answer");
}

}  // namespace q
