// Hub session benchmarks, as ratios measured in one run:
//  1. tunnel throughput through the node and the fake hub to a loopback sink, against a direct
//     loopback copy of the same bytes (both directions); the fake hub writes and counts the
//     tunnel's messages on its own I/O thread, as a hub does, so its hand-offs to the bench's
//     thread do not stand in the node's figure;
//  2. a 10 MiB HTTP answer relayed for the hub, against fetching it directly;
//  3. the node's memory per idle tunnel with 64 open.
// Usage: bench_hub_bench [tunnel | up | down] [fetch] [idle] ("up" and "down" time one direction
// of the tunnel alone, for a profile of it)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/alloc.h"
#include "base/http_client.h"
#include "base/files.h"
#include "base/http_server.h"
#include "base/util.h"
#include "config.h"
#include "fakes/fake_hub.h"
#include "node.h"

#include "fakes/raw_socket.h"

using namespace q;
using namespace q::test;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 256);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  return fd;
}

void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return;
    p += k;
    n -= size_t(k);
  }
}

size_t drain(int fd, size_t want) {
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

long rssKiB() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

// Runs the parts named on the command line ("tunnel", "fetch", "idle"), all by default, so a
// profile can be taken of one. Each ratio compares figures taken in this run; the best of
// a few rounds of each is kept, since other work on the machine only ever slows a round down.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that leaves early is an error, not the end of the run
  auto want = [&](const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; i++)
      if (std::strcmp(argv[i], part) == 0) return true;
    return false;
  };
  setHeapPolicy();
  constexpr size_t kTunnelBytes = 256u << 20;
  constexpr size_t kPiece = 64 * 1024;
  constexpr int kRounds = 5;
  char tmpl[] = "/tmp/quorlin-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto store = Store::open(dir);
  (*store)->Update([](Settings& s) {
    s.session = "sess";
    s.nodeToken = "tok";
  });
  FakeHub hub;

  int hostPort = 0;
  int lfd = listenLoopback(hostPort);
  NodeOptions o;
  o.hubURL = hub.url();
  o.dialCheck = [](const sockaddr*, socklen_t, std::string*) { return true; };
  o.tunnelDial = [hostPort](const Ctx&, const std::string&, int) -> Result<int> {
    int fd = dialLoopback(hostPort);
    if (fd < 0) return Error("connect failed");
    return fd;
  };
  NodeHooks h;
  h.store = store->get();
  auto nodePtr = std::make_unique<Node>(std::move(h), o);
  Node& node = *nodePtr;
  node.Reload();
  if (!hub.waitMsg("hello", 5s)) {
    std::puts("no hub session");
    return 1;
  }

  std::string payload(kPiece, 'x');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = char(i * 31);
  double mib = double(kTunnelBytes) / (1 << 20);

  const bool up1 = want("tunnel") || want("up"), down1 = want("tunnel") || want("down");
  if (up1 || down1) {
    double direct = 1e9, up = 1e9, down = 1e9;
    int hostFd = -1;
    {
      std::thread accepter([&] { hostFd = ::accept(lfd, nullptr, nullptr); });
      hub.sendJSON({{"t", "open"}, {"id", 1}, {"host", "example.com"}, {"port", 443}});
      hub.waitMsg("opened", 5s);
      accepter.join();
    }
    const std::string frame = std::string("\0\0\0\1", 4) + payload;
    for (int round = 0; round < kRounds; round++) {
      // Direct loopback copy of the same bytes.
      {
        std::thread sink([&] {
          int fd = ::accept(lfd, nullptr, nullptr);
          drain(fd, kTunnelBytes);
          ::close(fd);
        });
        int c = dialLoopback(hostPort);
        auto t0 = Clock::now();
        for (size_t off = 0; off < kTunnelBytes; off += kPiece) sendAll(c, payload.data(), kPiece);
        ::shutdown(c, SHUT_WR);
        sink.join();
        direct = std::min(direct, secs(Clock::now() - t0));
        ::close(c);
      }
      // hub -> node -> host.
      if (up1) {
        auto t0 = Clock::now();
        std::thread sink([&] { drain(hostFd, kTunnelBytes); });
        hub.sendBinaryRepeated(frame, int64_t(kTunnelBytes / kPiece));
        sink.join();
        up = std::min(up, secs(Clock::now() - t0));
      }
      // host -> node -> hub.
      if (down1) {
        hub.sinkBinary(int64_t(kTunnelBytes));
        auto t0 = Clock::now();
        std::thread src([&] {
          for (size_t off = 0; off < kTunnelBytes; off += kPiece) sendAll(hostFd, payload.data(), kPiece);
        });
        bool whole = hub.waitSunk(60s);
        src.join();
        if (!whole) std::puts("tunnel to the hub incomplete");
        down = std::min(down, secs(Clock::now() - t0));
      }
    }
    hub.sendJSON({{"t", "close"}, {"id", 1}});
    ::close(hostFd);
    std::printf("tunnel, %zu MiB each way over plain ws (best of %d):\n", kTunnelBytes >> 20, kRounds);
    std::printf("  direct loopback copy   %8.1f MiB/s\n", mib / direct);
    if (up1)
      std::printf("  hub -> node -> host    %8.1f MiB/s  %.2fx the direct rate (goal 0.70x or more)\n", mib / up,
                direct / up);
    if (down1)
      std::printf("  host -> node -> hub    %8.1f MiB/s  %.2fx the direct rate (goal 0.70x or more)\n", mib / down,
                direct / down);
  }

  if (want("fetch")) {
    // A 10 MiB answer relayed for the hub against fetching it directly.
    std::string big(10u << 20, 'z');
    HttpServer site(ServerOptions{[&](ServerRequest&, ResponseWriter& w) {
      w.headers().set("Content-Length", std::to_string(big.size()));
      w.writeHeader(200);
      w.write(big);
    }});
    auto l = listenTCP("127.0.0.1:0");
    std::string url = "http://127.0.0.1:" + std::to_string(l->port()) + "/big";
    site.start(std::move(*l));
    HttpClient direct10(ClientOptions{});
    ClientRequest plain;
    plain.url = url;
    double bestDirect = 1e9, bestRelay = 1e9;
    for (int round = 0; round < 5; round++) {
      auto t0 = Clock::now();
      auto r = direct10.Do(plain);
      if (!r || r->body.size() != big.size()) std::puts("direct fetch failed");
      bestDirect = std::min(bestDirect, secs(Clock::now() - t0));
      uint32_t id = 100 + round;
      t0 = Clock::now();
      hub.sendJSON({{"t", "req"}, {"id", id}, {"method", "GET"}, {"url", url}, {"headers", json::array()}});
      size_t got = 0;
      for (;;) {
        auto f = hub.next(10s);
        if (!f) break;
        if (f->binary) {
          got += f->data.size() - 4;
          continue;
        }
        auto m = f->msg();
        if (m.value("t", "") == "end" || m.value("t", "") == "err") break;
      }
      if (got != big.size()) std::puts("relayed fetch incomplete");
      bestRelay = std::min(bestRelay, secs(Clock::now() - t0));
    }
    std::printf("10 MiB answer (best of 5):\n");
    std::printf("  direct fetch           %8.1f ms\n", bestDirect * 1000);
    std::printf("  relayed for the hub    %8.1f ms  %.2fx the direct time (goal 1.20x or less)\n", bestRelay * 1000,
                bestRelay / bestDirect);
    site.shutdown();
  }

  if (want("idle")) {
    // Memory with 64 idle tunnels (the host only holds the accepted sockets).
    std::vector<int> held;
    std::thread accepter([&] {
      for (int i = 0; i < 64; i++) held.push_back(::accept(lfd, nullptr, nullptr));
    });
    std::this_thread::sleep_for(200ms);
    long before = rssKiB();
    for (uint32_t id = 1000; id < 1064; id++)
      hub.sendJSON({{"t", "open"}, {"id", id}, {"host", "example.com"}, {"port", 443}});
    int opened = 0;
    while (opened < 64 && hub.waitMsg("opened", 5s)) opened++;
    accepter.join();
    std::this_thread::sleep_for(300ms);
    long after = rssKiB();
    double per = double(after - before) / 64;
    std::printf("64 idle tunnels: %d open, %ld KiB more resident, %.1f KiB per tunnel\n", opened, after - before, per);
    for (int fd : held) ::close(fd);
  }
  nodePtr.reset();
  ::close(lfd);
  (void)removeAll(dir);
  return 0;
}
