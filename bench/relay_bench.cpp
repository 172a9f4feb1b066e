// Member relay benchmark, as ratios measured in one run: a 50 MiB answer relayed between two
// node processes through the fake hub, against the same bytes over one direct loopback HTTP
// call; how much each node's peak memory grew per relayed message, against its size; and a
// 10 MiB relayed answer while four strangers send the serving node junk at full speed,
// against the same answer with nobody sending junk.
// The nodes' direct links are off (this measures the hub path, and no node asks a public
// name for a STUN server); the strangers send no faster than the fake hub hands their junk
// on, so it holds at most kHubQueueCap for the nodes; each phase has a time bound, past which
// the bench fails saying which phase stalled and what the hub holds for the nodes.
// Usage: bench_relay_bench [path of the quorlin program]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/proc.h"
#include "base/util.h"
#include "base/ws_client.h"
#include "config.h"
#include "fakes/fake_hub.h"
#include "relay.h"

using namespace q;
using namespace q::test;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// VmRSS or VmHWM of a process, in KiB.
long statusKiB(pid_t pid, const char* key) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/status").valueOr("");
  auto at = s.find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(s.c_str() + at + std::strlen(key) + 1, nullptr, 10);
}

// Lets the peak mark start again from the present size.
void resetPeak(pid_t pid) {
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

struct NodeProc {
  std::string dir;
  int port = 0;
  std::unique_ptr<Child> child;
  NodeProc(const std::string& bin, const std::string& id, const std::string& hubURL, const std::string& target) {
    char tmpl[] = "/tmp/quorlin-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto st = Store::open(dir);
    (*st)->Update([&](Settings& s) {
      s.session = "sess-" + id;
      s.nodeId = id;
      s.nodeToken = "tok-" + id;
    });
    st->reset();
    port = listenTCP("127.0.0.1:0")->port();
    Env e = Env::current();
    e.set("QUORLIN_DATA", dir);
    e.set("QUORLIN_UI_PORT", std::to_string(port));
    e.set("QUORLIN_API", "http://127.0.0.1:9");
    e.set("QUORLIN_RELAY", hubURL);
    e.set("QUORLIN_NO_UPDATE", "1");
    e.set("QUORLIN_MESH", "off");
    if (target.empty()) e.unset("QUORLIN_RELAY_TARGET");
    else e.set("QUORLIN_RELAY_TARGET", target);
    ChildOptions co;
    // The node goes with the bench, also when the bench is killed or fails a phase.
    co.argv = {"setpriv", "--pdeathsig", "KILL", "--", bin, "--headless"};
    co.env = e;
    co.logPath = dir + "/out.txt";
    auto c = Child::start(co);
    if (!c) {
      std::fprintf(stderr, "%s: %s\n", bin.c_str(), c.error().msg.c_str());
      std::exit(1);
    }
    child = std::move(*c);
  }
  ~NodeProc() {
    child->stop();
    (void)removeAll(dir);
  }
};

constexpr size_t kHubQueueCap = 64u << 20;
constexpr Duration kPhaseLimit = std::chrono::seconds(120);

// Fails the bench when a phase outlasts its bound: a stalled node ends the run with a line
// that names the phase, instead of an endless wait while the hub's queue grows.
class PhaseWatch {
 public:
  explicit PhaseWatch(const FakeHub& hub) : hub_(hub), th_([this] { watch(); }) {}
  ~PhaseWatch() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  // The nodes' data folders, named (and left, with the nodes' logs) when a phase stalls.
  void keep(std::string dir) {
    std::lock_guard lk(mu_);
    dirs_ += " " + dir;
  }
  void begin(const char* name, Duration limit = kPhaseLimit) {
    std::lock_guard lk(mu_);
    name_ = name;
    until_ = Clock::now() + limit;
    limit_ = limit;
    cv_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lk(mu_);
    while (!done_) {
      if (name_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto until = until_;
      if (cv_.wait_until(lk, until, [&] { return done_ || until_ != until; })) continue;
      std::fprintf(stderr,
                   "relay bench: %s did not finish within %lld s; the fake hub holds %.1f MiB for the nodes; "
                   "their folders, with their logs, are left:%s\n",
                   name_.c_str(), (long long)std::chrono::duration_cast<std::chrono::seconds>(limit_).count(),
                   double(hub_.queued()) / (1 << 20), dirs_.c_str());
      std::_Exit(1);  // the nodes end with the bench (their parent-death signal)
    }
  }
  const FakeHub& hub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_, dirs_;
  Clock::time_point until_{};
  Duration limit_{};
  bool done_ = false;
  std::thread th_;
};

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::string bin = argc > 1 ? argv[1] : self.substr(0, self.rfind('/')) + "/../quorlin";
  const size_t size = 50u << 20;
  std::string answer(size, '\0');
  for (size_t i = 0; i < size; i++) answer[i] = char(i * 131);
  const size_t tenSize = 10u << 20;
  HttpServer site(ServerOptions{[&](ServerRequest& q, ResponseWriter& w) {
    size_t n = q.path == "/ten" ? tenSize : answer.size();
    w.headers().set("Content-Length", std::to_string(n));
    w.write(std::string_view(answer).substr(0, n));
  }});
  auto l = listenTCP("127.0.0.1:0");
  int sitePort = l->port();
  site.start(std::move(*l));
  std::string siteURL = "http://127.0.0.1:" + std::to_string(sitePort);

  FakeHub hub;
  std::map<std::string, std::string> members{{"tok-n-a", "n-a"}, {"tok-n-b", "n-b"}};
  for (int i = 0; i < 4; i++) members["tok-n-junk" + std::to_string(i)] = "n-junk" + std::to_string(i);
  hub.forwardRelay(members);
  PhaseWatch phase(hub);
  phase.begin("the start of the nodes");
  NodeProc a(bin, "n-a", hub.url(), "");
  NodeProc b(bin, "n-b", hub.url(), siteURL);
  phase.keep(a.dir);
  phase.keep(b.dir);
  if (!hub.waitSessions(2, 20s)) {
    std::fprintf(stderr, "the nodes did not reach the hub\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);

  ClientOptions copt;
  copt.shared = false;
  HttpClient c(copt);
  auto fetch = [&](const std::string& url, size_t want = 50u << 20) {
    ClientRequest r;
    r.url = url;
    auto t0 = Clock::now();
    auto res = c.Do(r);
    double s = secs(Clock::now() - t0);
    if (!res || res->status != 200 || res->body.size() != want) {
      std::fprintf(stderr, "%s: %s\n", url.c_str(), res ? std::to_string(res->status).c_str() : res.error().msg.c_str());
      std::exit(1);
    }
    return s;
  };
  std::string relayURL = "http://127.0.0.1:" + std::to_string(a.port) + "/relay/n-b/big";
  phase.begin("the 50 MiB answers");
  fetch(relayURL);  // warm both paths once
  fetch(siteURL + "/big");

  double bestDirect = 1e9, bestRelay = 1e9;
  long growA = 0, growB = 0;
  for (int i = 0; i < 5; i++) {
    bestDirect = std::min(bestDirect, fetch(siteURL + "/big"));
    long rssA = statusKiB(a.child->pid(), "VmRSS:"), rssB = statusKiB(b.child->pid(), "VmRSS:");
    resetPeak(a.child->pid());
    resetPeak(b.child->pid());
    bestRelay = std::min(bestRelay, fetch(relayURL));
    growA = std::max(growA, statusKiB(a.child->pid(), "VmHWM:") - rssA);
    growB = std::max(growB, statusKiB(b.child->pid(), "VmHWM:") - rssB);
  }
  // Four strangers: first pieces of gossip and of requests that claim the most room, new
  // ids each time, each at up to 64 MiB/s, and never while the fake hub holds more than its
  // cap for the nodes: a real hub's flow control holds them there too.
  std::string tenURL = "http://127.0.0.1:" + std::to_string(a.port) + "/relay/n-b/ten";
  auto median = [&](const std::string& url, size_t want) {
    std::vector<double> t;
    for (int i = 0; i < 7; i++) t.push_back(fetch(url, want));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  phase.begin("the 10 MiB answers without junk");
  double tenDirect = median(siteURL + "/ten", tenSize);
  double tenQuiet = median(tenURL, tenSize);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> junkBytes{0};
  std::vector<std::thread> strangers;
  for (int i = 0; i < 4; i++)
    strangers.emplace_back([&, i] {
      auto ws = WsConn::dial(Ctx::background(), hub.url() + "?token=tok-n-junk" + std::to_string(i));
      if (!ws) return;
      std::string piece(kHubPiece, 'j');
      auto begun = Clock::now();
      for (uint32_t id = 1; !stop; id++) {
        auto due = begun + std::chrono::microseconds(int64_t(id) * int64_t(kHubPiece) / 64);  // 64 B/us
        if (Clock::now() < due) std::this_thread::sleep_until(due);
        while (!stop && !hub.waitQueuedBelow(kHubQueueCap, 100ms)) {
        }
        if (stop) break;
        bool gossip = id % 2;
        std::string f = hubFrameHead("n-b", {id, 0, gossip ? kMaxGossipChunks : kMaxChunks,
                                             gossip ? kRelayGossip : kRelayRequest}) + piece;
        if (!(*ws)->write(true, std::move(f), 10s).ok()) return;
        junkBytes += int64_t(kHubPiece);
      }
      (*ws)->shutdown();
    });
  phase.begin("the 10 MiB answers with four strangers sending junk");
  std::this_thread::sleep_for(500ms);
  auto junkStart = Clock::now();
  int64_t junkAtStart = junkBytes.load();
  double tenJunk = median(tenURL, tenSize);
  double junkRate = double(junkBytes.load() - junkAtStart) / (1 << 20) / secs(Clock::now() - junkStart);
  stop = true;
  for (auto& t : strangers) t.join();
  phase.begin("the stop of the nodes");

  double mib = double(size) / (1 << 20);
  std::printf("member relay, 50 MiB answer, best of 5\n");
  std::printf("  direct loopback HTTP  %8.1f ms  %7.0f MiB/s\n", bestDirect * 1000, mib / bestDirect);
  std::printf("  relayed through hub   %8.1f ms  %7.0f MiB/s  %.2fx the direct speed (goal 0.30x or more)\n",
              bestRelay * 1000, mib / bestRelay, bestDirect / bestRelay);
  std::printf("  peak memory growth    caller node %.2fx, serving node %.2fx the message (goal 2.00x or less)\n",
              double(growA) / 1024 / mib, double(growB) / 1024 / mib);
  std::printf("member relay, 10 MiB answer, median of 7\n");
  std::printf("  direct loopback HTTP  %8.1f ms\n", tenDirect * 1000);
  std::printf("  relayed, no junk      %8.1f ms\n", tenQuiet * 1000);
  std::printf("  relayed, 4 strangers  %8.1f ms  %.2fx the relayed time with no junk (goal 1.50x or less), "
              "junk at %.0f MiB/s\n", tenJunk * 1000, tenJunk / tenQuiet, junkRate);
  return 0;
}
