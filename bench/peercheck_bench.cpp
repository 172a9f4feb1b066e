// The local UI's check of who holds the other end of each new connection: the kernel lookup
// alone, and a new connection per request to a server with the check and without it, in
// one run. Goal: at most 50 microseconds per new connection; kept-alive connections are
// checked once, at their accept, so their requests cost nothing more.
// Usage: bench_peercheck [connections]
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/http_server.h"
#include "fakes/raw_socket.h"
#include "peercred.h"
#include "ui.h"

using namespace q;

namespace {

double micros(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Microseconds per request, each on a new connection, from connect to the answer's end.
std::vector<double> perConnection(std::function<bool(int)> admit, int n) {
  ServerOptions o;
  o.handler = [](ServerRequest&, ResponseWriter& w) {
    w.headers().set("Content-Length", "2");
    w.writeHeader(200);
    w.write("ok");
  };
  o.admit = std::move(admit);
  auto l = listenTCP("127.0.0.1:0");
  if (!l.ok()) return {};
  int port = l->port();
  HttpServer srv(std::move(o));
  srv.start(std::move(*l));
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<double> out;
  for (int i = 0; i < n; i++) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = dialLoopback(port);
    if (fd < 0) break;
    sendAll(fd, req);
    std::string got = readFor(fd, std::chrono::milliseconds(5000));
    ::close(fd);
    if (got.find("\r\n\r\nok") == std::string::npos) break;
    out.push_back(micros(std::chrono::steady_clock::now() - t0));
  }
  srv.shutdown();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  auto users = PeerUsers::open();
  if (!users) {
    fmt::print("the kernel offers no socket diagnostics: nothing to measure\n");
    return 1;
  }
  auto l = listenTCP("127.0.0.1:0");
  if (!l.ok()) return 1;
  std::vector<double> lookups;
  for (int i = 0; i < n; i++) {
    int c = dialLoopback(l->port());
    int s = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    auto t0 = std::chrono::steady_clock::now();
    auto uid = users->uidOf(s);
    double us = micros(std::chrono::steady_clock::now() - t0);
    ::close(s);
    ::close(c);
    if (!uid.ok()) {
      fmt::print("lookup failed: {}\n", uid.error().msg);
      return 1;
    }
    lookups.push_back(us);
  }
  fmt::print("peer lookup over {} connections: median {:.1f} us, p99 {:.1f} us (goal at most 50)\n", n,
             pct(lookups, 0.5), pct(lookups, 0.99));

  // Alternated in rounds, so that a busy machine weighs on both alike.
  std::vector<double> with, without;
  auto check = memberOnly();
  for (int r = 0; r < 4; r++) {
    auto a = perConnection({}, n / 4);
    auto b = perConnection(check, n / 4);
    without.insert(without.end(), a.begin(), a.end());
    with.insert(with.end(), b.begin(), b.end());
  }
  if (with.empty() || without.empty()) {
    fmt::print("the server did not answer\n");
    return 1;
  }
  double mw = pct(with, 0.5), mo = pct(without, 0.5);
  fmt::print("new connection per request, median of {}: {:.1f} us with the check, {:.1f} us without: {:+.1f} us "
             "per connection (goal at most 50)\n",
             with.size(), mw, mo, mw - mo);
  fmt::print("kept-alive connections: checked once at their accept, nothing per request\n");
  return 0;
}
