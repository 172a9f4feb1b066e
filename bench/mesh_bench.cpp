// Direct links between two namespaces joined by a veth pair: 256 MiB of relayed answers over
// one link against a plain TCP copy over the same pair, then eight links from one node at
// once, with the memory and threads each extra link costs. Run as root (ip netns). The nodes are
// the test build (quorlin_test), the only one that keeps the library in its own process when
// asked, for the comparison with the link helper.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_service.h"
#include "fakes/fake_stun.h"
#include "link_helper_proc.h"

using namespace q;
using namespace q::test;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The +1 steps over the tab after the key, and strtol skips the padding and stops at the unit:
// "VmRSS:" followed by "5120 kB" gives 5120, so memory comes back in KiB. A process that is gone
// or a key that is absent gives 0.
long statusOf(pid_t pid, const char* key) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/status").valueOr("");
  auto at = s.find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(s.c_str() + at + std::strlen(key) + 1, nullptr, 10);
}

bool sh(const std::vector<std::string>& argv) {
  auto r = runCommand(argv, 20s, {.mergeStderr = true});
  return r.started && r.exitCode == 0;
}

// setns moves only the calling thread, so fn runs on a thread made for it and the rest of the
// bench stays in its own namespace. The join makes the call synchronous, which is why callers may
// capture locals by reference. An empty ns runs fn in the bench's own namespace.
template <class F>
void inNetns(const std::string& ns, F fn) {
  std::thread t([&] {
    if (!ns.empty()) {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "setns %s failed\n", ns.c_str());
        std::exit(1);
      }
      ::close(fd);
    }
    fn();
  });
  t.join();
}

// A socket stays in the namespace it was created in, so the caller can bind, listen or connect
// from any thread afterwards and still act inside ns.
int tcpSocket(const std::string& ns) {
  int fd = -1;
  inNetns(ns, [&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  return fd;
}

sockaddr_in addrOf(const char* ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// Copies one direction until end of stream, then passes the half-close on, so the opposite
// direction can still finish. The inner loop is needed because send may take only part of the
// buffer, and MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
// would kill the bench.
void pump(int in, int out) {
  char buf[65536];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(out, buf + off, size_t(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  ::shutdown(out, SHUT_WR);
}

// 127.0.0.1:port in namespace `from` forwarded to 127.0.0.1:port in `to`; lives for the run.
void bridge(const std::string& from, const std::string& to, int port) {
  int l = tcpSocket(from);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto sa = addrOf("127.0.0.1", port);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 64) != 0) std::exit(1);
  std::thread([l, to, port] {
    for (;;) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Each accepted connection gets its own socket in the target namespace. If nothing listens
      // there yet, the client just sees its connection closed and the loop goes on.
      int u = tcpSocket(to);
      auto sa = addrOf("127.0.0.1", port);
      if (::connect(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(c);
        ::close(u);
        continue;
      }
      // Two threads per connection, one for each direction, so that a blocked read one way never
      // holds up bytes going the other way.
      std::thread([c, u] { pump(c, u); }).detach();
      std::thread([c, u] { pump(u, c); }).detach();
    }
  }).detach();
}

// One node process with a data folder of its own, running inside ns. The constructor writes the
// session and token first, then starts the child, then bridges the UI port, so base() works from
// the bench's namespace and, with the same port number, from inside ns. The destructor stops the
// child before it removes the folder the child writes to.
struct Node {
  std::string dir, id;
  int port = 0;
  std::unique_ptr<Child> child;
  Node(const std::string& bin, const std::string& ns, const std::string& nodeId, const Env& env) : id(nodeId) {
    // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/quorlin-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto st = Store::open(dir);
    (*st)->Update([&](Settings& s) {
      s.session = "sess-" + id;
      s.nodeId = id;
      s.nodeToken = "tok-" + id;
    });
    // Lets go of the store before the child opens the same folder.
    st->reset();
    // The listener is a temporary that serves only to have the kernel pick a free port. It is
    // picked in the bench's namespace because bridge() binds that number there, while the node
    // listens on it in ns.
    port = listenTCP("127.0.0.1:0")->port();
    Env e = env;
    e.set("QUORLIN_DATA", dir);
    e.set("QUORLIN_UI_PORT", std::to_string(port));
    // Started from a thread that is already in ns, the child inherits that network namespace.
    inNetns(ns, [&] {
      auto c = Child::start(ChildOptions{.argv = {bin, "--headless"}, .env = e, .logPath = dir + "/out.txt"});
      if (!c) std::exit(1);
      child = std::move(*c);
    });
    bridge("", ns, port);
  }
  ~Node() {
    child->stop();
    (void)removeAll(dir);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A failed request comes back as a default response, not as an error; linkUp ignores the outcome
// of its "tiny" requests and goes by the node's counter instead.
ClientResponse get(const std::string& url) {
  ClientOptions co;
  co.shared = false;
  co.timeout = 120s;
  HttpClient c(co);
  ClientRequest r;
  r.url = url;
  r.headers.set("X-Quorlin", "1");
  auto res = c.Do(r);
  return res ? *res : ClientResponse{};
}

// Fetches the state anew on each call, so two readings of "direct" around a transfer give the
// bytes the link carried in between.
json meshOf(const Node& n) {
  return parseJSON(get(n.base() + "/api/state").body).valueOr(json())["split"]["mesh"];
}

// The node's process and its link helper, if one runs, as one: their RSS and threads.
std::pair<long, long> costOf(pid_t node) {
  // Resident pages that both processes map are counted in each, so the sum can exceed the memory
  // really in use.
  long rss = statusOf(node, "VmRSS:"), threads = statusOf(node, "Threads:");
  for (pid_t pid : linkHelpersOf(node)) {
    rss += statusOf(pid, "VmRSS:");
    threads += statusOf(pid, "Threads:");
  }
  return {rss, threads};
}

// The seconds the node's log gives for the opening of its link to member: from the want to open.
double openTime(const Node& n, const std::string& member) {
  std::string log = readFile(n.dir + "/quorlin.log").valueOr("");
  auto at = log.find("mesh: " + member + " open via ");
  if (at == std::string::npos) return -1;
  auto end = log.find('\n', at);
  auto in = log.rfind(") in ", end);
  // The backward search can run past the start of this line into an earlier one; a hit before at
  // belongs to another entry and is refused.
  if (in == std::string::npos || in < at) return -1;
  std::string t = log.substr(in + 5, end - in - 5);
  double v = std::atof(t.c_str());
  return t.find("ms") != std::string::npos ? v / 1000 : v;
}

// The results of one measure() pass: speeds in MiB/s, open times in seconds, the RSS fields in KiB
// as /proc gives them, and perLinkMB already divided down from KiB.
struct Figures {
  double oneLink = 0, eight = 0, tcp = 0, perLinkMB = 0, perLinkThreads = 0, firstOpen = 0, nextOpen = 0;
  long idleRSS = 0, idleThreads = 0, oneRSS = 0, oneThreads = 0, eightRSS = 0, eightThreads = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::string bin = argc > 1 ? argv[1] : self.substr(0, self.rfind('/')) + "/../quorlin_test";
  // At most five digits, so that the interface names built from it stay within the kernel's 15
  // characters. The pid also keeps runs side by side from sharing names.
  std::string tag = std::to_string(::getpid() % 100000);
  std::string nsA = "qmbench-a" + tag, nsB = "qmbench-b" + tag, ia = "qba" + tag, ib = "qbb" + tag;
  // atexit takes a plain function without captures, so the names must be static. They are
  // constructed before the handler is registered and so are destroyed after it has run.
  // Registering before the setup means that a setup that fails halfway, and every later std::exit,
  // also removes the namespaces.
  static std::string delA, delB;
  delA = nsA;
  delB = nsB;
  std::atexit([] {
    sh({"ip", "netns", "del", delA});  // takes the veth pair with it
    sh({"ip", "netns", "del", delB});
  });
  // The order matters: the pair is made, each end is moved, and only then addressed, because a
  // move to another namespace drops an interface's addresses. Loopback starts down in a new
  // namespace and is needed by the bridges, the nodes and the STUN servers.
  for (auto& s : std::vector<std::vector<std::string>>{
           {"ip", "netns", "add", nsA}, {"ip", "netns", "add", nsB},
           {"ip", "link", "add", ia, "type", "veth", "peer", "name", ib}, {"ip", "link", "set", ia, "netns", nsA},
           {"ip", "link", "set", ib, "netns", nsB}, {"ip", "-n", nsA, "addr", "add", "198.51.100.1/24", "dev", ia},
           {"ip", "-n", nsB, "addr", "add", "198.51.100.2/24", "dev", ib}, {"ip", "-n", nsA, "link", "set", ia, "up"},
           {"ip", "-n", nsB, "link", "set", ib, "up"}, {"ip", "-n", nsA, "link", "set", "lo", "up"},
           {"ip", "-n", nsB, "link", "set", "lo", "up"}})
    if (!sh(s)) {
      std::fprintf(stderr, "`%s` failed: network namespaces need root\n", join(s, " ").c_str());
      return 1;
    }

  const size_t piece = 64u << 20, small = 32u << 20;
  std::string answer(piece, '\0');
  // i * 131 alone would repeat every 256 bytes. The shift adds one more every 8 KiB, so byte 0 is
  // 0 and byte 8192 is 1, and a block delivered in the wrong place shows up in fetch's comparison.
  for (size_t i = 0; i < piece; i++) answer[i] = char(i * 131 + (i >> 13));
  HttpServer site(ServerOptions{[&](ServerRequest& q, ResponseWriter& w) {
    size_t n = q.path == "/small" ? small : q.path == "/tiny" ? 1 : piece;
    w.headers().set("Content-Length", std::to_string(n));
    w.write(std::string_view(answer).substr(0, n));
  }});
  // The served engine and the calling one sit beside their nodes, as they do on a member's
  // machine: no copy through this process's bridges slows the relayed bytes.
  Result<Listener> l = Error("");
  inNetns(nsB, [&] { l = listenTCP("127.0.0.1:0"); });
  int sitePort = l->port();
  site.start(std::move(*l));
  FakeHub hub;
  std::map<std::string, std::string> tokens = {{"tok-n-a", "n-a"}};
  // These pairs must match the "tok-" + id that Node writes into its settings.
  for (int i = 1; i <= 8; i++) tokens["tok-n-b" + std::to_string(i)] = "n-b" + std::to_string(i);
  hub.forwardRelay(tokens);
  FakeService svc;
  // The nodes gather from a STUN server on their namespace's loopback: no name to look up.
  std::vector<std::unique_ptr<fake::FakeStun>> stuns;
  // Both can use the same port, since each namespace has its own loopback and port space.
  for (auto& ns : {nsA, nsB}) inNetns(ns, [&] { stuns.push_back(std::make_unique<fake::FakeStun>("127.0.0.1", 3478)); });
  svc.onJSON("GET /v1/node/ice", {{"iceServers", {{{"urls", {"stun:127.0.0.1:3478"}}}}}});
  // The hub and the service listen in the bench's namespace. Bridging the same port numbers into
  // both namespaces lets the nodes use their URLs unchanged. The bridges are made once and serve
  // both passes.
  for (auto& ns : {nsA, nsB})
    for (int port : {hub.port(), svc.port()}) bridge(ns, "", port);

  int runs = 0;
  // One full pass with nine fresh nodes. The memory and thread readings are taken in the order
  // idle, one link, eight links, and the per-link figures are differences between them, so no
  // other link may be opened before the one-link reading.
  auto measure = [&](bool helper) -> Figures {
  Figures fg;
  Env env = Env::current();
  // Unset, not merely left alone, so that a value inherited from the shell cannot turn one pass
  // into the other; the same holds for the variables unset below.
  if (helper) env.unset("QUORLIN_LINK_HELPER");
  else env.set("QUORLIN_LINK_HELPER", "off");
  env.set("QUORLIN_API", svc.url());
  env.set("QUORLIN_RELAY", hub.url());
  env.set("QUORLIN_NO_UPDATE", "1");
  env.set("QUORLIN_RELAY_TARGET", "http://127.0.0.1:" + std::to_string(sitePort));
  env.unset("QUORLIN_MESH");
  env.unset("QUORLIN_ICE_POLICY");
  Node a(bin, nsA, "n-a", env);
  std::vector<std::unique_ptr<Node>> bs;
  for (int i = 1; i <= 8; i++) bs.push_back(std::make_unique<Node>(bin, nsB, "n-b" + std::to_string(i), env));
  // The hub outlives a pass, so the awaited count is a running total: 9 in the first pass, 18 in
  // the second.
  if (!hub.waitSessions(9 * ++runs, 30s)) {
    std::fprintf(stderr, "the nodes did not reach the hub\n");
    std::exit(1);
  }
  std::tie(fg.idleRSS, fg.idleThreads) = costOf(a.child->pid());

  // A link is up once answers come back over it; "tiny" requests ask for it.
  auto linkUp = [&](Node& b) {
    auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      get(a.base() + "/relay/" + b.id + "/tiny");
      if (meshOf(b)["direct"].get<int64_t>() > 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  if (!linkUp(*bs[0])) {
    std::fprintf(stderr, "no direct link came up\n%s\n", readFile(a.dir + "/quorlin.log").valueOr("").c_str());
    std::exit(1);
  }
  std::tie(fg.oneRSS, fg.oneThreads) = costOf(a.child->pid());

  // The caller checks the answer as it reads it, keeping no copy, as a streaming engine would.
  auto fetch = [&](Node& b, const char* path, size_t want) {
    size_t seen = 0;
    bool same = true;
    int status = 0;
    // Run inside the caller node's namespace, so the answer reaches the client without passing
    // through a bridge.
    inNetns(nsA, [&] {
      ClientOptions co;
      co.shared = false;
      co.timeout = 120s;
      co.receiveBuffer = 256 << 10;
      HttpClient c(co);
      ClientRequest rq;
      rq.url = a.base() + "/relay/" + b.id + path;
      rq.headers.set("X-Quorlin", "1");
      rq.onData = [&](const char* p, size_t n) {
        // The length test comes before memcmp to keep the comparison inside answer. After a
        // mismatch nothing more is compared, but seen keeps counting so that the error line can
        // give the full size.
        same = same && seen + n <= want && std::memcmp(p, answer.data() + seen, n) == 0;
        seen += n;
        return true;
      };
      auto res = c.Do(rq);
      status = res ? res->status : 0;
    });
    if (status != 200 || seen != want || !same) {
      std::fprintf(stderr, "%s%s: status %d, %zu bytes%s\n", b.id.c_str(), path, status, seen, same ? "" : ", not as sent");
      std::exit(1);
    }
  };
  // The "tiny" answers have already moved this counter, so only the difference counts.
  int64_t before = meshOf(*bs[0])["direct"].get<int64_t>();
  auto t0 = Clock::now();
  for (int i = 0; i < 4; i++) fetch(*bs[0], "/big", piece);
  double linkS = secs(Clock::now() - t0);
  int64_t carried = meshOf(*bs[0])["direct"].get<int64_t>() - before;

  // The same 256 MiB as one plain TCP copy over the veth pair.
  fg.oneLink = double(4 * piece) / (1 << 20) / linkS;
  // Only a warning: the speed is still reported, but part of it then belongs to the path through
  // the hub.
  if (carried < int64_t(4 * piece)) std::fprintf(stderr, "only %lld bytes went over the link\n", (long long)carried);
  int lfd = tcpSocket(nsB);
  // Port 0 lets the kernel choose; getsockname writes the chosen port back into la, which the
  // connect below uses.
  auto la = addrOf("198.51.100.2", 0);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la);
  ::listen(lfd, 1);
  socklen_t len = sizeof la;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &len);
  size_t got = 0;
  std::thread rx([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) got += size_t(n);
    ::close(c);
  });
  int cfd = tcpSocket(nsA);
  auto t1 = Clock::now();
  if (::connect(cfd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) std::exit(1);
  for (int i = 0; i < 4; i++)
    for (size_t off = 0; off < piece;) {
      ssize_t w = ::send(cfd, answer.data() + off, piece - off, MSG_NOSIGNAL);
      if (w <= 0) std::exit(1);
      off += size_t(w);
    }
  ::shutdown(cfd, SHUT_WR);
  // The clock stops once the receiver has read everything, not when the sender has merely filled
  // its buffers. The join also makes it correct to read got here without a lock.
  rx.join();
  double tcpS = secs(Clock::now() - t1);
  fg.tcp = double(got) / (1 << 20) / tcpS;
  ::close(cfd);
  ::close(lfd);

  // Eight links from one node at once.
  for (auto& b : bs)
    if (!linkUp(*b)) {
      std::fprintf(stderr, "no direct link to %s\n", b->id.c_str());
      std::exit(1);
    }
  std::tie(fg.eightRSS, fg.eightThreads) = costOf(a.child->pid());
  auto t2 = Clock::now();
  std::vector<std::thread> ts;
  // bp is copied into each closure because b changes with every turn of the loop; the rest is
  // shared by reference and outlives the joins.
  for (auto& b : bs) ts.emplace_back([&, bp = b.get()] { fetch(*bp, "/small", small); });
  for (auto& t : ts) t.join();
  double eightS = secs(Clock::now() - t2);

  fg.eight = 256.0 / eightS;
  // Seven links were added after the one-link reading: growth from 20480 to 27648 KiB is 7168 /
  // 1024 / 7 = 1.00 per link.
  fg.perLinkMB = double(fg.eightRSS - fg.oneRSS) / 1024 / 7;
  fg.perLinkThreads = double(fg.eightThreads - fg.oneThreads) / 7;
  // The open times need the ids in bs and the caller's log, so they are read before the nodes are
  // taken down.
  fg.firstOpen = openTime(a, bs[0]->id);
  for (size_t i = 1; i < bs.size(); i++) fg.nextOpen += openTime(a, bs[i]->id) / double(bs.size() - 1);
  bs.clear();
  a.child->stop();
  return fg;
  };

  Figures in = measure(false), out = measure(true);
  // Signed change against the in-node figure: 190 against 200 is -5 %. A minus is a loss for
  // speeds but a gain for memory. A base of zero or less gives 0 instead of a division by zero.
  auto pct = [](double x, double base) { return base > 0 ? 100.0 * (x - base) / base : 0.0; };
  std::printf("direct links over a veth pair between two namespaces: the link helper against the library in the node\n");
  std::printf("                                   in the node     link helper     change (goal within 10 %%)\n");
  std::printf("  256 MiB relayed over one link    %7.1f MiB/s   %7.1f MiB/s   %+6.1f %%  (goal 30 MiB/s; plain TCP %.0f MiB/s)\n",
              in.oneLink, out.oneLink, pct(out.oneLink, in.oneLink), out.tcp);
  std::printf("  8 links at once, 8 x 32 MiB      %7.1f MiB/s   %7.1f MiB/s   %+6.1f %%  (goal 60 MiB/s)\n", in.eight,
              out.eight, pct(out.eight, in.eight));
  std::printf("  each extra link                  %7.2f MB       %7.2f MB       %+6.1f %%  (goal at most 1 MB)\n",
              in.perLinkMB, out.perLinkMB, pct(out.perLinkMB, in.perLinkMB));
  std::printf("                                   %7.1f threads  %7.1f threads  (goal at most 10)\n", in.perLinkThreads,
              out.perLinkThreads);
  std::printf("  want to open, the first link     %7.3f s       %7.3f s       (the helper starts with it)\n",
              in.firstOpen, out.firstOpen);
  std::printf("  want to open, the next ones      %7.3f s       %7.3f s\n", in.nextOpen, out.nextOpen);
  std::printf("  caller node with its helper: idle %ld KiB / %ld threads; 1 link %ld KiB / %ld; 8 links %ld KiB / %ld\n",
              out.idleRSS, out.idleThreads, out.oneRSS, out.oneThreads, out.eightRSS, out.eightThreads);
  std::printf("  caller node, library in it:  idle %ld KiB / %ld threads; 1 link %ld KiB / %ld; 8 links %ld KiB / %ld\n",
              in.idleRSS, in.idleThreads, in.oneRSS, in.oneThreads, in.eightRSS, in.eightThreads);
  std::fflush(stdout);
  return 0;
}
