// Member relay benchmark, as ratios measured in one run: a 50 MiB answer relayed between two
// node processes through the fake hub, against the same bytes over one direct loopback HTTP
// call; and how much each node's peak memory grew per relayed message, against its size.
// Usage: bench_relay_bench [path of the quorlin program]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "fakes/fake_hub.h"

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
    if (target.empty()) e.unset("QUORLIN_RELAY_TARGET");
    else e.set("QUORLIN_RELAY_TARGET", target);
    ChildOptions co;
    co.argv = {bin, "--headless"};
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

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::string bin = argc > 1 ? argv[1] : self.substr(0, self.rfind('/')) + "/../quorlin";
  const size_t size = 50u << 20;
  std::string answer(size, '\0');
  for (size_t i = 0; i < size; i++) answer[i] = char(i * 131);
  HttpServer site(ServerOptions{[&](ServerRequest&, ResponseWriter& w) {
    w.headers().set("Content-Length", std::to_string(answer.size()));
    w.write(answer);
  }});
  auto l = listenTCP("127.0.0.1:0");
  int sitePort = l->port();
  site.start(std::move(*l));
  std::string siteURL = "http://127.0.0.1:" + std::to_string(sitePort);

  FakeHub hub;
  hub.forwardRelay({{"tok-n-a", "n-a"}, {"tok-n-b", "n-b"}});
  NodeProc a(bin, "n-a", hub.url(), "");
  NodeProc b(bin, "n-b", hub.url(), siteURL);
  if (!hub.waitSessions(2, 20s)) {
    std::fprintf(stderr, "the nodes did not reach the hub\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);

  ClientOptions copt;
  copt.shared = false;
  HttpClient c(copt);
  auto fetch = [&](const std::string& url) {
    ClientRequest r;
    r.url = url;
    auto t0 = Clock::now();
    auto res = c.Do(r);
    double s = secs(Clock::now() - t0);
    if (!res || res->status != 200 || res->body.size() != size) {
      std::fprintf(stderr, "%s: %s\n", url.c_str(), res ? std::to_string(res->status).c_str() : res.error().msg.c_str());
      std::exit(1);
    }
    return s;
  };
  std::string relayURL = "http://127.0.0.1:" + std::to_string(a.port) + "/relay/n-b/big";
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
  double mib = double(size) / (1 << 20);
  std::printf("member relay, 50 MiB answer, best of 5\n");
  std::printf("  direct loopback HTTP  %8.1f ms  %7.0f MiB/s\n", bestDirect * 1000, mib / bestDirect);
  std::printf("  relayed through hub   %8.1f ms  %7.0f MiB/s  %.2fx the direct speed (goal 0.30x or more)\n",
              bestRelay * 1000, mib / bestRelay, bestDirect / bestRelay);
  std::printf("  peak memory growth    caller node %.2fx, serving node %.2fx the message (goal 2.00x or less)\n",
              double(growA) / 1024 / mib, double(growB) / 1024 / mib);
  return 0;
}
