// Many members on one machine: real node processes (headless, each with its own data folder,
// HOME and UI port) against one fake service and one fake hub on loopback. Reports how gossip
// converges against what its round rules predict, relayed requests between partners, the
// hub's forwarding, each node's memory and CPU idle and while relaying, the service's calls
// per node, and recovery after a tenth of the nodes is killed hard and a hub restart.
//
// Usage: bench_sim [--nodes 20,50,100] [--max] [--round S] [--pairs N] [--clients N] [--no-churn]
//                  [--hub-restart] [--mesh] [--ci] [--quorlin PATH]
// --max adds nodes until one takes over 10 s to listen or memory runs short (cap 500).
// --ci: one short run of 20 nodes; exits 1 when gossip does not converge or an answer is wrong.
// Every node gets SIGKILL when the driver ends, however it ends (parent-death signal).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "fakes/fake_network.h"
#include "gossip.h"

using namespace q;
using namespace q::test;

namespace {

std::atomic<bool> stopping{false};
void onSignal(int) { stopping = true; }

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/<pid>/smaps_rollup or status, in KiB.
long procKiB(pid_t pid, const char* file, const char* key) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/" + file).valueOr("");
  auto at = s.find(std::string("\n") + key);
  if (at == std::string::npos) return 0;
  return std::strtol(s.c_str() + at + std::strlen(key) + 2, nullptr, 10);
}

// CPU seconds a process has used (user and system).
double cpuSeconds(pid_t pid, const std::string& task = "") {
  std::string s =
      readFile("/proc/" + std::to_string(pid) + (task.empty() ? "" : "/task/" + task) + "/stat").valueOr("");
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t i = close + 2;
  while (i < s.size() && f.size() < 15) {
    size_t j = s.find(' ', i);
    f.push_back(s.substr(i, j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (f.size() < 13) return 0;
  return double(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) / double(::sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() { return cpuSeconds(::getpid()); }

// CPU seconds of this process's threads of one name.
double threadCpuSeconds(const std::string& name) {
  double t = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (trim(readFile(e.path().string() + "/comm").valueOr("")) != name) continue;
    t += cpuSeconds(::getpid(), e.path().filename().string());
  }
  return t;
}

long memAvailableMiB() { return procKiB(1, "../meminfo", "MemAvailable:") / 1024; }

struct SimNode {
  int index = 0;
  SimMember m;
  std::string dir;
  int port = 0;
  std::unique_ptr<Child> child;
  int starts = 0;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  pid_t pid() const { return child ? child->pid() : -1; }
};

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool waitListening(int port, Duration d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until && !stopping) {
    if (accepts(port)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

class Sim {
 public:
  Sim(std::string bin, int members, double round, bool mesh)
      : bin_(std::move(bin)), round_(round), mesh_(mesh), net_(members) {
    site_ = std::make_unique<HttpServer>(ServerOptions{[](ServerRequest& q, ResponseWriter& w) {
      auto body = q.readBody(8 << 20);
      w.write(q.path + "\n" + (body.ok() ? *body : std::string("unread")));
    }});
    auto l = listenTCP("127.0.0.1:0");
    sitePort_ = l->port();
    site_->start(std::move(*l));
    net_.setActive(0);
  }
  ~Sim() {
    for (auto& n : nodes_) stop(n);
    site_->shutdown();
  }

  FakeNetwork& net() { return net_; }
  std::vector<SimNode>& nodes() { return nodes_; }

  // Starts the next member; the seconds it took to listen, or a negative number on failure.
  double add() {
    int i = int(nodes_.size());
    if (i >= int(net_.members().size())) return -1;
    SimNode n;
    n.index = i;
    n.m = net_.members()[i];
    char tmpl[] = "/tmp/quorlin-sim-XXXXXX";
    n.dir = ::mkdtemp(tmpl);
    auto st = Store::open(n.dir);
    if (!st.ok()) return -1;
    (*st)->Update([&](Settings& s) {
      s.session = "sess-" + n.m.id;
      s.nodeId = n.m.id;
      s.nodeToken = n.m.token;
      s.gossipKey = base64Encode(n.m.seed);
    });
    st->reset();
    (void)makeDirs(n.dir + "/home", 0700);
    n.port = listenTCP("127.0.0.1:0")->port();
    net_.setActive(i + 1);
    nodes_.push_back(std::move(n));
    return start(nodes_.back());
  }

  double start(SimNode& n) {
    Env e = Env::current();
    e.set("HOME", n.dir + "/home");
    e.unset("XDG_CONFIG_HOME");
    e.unset("DISPLAY");
    e.unset("DBUS_SESSION_BUS_ADDRESS");
    e.set("QUORLIN_DATA", n.dir);
    e.set("QUORLIN_UI_PORT", std::to_string(n.port));
    e.set("QUORLIN_API", net_.apiURL());
    e.set("QUORLIN_RELAY", net_.hub().url());
    e.set("QUORLIN_NO_UPDATE", "1");
    e.set("QUORLIN_NO_CONTAINERS", "1");
    e.set("QUORLIN_GOSSIP_SECONDS", fmt::format("{}", round_));
    e.set("QUORLIN_RELAY_TARGET", "http://127.0.0.1:" + std::to_string(sitePort_) + "/" + n.m.id);
    if (mesh_)
      e.unset("QUORLIN_MESH");
    else
      e.set("QUORLIN_MESH", "off");
    e.unset("QUORLIN_UPDATED");
    ChildOptions co;
    // Started from the main thread, so the parent-death signal fires only when the driver ends.
    co.argv = {"setpriv", "--pdeathsig", "KILL", "--", bin_, "--headless"};
    co.env = e;
    co.logPath = n.dir + "/out.txt";
    co.ownGroup = false;  // the driver's process group: one signal to it ends every node
    auto t0 = Clock::now();
    auto c = Child::start(co);
    if (!c.ok()) {
      std::fprintf(stderr, "start %s: %s\n", n.m.id.c_str(), c.error().msg.c_str());
      return -1;
    }
    n.child = std::move(*c);
    n.starts++;
    if (!waitListening(n.port, 30s)) return -1;
    return secs(Clock::now() - t0);
  }

  void stop(SimNode& n) {
    if (n.child) n.child->stop(5000ms);
    n.child.reset();
    std::error_code ec;
    std::filesystem::remove_all(n.dir, ec);
  }

  // The state document of a node (null when it does not answer).
  json state(const SimNode& n, HttpClient& c) {
    ClientRequest r;
    r.url = n.base() + "/api/state";
    r.headers.set("X-Quorlin", "1");
    r.timeout = 10s;
    auto res = c.Do(r);
    if (!res.ok() || res->status != 200) return json();
    return parseJSON(res->body).valueOr(json());
  }

  // How many other members each running node knows through gossip.
  std::vector<int> known() {
    std::vector<int> out(nodes_.size(), -1);
    parallel(nodes_.size(), [&](size_t i, HttpClient& c) {
      if (!nodes_[i].child) return;
      json s = state(nodes_[i], c);
      if (s.is_object() && s["gossip"].is_object() && s["gossip"]["known"].is_number_integer())
        out[i] = s["gossip"]["known"].get<int>();
    });
    return out;
  }

  // Waits until every running node says its hub session is connected (the hub's own count
  // also counts sessions that ended and opened again).
  bool waitConnected(Duration limit) {
    auto t0 = Clock::now();
    while (Clock::now() - t0 < limit && !stopping) {
      std::atomic<int> off{0};
      parallel(nodes_.size(), [&](size_t i, HttpClient& c) {
        if (!nodes_[i].child) return;
        json s = state(nodes_[i], c);
        if (!s.is_object() || !s["status"].is_string() || s["status"].get<std::string>() != "connected")
          off++;
      });
      if (off == 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Waits until every node knows every other; the seconds it took, or a negative number.
  double converge(Duration limit) {
    auto t0 = Clock::now();
    const int want = int(nodes_.size()) - 1;
    while (Clock::now() - t0 < limit && !stopping) {
      auto k = known();
      if (std::all_of(k.begin(), k.end(), [&](int v) { return v >= want; })) return secs(Clock::now() - t0);
      std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(round_ * 250)));
    }
    auto k = known();
    int lowest = k.empty() ? 0 : *std::min_element(k.begin(), k.end());
    std::printf("  gossip did not converge in %.0f s: the least informed node knows %d of %d\n",
                secs(Clock::now() - t0), lowest, want);
    return -1;
  }

  struct RelayFigures {
    int asked = 0, right = 0, wrong = 0, retried = 0;
    double median = 0, p99 = 0, seconds = 0;
  };

  // Requests between random partners (or between the given pairs), answers checked byte for byte.
  RelayFigures relay(std::vector<std::pair<int, int>> pairs, int workers = 8) {
    std::mt19937 rng(std::random_device{}());
    std::vector<double> times(pairs.size(), -1);
    std::atomic<size_t> next{0};
    std::atomic<int> right{0}, wrong{0}, retried{0};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int w = 0; w < workers; w++) {
      ts.emplace_back([&, seed = rng()] {
        std::mt19937 r(seed);
        ClientOptions o;
        o.shared = false;
        HttpClient c(o);
        for (size_t i; (i = next++) < pairs.size() && !stopping;) {
          auto [a, b] = pairs[i];
          std::string body = randomBytes(1024 + r() % (63 * 1024));
          ClientRequest rq;
          rq.method = "POST";
          rq.url = nodes_[a].base() + "/relay/" + nodes_[b].m.id + "/echo";
          rq.body = body;
          rq.hasBody = true;
          rq.timeout = 60s;
          std::string want = "/" + nodes_[b].m.id + "/echo\n" + body;
          // An answer with other bytes is wrong at once; one that did not come (a member whose
          // hub session was between connections answers 502) is asked again twice.
          for (int attempt = 0; attempt < 3 && !stopping; attempt++) {
            if (attempt > 0) {
              retried++;
              std::this_thread::sleep_for(std::chrono::seconds(attempt));
            }
            auto s0 = Clock::now();
            auto res = c.Do(rq);
            times[i] = secs(Clock::now() - s0);
            if (res.ok() && res->status == 200) {
              if (res->body == want)
                right++;
              else {
                wrong++;
                std::fprintf(stderr, "  relay %s -> %s: wrong answer, %zu bytes back\n",
                             nodes_[a].m.id.c_str(), nodes_[b].m.id.c_str(), res->body.size());
              }
              break;
            }
            std::string why =
                res.ok() ? fmt::format("{} {}", res->status, res->body.substr(0, 200)) : res.error().msg;
            std::fprintf(stderr, "  relay %s -> %s: %s\n", nodes_[a].m.id.c_str(), nodes_[b].m.id.c_str(),
                         why.c_str());
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    RelayFigures f;
    f.seconds = secs(Clock::now() - t0);
    f.asked = int(pairs.size());
    f.right = right;
    f.wrong = wrong;
    f.retried = retried;
    std::vector<double> ok;
    for (double t : times)
      if (t >= 0) ok.push_back(t);
    std::sort(ok.begin(), ok.end());
    if (!ok.empty()) {
      f.median = ok[ok.size() / 2];
      f.p99 = ok[std::min(ok.size() - 1, size_t(std::ceil(ok.size() * 0.99)) - 1)];
    }
    return f;
  }

  std::vector<std::pair<int, int>> partnerPairs(int count) {
    std::mt19937 rng(std::random_device{}());
    std::vector<std::pair<int, int>> out;
    int n = int(nodes_.size());
    while (int(out.size()) < count && n > 1) {
      int a = int(rng() % n);
      auto g = net_.group(a);
      if (g.size() < 2) continue;
      int b = g[rng() % g.size()];
      if (b != a) out.emplace_back(a, b);
    }
    return out;
  }

  // Summed CPU seconds of the nodes, of the hub's thread and of the whole driver (service,
  // hub and the clients that make the requests).
  struct Cpu {
    double nodes = 0, hub = 0, driver = 0;
  };
  Cpu cpu() {
    Cpu c;
    for (auto& x : nodes_)
      if (x.child) c.nodes += cpuSeconds(x.pid());
    c.hub = threadCpuSeconds("fake-hub");
    c.driver = selfCpuSeconds();
    return c;
  }

  long pssKiB() {
    long t = 0;
    for (auto& x : nodes_)
      if (x.child) t += procKiB(x.pid(), "smaps_rollup", "Pss:");
    return t;
  }

 private:
  template <class F>
  void parallel(size_t n, F f) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < 16; w++)
      ts.emplace_back([&] {
        ClientOptions o;
        o.shared = false;
        HttpClient c(o);
        for (size_t i; (i = next++) < n;) f(i, c);
      });
    for (auto& t : ts) t.join();
  }

  std::string bin_;
  double round_;
  bool mesh_;
  FakeNetwork net_;
  std::unique_ptr<HttpServer> site_;
  int sitePort_ = 0;
  std::vector<SimNode> nodes_;
};

// What the round rules predict without direct links. Each round every member, in no fixed
// order, chooses its neighbours: the service's contacts while it knows fewer than four others,
// then its ring neighbours, and after them at most four of the members that sent it gossip
// through the hub in the last 180 s: those whose admitted gossip carried their own record
// first, then those whose gossip it admitted, the latest first within each.
// It prepares a message for each neighbour it holds records for that it has not sent it,
// that did not come from it and that are not about it, and sends those in choice order: to a
// neighbour heard through the hub in the last 180 s always, to the others while fewer than
// two of the round's messages went out. The receiver notes the sender as heard, and takes
// the records only from a contact, a member it knows or one of its neighbours (nobody here
// is a partner); the sender counts them as sent either way. Every member is certified, so
// all gossip that is admitted verifies.
int predictRounds(int n, double round) {
  if (n < 2) return 0;
  std::vector<std::string> ids;
  for (int i = 0; i < n; i++) ids.push_back(fmt::format("n-{:03d}", i));
  std::vector<std::set<int>> knows(n), chosen(n);
  std::vector<std::map<int, int>> via(n);  // record -> the member it came from
  std::vector<std::map<int, std::set<int>>> sent(n);  // neighbour -> records sent to it
  struct Heard {
    int round = 0;
    long seq = 0;        // the order of sends, for "the latest first"
    int admitted = -1;  // the round its gossip was last admitted
    int own = -1;       // the round its admitted gossip last carried its own record
  };
  std::vector<std::map<int, Heard>> heard(n);  // sender -> when it last sent through the hub
  long seq = 0;
  const int window = std::max(1, int(180 / round));
  std::mt19937 rng(7);
  auto contacts = [&](int me) {
    std::set<std::string> c;
    for (int d : {1, -1, 2, -2}) {
      int o = ((me + d) % n + n) % n;
      if (o != me) c.insert(ids[o]);
    }
    std::vector<int> out;
    for (auto& id : c) out.push_back(std::stoi(id.substr(2)));
    return out;
  };
  auto ringOrContacts = [&](int me) {
    if (int(knows[me].size()) < 4) return contacts(me);
    std::vector<std::pair<std::string, int>> keyed{{Gossip::ringHash(ids[me]), me}};
    for (int k : knows[me]) keyed.emplace_back(Gossip::ringHash(ids[k]), k);
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> ring;
    int index = 0;
    for (size_t i = 0; i < keyed.size(); i++) {
      ring.push_back(ids[keyed[i].second]);
      if (keyed[i].second == me) index = int(i);
    }
    std::vector<int> out;
    for (auto& id : Gossip::ringNeighbors(ring, index)) out.push_back(std::stoi(id.substr(2)));
    return out;
  };
  auto admits = [&](int me, int from) {
    auto c = contacts(me);
    return knows[me].count(from) || chosen[me].count(from) || std::find(c.begin(), c.end(), from) != c.end();
  };
  std::vector<int> turn(n);
  for (int i = 0; i < n; i++) turn[i] = i;
  for (int r = 1; r <= 1000; r++) {
    std::shuffle(turn.begin(), turn.end(), rng);
    for (int me : turn) {
      auto lately = [&](int from) {
        auto h = heard[me].find(from);
        return h != heard[me].end() && r - h->second.round < window;
      };
      std::vector<int> order = ringOrContacts(me);
      std::vector<std::tuple<int, long, int>> hub;
      auto within = [&](int at) { return at >= 0 && r - at < window; };
      for (auto& [from, at] : heard[me])
        if (lately(from) && std::find(order.begin(), order.end(), from) == order.end())
          hub.emplace_back(within(at.own) ? 2 : within(at.admitted) ? 1 : 0, at.seq, from);
      std::sort(hub.rbegin(), hub.rend());
      for (size_t i = 0; i < hub.size() && i < kGossipHubNeighbours; i++) order.push_back(std::get<2>(hub[i]));
      chosen[me] = std::set<int>(order.begin(), order.end());
      int viaHub = 0;
      for (int t : order) {
        if (!lately(t) && viaHub >= 2) continue;
        std::vector<int> due;
        auto& done = sent[me][t];
        if (!done.count(me)) due.push_back(me);
        for (int k : knows[me])
          if (k != t && !done.count(k) && via[me].at(k) != t) due.push_back(k);
        if (due.empty()) continue;
        viaHub++;
        Heard& h = heard[t][me];
        h.round = r;
        h.seq = ++seq;
        bool taken = admits(t, me);
        if (taken) h.admitted = r;
        if (taken && due.front() == me) h.own = r;
        for (int k : due) {
          done.insert(k);
          if (taken && k != t && knows[t].insert(k).second) via[t][k] = me;
        }
      }
    }
    bool all = true;
    for (int i = 0; i < n && all; i++) all = int(knows[i].size()) >= n - 1;
    if (all) return r;
  }
  return -1;
}

struct Options {
  std::string bin;
  std::vector<int> sizes{20, 50, 100};
  bool max = false, churn = true, hubRestart = false, mesh = false, ci = false;
  double round = 10;
  int pairs = 500;
  int clients = 8;  // requests in flight at once
};

// One run; false when it failed in a way the CI run counts.
bool runOnce(const Options& o, int n) {
  int capacity = o.max ? 500 : n;
  std::printf("== %s, gossip round %.0f s%s\n",
              o.max ? "as many nodes as the machine holds" : fmt::format("{} nodes", n).c_str(), o.round,
              o.mesh ? ", direct links on" : ", direct links off (hub only)");
  std::fflush(stdout);
  Sim sim(o.bin, capacity, o.round, o.mesh);
  std::vector<double> startTimes;
  auto t0 = Clock::now();
  for (int i = 0; i < capacity && !stopping; i++) {
    if (o.max && memAvailableMiB() < 2048) {
      std::printf("  stopped adding at %d nodes: %ld MiB of memory left\n", i, memAvailableMiB());
      break;
    }
    double s = sim.add();
    if (s < 0 || (o.max && s > 10)) {
      std::printf("  stopped adding at %d nodes: the next %s\n", i,
                  s < 0 ? "did not start" : "took over 10 s to listen");
      if (!o.max) return false;
      sim.stop(sim.nodes().back());
      sim.nodes().pop_back();
      sim.net().setActive(int(sim.nodes().size()));
      break;
    }
    startTimes.push_back(s);
  }
  n = int(sim.nodes().size());
  if (n < 2) return false;
  std::sort(startTimes.begin(), startTimes.end());
  std::printf("  %d nodes started in %.1f s (listening after %.0f ms median, %.0f ms slowest)\n", n,
              secs(Clock::now() - t0), startTimes[startTimes.size() / 2] * 1000, startTimes.back() * 1000);
  auto tStarted = Clock::now();
  if (!sim.net().hub().waitSessions(n, 120s)) {
    std::printf("  only %d of %d hub sessions opened\n", sim.net().hub().sessions(), n);
    return false;
  }

  bool ok = true;
  double conv = sim.converge(std::chrono::seconds(int64_t(o.round * 60 + 60)));
  int predicted = predictRounds(n, o.round);
  if (conv < 0)
    ok = false;
  else
    std::printf(
        "  gossip: every node knows every other after %.1f s = %d rounds (the round rules predict %d)\n",
        conv, int(std::ceil(conv / o.round)), predicted);

  // Idle: memory and CPU over a quiet window.
  auto c0 = sim.cpu();
  auto w0 = Clock::now();
  auto hub0 = sim.net().hub().forwarded();
  auto calls0 = sim.net().calls();
  std::this_thread::sleep_for(std::chrono::seconds(o.ci ? 5 : 60));
  auto calls1 = sim.net().calls();
  auto c1 = sim.cpu();
  double idleS = secs(Clock::now() - w0);
  auto hub1 = sim.net().hub().forwarded();
  long pss = sim.pssKiB();
  std::printf(
      "  idle: PSS %.1f MiB per node, %.0f MiB together; CPU %.2f%% of a core per node; "
      "hub %.2f%% of a core, %.0f frames/s forwarded; whole driver %.2f%%\n",
      pss / 1024.0 / n, pss / 1024.0, (c1.nodes - c0.nodes) / idleS / n * 100,
      (c1.hub - c0.hub) / idleS * 100, double(hub1.frames - hub0.frames) / idleS,
      (c1.driver - c0.driver) / idleS * 100);

  // Relay between partners.
  if (!sim.waitConnected(120s)) std::printf("  not every node's hub session is connected\n");
  auto pairs = sim.partnerPairs(o.pairs);
  auto c2 = sim.cpu();
  auto hub2 = sim.net().hub().forwarded();
  auto rf = sim.relay(pairs, o.clients);
  auto c3 = sim.cpu();
  auto hub3 = sim.net().hub().forwarded();
  std::printf(
      "  relay: %d of %d answers right between partners; %.1f ms median, %.1f ms p99 (%.1fx the median); "
      "%.0f hub frames/s, %.1f MiB/s forwarded, hub %.1f%% of a core; CPU %.2f%% of a core per node\n",
      rf.right, rf.asked, rf.median * 1000, rf.p99 * 1000, rf.median > 0 ? rf.p99 / rf.median : 0,
      double(hub3.frames - hub2.frames) / rf.seconds,
      double(hub3.bytes - hub2.bytes) / rf.seconds / (1 << 20), (c3.hub - c2.hub) / rf.seconds * 100,
      (c3.nodes - c2.nodes) / rf.seconds / n * 100);
  if (rf.retried) std::printf("  relay: %d requests asked again after no answer came\n", rf.retried);
  if (rf.right != rf.asked) ok = false;

  auto perMinute = [&](const std::map<std::string, int64_t>& to, const std::map<std::string, int64_t>& from,
                       double minutes) {
    std::string routes;
    double total = 0;
    for (auto& [route, c] : to) {
      auto it = from.find(route);
      double v = double(c - (it == from.end() ? 0 : it->second)) / minutes / n;
      total += v;
      if (v > 0) routes += fmt::format(" {} {:.2f},", route, v);
    }
    if (!routes.empty()) routes.pop_back();
    return fmt::format("{:.2f} calls per node per minute:{}", total, routes);
  };
  std::printf("  service: since start %s\n",
              perMinute(sim.net().calls(), {}, secs(Clock::now() - tStarted) / 60).c_str());
  std::printf("  service: while idle %s\n", perMinute(calls1, calls0, idleS / 60).c_str());

  if (o.churn && !stopping) {
    int k = std::max(1, n / 10);
    std::mt19937 rng(std::random_device{}());
    std::vector<int> all(n);
    for (int i = 0; i < n; i++) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    std::vector<int> hit(all.begin(), all.begin() + k);
    for (int i : hit) sim.nodes()[i].child->kill();
    for (int i : hit) (void)sim.nodes()[i].child->wait(10s);
    int damaged = 0;
    for (int i : hit) {
      auto& x = sim.nodes()[i];
      auto st = Store::open(x.dir);
      if (!st.ok() || (*st)->Get().nodeId != x.m.id || (*st)->Get().nodeToken != x.m.token) damaged++;
      if (auto t = readFile(x.dir + "/gossip-table.json"); t.ok()) {
        auto j = parseJSON(*t);
        if (!j.ok() || !j->is_array()) damaged++;
      }
    }
    int sessions = sim.net().hub().sessions();
    for (int i : hit) {
      if (sim.start(sim.nodes()[i]) < 0) {
        std::printf("  churn: %s did not start again\n", sim.nodes()[i].m.id.c_str());
        ok = false;
      }
    }
    bool back = sim.net().hub().waitSessions(sessions + k, 60s) && sim.waitConnected(60s);
    double again = back ? sim.converge(std::chrono::seconds(int64_t(o.round * 60 + 60))) : -1;
    std::vector<std::pair<int, int>> churnPairs;
    for (int i : hit) {
      auto g = sim.net().group(i);
      for (int j : g)
        if (j != i) {
          churnPairs.emplace_back(i, j);
          churnPairs.emplace_back(j, i);
        }
    }
    auto cf = sim.relay(churnPairs);
    std::printf(
        "  churn: %d nodes killed hard and started again; %d data folders damaged; gossip whole again after "
        "%.1f s = %d rounds; %d of %d requests to and from them answered right\n",
        k, damaged, again, again < 0 ? -1 : int(std::ceil(again / o.round)), cf.right, cf.asked);
    if (cf.retried) std::printf("  churn: %d requests asked again after no answer came\n", cf.retried);
    if (damaged || again < 0 || cf.right != cf.asked) ok = false;
  }

  if (o.hubRestart && !stopping) {
    auto h0 = Clock::now();
    sim.net().restartHub();
    bool back = sim.net().hub().waitSessions(n, 120s) && sim.waitConnected(120s);
    std::printf("  hub restart: %s after %.1f s\n", back ? "every session open again" : "sessions missing",
                secs(Clock::now() - h0));
    auto hf = sim.relay(sim.partnerPairs(50));
    std::printf("  hub restart: %d of %d requests answered right afterwards\n", hf.right, hf.asked);
    if (hf.retried) std::printf("  hub restart: %d requests asked again after no answer came\n", hf.retried);
    if (!back || hf.right != hf.asked) ok = false;
  }
  std::printf("  %s\n", ok ? "run ok" : "run FAILED");
  std::fflush(stdout);
  return ok && !stopping;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  Options o;
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  o.bin = self.substr(0, self.rfind('/')) + "/../quorlin";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--nodes") {
      o.sizes.clear();
      for (auto& s : split(val(), ',')) o.sizes.push_back(std::atoi(s.c_str()));
    } else if (a == "--max")
      o.max = true;
    else if (a == "--round")
      o.round = std::atof(val().c_str());
    else if (a == "--pairs")
      o.pairs = std::atoi(val().c_str());
    else if (a == "--clients")
      o.clients = std::atoi(val().c_str());
    else if (a == "--no-churn")
      o.churn = false;
    else if (a == "--hub-restart")
      o.hubRestart = true;
    else if (a == "--mesh")
      o.mesh = true;
    else if (a == "--ci")
      o.ci = true;
    else if (a == "--quorlin")
      o.bin = val();
    else {
      std::fprintf(
          stderr,
          "usage: bench_sim [--nodes 20,50,100] [--max] [--round S] [--pairs N] [--clients N] [--no-churn] "
          "[--hub-restart] [--mesh] [--ci] [--quorlin PATH]\n");
      return 2;
    }
  }
  if (o.round <= 0 || o.round > 600 || o.pairs < 0 || o.pairs > 100000 || o.clients < 1 || o.clients > 256) {
    std::fprintf(stderr, "--round takes 0 to 600 seconds, --pairs 0 to 100000, --clients 1 to 256\n");
    return 2;
  }
  for (int n : o.sizes)
    if (n < 2 || n > 1000) {
      std::fprintf(stderr, "--nodes takes 2 to 1000 nodes a run\n");
      return 2;
    }
  if (o.ci) {
    o.sizes = {20};
    o.round = 3;
    o.pairs = 200;
    o.hubRestart = true;
  }
  int failed = 0, passed = 0;
  if (o.max)
    (runOnce(o, 0) ? passed : failed)++;
  else
    for (int n : o.sizes) {
      if (stopping) break;
      (runOnce(o, n) ? passed : failed)++;
    }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed || stopping ? 1 : 0;
}
