/*
 * Tests the address guard from its text checks up to whole HTTP clients. The first tests feed
 * literals to the range check and the host:port parser. The dialer tests start a loopback server
 * and compare a guarded client or dial with a permissive one on the same port, so a refusal can
 * come from the guard alone and not from a dead server. The last test captures log lines through a
 * sink to see when the transport reports on its HTTP/2 health checks.
 */
#include "netguard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/http_client.h"
#include "base/http_server.h"

using namespace q;

namespace {

ClientRequest getReq(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// A loopback HTTP server answering "ok" to everything.
struct OkServer {
  // The length matches the two bytes of "ok", so a client finds the end of the body without the
  // connection closing; the reuse test below needs the connection kept.
  HttpServer srv{ServerOptions{[](ServerRequest&, ResponseWriter& w) {
    w.headers().set("Content-Length", "2");
    w.writeHeader(200);
    w.write("ok");
  }}};
  int port = 0;
  OkServer() {
    // Port 0 has the kernel pick a free one. The port is read before the listener is moved into
    // the server, as it is gone from here afterwards.
    auto l = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    port = l->port();
    srv.start(std::move(*l));
  }
  ~OkServer() { srv.shutdown(); }
  std::string url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port) + "/";
  }
};

}  // namespace

TEST(BlockedIP, EveryRangeAndForm) {
  struct Case {
    const char* ip;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.20.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.1.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"224.0.0.1", true},
      {"239.1.2.3", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"ff02::1", true},
      {"ff01::1", true},
      {"ff0e::1", true},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.1.2.3", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"[::1]", true},
      {"localhost", true},
      {"", true},
      {"127.1", true},
      {"fe80::1%eth0", true},
      {"8.8.8.8 ", true},
  };
  for (auto& c : cases) EXPECT_EQ(blockedIP(std::string_view(c.ip)), c.blocked) << c.ip;
}

TEST(SplitHostPort, Forms) {
  auto a = splitHostPort("example.com:443");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->first, "example.com");
  EXPECT_EQ(a->second, 443);
  auto b = splitHostPort("[::1]:80");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->first, "::1");
  // An IPv6 address needs its brackets, since in "::1:80" the port cannot be told from the
  // address. A port must be there, be all digits and fit 16 bits, which 99999 does not.
  for (const char* bad : {"example.com", "::1:80", "[::1]", "host:", "host:99999", "host:8a"})
    EXPECT_FALSE(splitHostPort(bad).ok()) << bad;
}

TEST(SafeDialer, RefusesNamesThatResolveToLoopback) {
  OkServer s;
  HttpClient guarded(safeClientOptions());
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto r = guarded.Do(getReq(s.url(host)));
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.error().msg, kBlockedErr);
    EXPECT_EQ(r.error().kind, "dial");
  }
}

// Both clients ask for the same host and port. If they shared a pool, the guarded one could pick
// up the open connection without dialling, and the check made at dial time would never run.
TEST(SafeDialer, NeverReusesAPermissiveConnection) {
  OkServer s;
  HttpClient open;  // permissive pool
  HttpClient guarded(safeClientOptions());
  auto first = open.Do(getReq(s.url("127.0.0.1")));
  ASSERT_TRUE(first.ok()) << first.error().msg;
  auto again = open.Do(getReq(s.url("127.0.0.1")));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->connects, 0) << "the permissive pool keeps its connection";
  auto r = guarded.Do(getReq(s.url("127.0.0.1")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, kBlockedErr);
}

TEST(SafeDialer, RawConnects) {
  OkServer s;
  auto blocked = safeDial(Ctx::background(), "localhost", s.port);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().msg, kBlockedErr);

  auto fd = dialTCP(Ctx::background(), "localhost", s.port);  // no check: a permissive policy
  ASSERT_TRUE(fd.ok()) << fd.error().msg;
  const char req[] = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The array's size counts the closing zero byte, which is no part of the request, hence the
  // minus one.
  ASSERT_EQ(::write(*fd, req, sizeof req - 1), ssize_t(sizeof req - 1));
  char buf[256];
  ssize_t n = ::read(*fd, buf, sizeof buf);
  ::close(*fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)).substr(0, 12), "HTTP/1.1 200");

  // A closed port is refused by the peer, not blocked.
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int port = l->port();
  // Assigning an empty listener closes the old one, leaving a port number that was free a moment
  // ago and has nobody listening.
  l = Listener();
  auto refused = dialTCP(Ctx::background(), "127.0.0.1", port);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().msg.find("connection refused"), std::string::npos) << refused.error().msg;

  // Private targets are refused before any packet is sent.
  for (const char* host : {"10.1.2.3", "192.168.1.1", "::ffff:172.16.0.1", "fe80::1", "100.64.0.1"}) {
    auto r = safeDial(Ctx::background(), host, 80);
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.error().msg, kBlockedErr) << host;
  }
  HttpClient guarded(safeClientOptions());
  auto priv = guarded.Do(getReq("http://10.1.2.3/"));
  ASSERT_FALSE(priv.ok());
  EXPECT_EQ(priv.error().msg, kBlockedErr);

  auto canceled = Ctx::withCancel(Ctx::background());
  canceled.cancel();
  // The server is still up here, so the failure comes from the cancelled context.
  EXPECT_FALSE(dialTCP(canceled, "localhost", s.port).ok());
  // The .invalid top-level domain is reserved and never resolves, so the error's kind must be the
  // lookup's and not the dial's.
  EXPECT_EQ(dialTCP(Ctx::background(), "no-such-host.invalid", 80).error().kind, "dns");
}

// ---- the shared service transport's word on its HTTP/2 health checks ------------------

#include <mutex>

#include "base/log.h"
#include "nethealth.h"

TEST(TransportHealth, SaysOnceAndOnlyForTheNodeWhyHttp2PingsAreOff) {
  std::mutex mu;
  std::vector<std::string> said;
  setLogSink([&](const std::string& l) {
    std::lock_guard lk(mu);
    if (l.find("http2 health checks") != std::string::npos) said.push_back(l);
  });
  auto lines = [&] {
    std::lock_guard lk(mu);
    return said;
  };
  OkServer s;
  {
    HttpClient c(serviceClientOptions());
    ASSERT_TRUE(c.Do(getReq(s.url("127.0.0.1"))).ok());
  }
  EXPECT_TRUE(lines().empty()) << "a sub-command's standard error stays the member's";

  announceTransportHealth();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("network: http2 health checks off: libcurl "), std::string::npos) << lines()[0];
  EXPECT_NE(lines()[0].find("TCP keep-alive probes them instead"), std::string::npos) << lines()[0];

  HttpClient again(serviceClientOptions());
  ASSERT_TRUE(again.Do(getReq(s.url("127.0.0.1"))).ok());
  // A second client and a second announcement add nothing: the count stays at the one line from
  // before.
  announceTransportHealth();
  EXPECT_EQ(lines().size(), 1u);
  setLogSink({});
}
