#include <gtest/gtest.h>

#include "base/ws_client.h"
#include "fakes/fake_hub.h"

using namespace q;
using namespace q::test;

namespace {

WsOptions wsOpts(const FakeHub& hub) {
  WsOptions o;
  o.caFile = hub.caFile();
  o.headers.set("User-Agent", "QuorlinDesktop/0.6.43");
  return o;
}

}  // namespace

class WsClient : public ::testing::TestWithParam<bool> {};

TEST_P(WsClient, MessagesBothWaysAndCloseCodes) {
  FakeHub hub(GetParam());
  auto c = WsConn::dial(Ctx::background(), hub.url() + "?token=abc", wsOpts(hub));
  ASSERT_TRUE(c) << c.error().msg;
  ASSERT_TRUE(hub.waitSessions(1, 5s));
  EXPECT_EQ(hub.tokens().back(), "abc");
  EXPECT_EQ(hub.lastHeaders().get("user-agent"), "QuorlinDesktop/0.6.43");

  ASSERT_TRUE((*c)->write(false, R"({"t":"hello"})", 5s));
  std::string big(1 << 20, 'x');
  ASSERT_TRUE((*c)->write(true, big, 5s));
  auto f = hub.next(5s);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->binary);
  EXPECT_EQ(f->data, R"({"t":"hello"})");
  f = hub.next(5s);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->binary);
  EXPECT_EQ(f->data, big);

  hub.sendText("hi");
  hub.sendBinary(std::string("\x00\x01\x02", 3));
  auto m = (*c)->read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "hi");
  m = (*c)->read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, std::string("\x00\x01\x02", 3));

  hub.closeWith(4003, "blocked");
  m = (*c)->read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, 4003);
  EXPECT_FALSE((*c)->write(false, "late", 1s));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsClient, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "tls" : "plain"; });

TEST(WsClientEdges, RefusedHandshakeOversizeAndMaskedErrors) {
  FakeHub hub;
  hub.refuse(401);
  auto c = WsConn::dial(Ctx::background(), hub.url() + "?token=secret-token", wsOpts(hub));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, 401);
  EXPECT_EQ(c.error().msg.find("secret-token"), std::string::npos) << c.error().msg;

  // Nobody listens on a closed port: the error still hides the token.
  auto d = WsConn::dial(Ctx::background(), "ws://127.0.0.1:1/agent?token=secret-token", {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, 0);
  EXPECT_EQ(d.error().msg.find("secret-token"), std::string::npos) << d.error().msg;

  WsOptions o;
  o.readLimit = 1024;
  auto e = WsConn::dial(Ctx::background(), hub.url(), o);
  ASSERT_TRUE(e) << e.error().msg;
  ASSERT_TRUE(hub.waitSessions(1, 5s));
  hub.sendText(std::string(1025, 'a'));
  auto m = (*e)->read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, 0);
}

TEST(WsClientEdges, WriteDeadlineClosesWhenPeerStopsReading) {
  FakeHub hub;
  auto c = WsConn::dial(Ctx::background(), hub.url(), {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(hub.waitSessions(1, 5s));
  hub.pauseReading(true);
  std::string piece(1 << 20, 'p');
  Status st;
  auto start = Clock::now();
  for (int i = 0; i < 200 && st.ok(); i++) st = (*c)->write(true, piece, 300ms);
  ASSERT_FALSE(st.ok());
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE((*c)->isClosed());
  auto m = (*c)->read();
  EXPECT_FALSE(m);
}

// ---- The hub session -------------------------------------------------------------------

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/util.h"
#include "buddy.h"
#include "engines.h"
#include "node.h"
#include "notices.h"
#include "plan.h"
#include "relay.h"
#include "split.h"
#include "testutil.h"
#include "worker.h"

namespace {

bool eventually(const std::function<bool()>& pred, Duration d = 5s) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

DialCheck permissive() {
  return [](const sockaddr*, socklen_t, std::string*) { return true; };
}

// A node wired into a minimal App, against a fake hub.
struct Rig {
  TempDir dir;
  FakeHub hub;
  std::unique_ptr<App> app;
  std::atomic<int> registers{0};
  NodeOptions opts;

  explicit Rig(bool tls = false, const std::function<void(NodeOptions&, Settings&)>& tweak = {}) : hub(tls) {
    auto st = Store::open(dir.path);
    Settings init;
    init.session = "sess-1";
    init.nodeToken = "tok-0";
    opts.hubURL = hub.url();
    opts.caFile = hub.caFile();
    opts.dialCheck = permissive();
    opts.registerNode = [this] {
      int n = ++registers;
      app->store->Update([n](Settings& s) { s.nodeToken = "tok-" + std::to_string(n); });
      return okStatus();
    };
    opts.pingEvery = 10s;
    opts.backoffStart = 20ms;
    opts.backoffMax = 160ms;
    opts.blockedWait = 300ms;
    opts.elsewhereWait = 300ms;
    opts.registerRetry = 100ms;
    opts.writeTimeout = 3s;
    opts.updateJitter = 50ms;
    opts.queueWait = 300ms;
    if (tweak) tweak(opts, init);
    (*st)->Update([&](Settings& s) {
      s.session = init.session;
      s.nodeToken = init.nodeToken;
      s.enabled = init.enabled;
    });
    app = std::make_unique<App>(std::move(*st), "127.0.0.1:0", AppOptions{});
    app->node = std::make_unique<Node>(*app, opts);
    app->buddy = std::make_unique<Buddy>(*app);
    app->notices = std::make_unique<Notices>(*app);
    app->planner = std::make_unique<Planner>(*app);
    app->engines = std::make_unique<Engines>(dir.path);
    app->worker = std::make_unique<Worker>(*app, *app->engines);
    app->split = std::make_unique<Split>(*app);
    app->relay = std::make_unique<Relay>(*app->node, [] { return std::string(); });
  }
  ~Rig() { app->node.reset(); }
  Node& node() { return *app->node; }
  void connect() {
    node().Reload();
    ASSERT_TRUE(hub.waitSessions(1, 5s));
    ASSERT_TRUE(hub.waitMsg("hello", 5s));
    ASSERT_TRUE(eventually([&] { return node().Status() == "connected"; }));
  }
  // Everything the node holds for the hub is given back.
  void expectIdle() {
    EXPECT_TRUE(eventually([&] { return node().GetStats().openNow == 0; }));
    EXPECT_TRUE(eventually([&] { return node().requestsRunning() == 0 && node().tunnelSlotsTaken() == 0; }));
  }
};

json req(uint32_t id, const std::string& url, const std::string& method = "GET", json headers = json::array(),
         const std::string& body = "") {
  return {{"t", "req"}, {"id", id}, {"method", method}, {"url", url}, {"headers", headers}, {"body", body}};
}

std::string frameOf(uint32_t id, std::string_view data) {
  std::string s(4, '\0');
  s[0] = char(id >> 24), s[1] = char(id >> 16), s[2] = char(id >> 8), s[3] = char(id);
  s.append(data);
  return s;
}

uint32_t frameId(const std::string& f) {
  auto b = reinterpret_cast<const unsigned char*>(f.data());
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// A loopback TCP host for tunnels; each accepted connection runs `serve` on its own thread.
struct TcpHost {
  int lfd = -1;
  int port = 0;
  std::thread th;
  std::vector<std::thread> conns;
  std::mutex mu;
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  explicit TcpHost(std::function<void(int)> serve) {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 128);
    socklen_t l = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    th = std::thread([this, serve] {
      for (;;) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0 || stop) {
          if (fd >= 0) ::close(fd);
          return;
        }
        std::lock_guard lk(mu);
        fds.push_back(fd);
        conns.emplace_back([serve, fd] { serve(fd); });
      }
    });
  }
  ~TcpHost() {
    stop = true;
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    th.join();
    std::lock_guard lk(mu);
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns) t.join();
    for (int fd : fds) ::close(fd);
  }
};

void echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (::send(fd, buf, size_t(n), MSG_NOSIGNAL) != n) return;
  }
}

// A loopback web site for requests.
struct Site {
  HttpServer srv;
  int port = 0;
  explicit Site(Handler h) : srv(ServerOptions{std::move(h)}) {
    auto l = listenTCP("127.0.0.1:0");
    port = l->port();
    srv.start(std::move(*l));
  }
  ~Site() { srv.shutdown(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace

TEST(NodeSession, SignedOutOrDisabledNeverDials) {
  struct Case {
    std::string session;
    bool enabled;
    std::string want;
  } cases[] = {{"", true, "signed-out"}, {"sess", false, "disabled"}};
  for (auto& c : cases) {
    Rig r(false, [&](NodeOptions&, Settings& s) {
      s.session = c.session;
      s.enabled = c.enabled;
    });
    r.node().Reload();
    EXPECT_TRUE(eventually([&] { return r.node().Status() == c.want; })) << c.want;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.hub.attempts(), 0);
    EXPECT_FALSE(r.node().write(false, "x").ok());
    EXPECT_EQ(r.node().write(false, "x").error().msg, "not connected");
  }
}

class NodeHello : public ::testing::TestWithParam<bool> {};

TEST_P(NodeHello, HelloPingsAndTokenOverPlainAndTls) {
  Rig r(GetParam(), [](NodeOptions& o, Settings& s) {
    o.pingEvery = 100ms;
    s.nodeToken = "tok/+ 1";
  });
  r.node().Reload();
  ASSERT_TRUE(r.hub.waitSessions(1, 5s));
  auto hello = r.hub.next(5s);
  ASSERT_TRUE(hello);
  json want = {{"t", "hello"},
               {"info", "Quorlin Desktop 0.6.43 (linux/amd64)"},
               {"kind", "desktop"},
               {"caps", {"fetch", "tcp", "relay"}}};
  EXPECT_EQ(hello->msg(), want);
  EXPECT_EQ(r.hub.tokens().back(), "tok/+ 1");
  EXPECT_EQ(r.hub.lastHeaders().get("User-Agent"), "QuorlinDesktop/0.6.43");
  EXPECT_TRUE(r.hub.waitMsg("ping", 2s));
  EXPECT_TRUE(r.hub.waitMsg("ping", 2s));
  EXPECT_EQ(r.node().Status(), "connected");
  EXPECT_GT(r.node().GetStats().since, 1600000000000);
  EXPECT_NE(r.node().connOf(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, NodeHello, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "tls" : "plain"; });

TEST(NodeSession, RegistersWithoutTokenAndAfter401) {
  Rig r(false, [](NodeOptions& o, Settings& s) {
    s.nodeToken = "";
    o.backoffStart = 1s;
  });
  r.hub.refuse(401);
  r.node().Reload();
  // No token: register (tok-1); that token is refused with 401: dropped, register again (tok-2).
  ASSERT_TRUE(r.hub.waitSessions(1, 5s));
  EXPECT_EQ(r.registers.load(), 2);
  EXPECT_EQ(r.hub.tokens(), (std::vector<std::string>{"tok-1", "tok-2"}));
  auto t = r.hub.attemptTimes();
  EXPECT_LT(t[1] - t[0], 500ms);  // no back-off before registering again
}

TEST(NodeSession, CloseCodesBlockedAndElsewhere) {
  struct Case {
    int handshake;  // refused handshake status, or 0 to close an open session with `code`
    int code;
    std::string want;
  } cases[] = {{403, 0, "blocked"}, {0, 4003, "blocked"}, {0, 4000, "elsewhere"}};
  for (auto& c : cases) {
    Rig r;
    if (c.handshake) r.hub.refuse(c.handshake);
    else r.connect();
    int before = r.hub.attempts();
    if (!c.handshake) r.hub.closeWith(c.code, "bye");
    else r.node().Reload();
    ASSERT_TRUE(eventually([&] { return r.node().Status() == c.want; })) << c.want;
    auto seen = Clock::now();
    // The wait (300 ms here) passes before the next attempt, which then connects.
    ASSERT_TRUE(eventually([&] { return r.node().Status() == "connected"; }));
    EXPECT_GE(Clock::now() - seen, 250ms) << c.want;
    EXPECT_EQ(r.hub.attempts(), before + (c.handshake ? 2 : 1));
    EXPECT_EQ(r.registers.load(), 0);
  }
}

TEST(NodeSession, BackoffDoublesCapsAndRegistersEveryFourth) {
  Rig r;
  r.hub.refuse(500, 9);
  r.node().Reload();
  ASSERT_TRUE(r.hub.waitSessions(1, 10s));
  auto t = r.hub.attemptTimes();
  ASSERT_GE(t.size(), 10u);
  int want[] = {20, 40, 80, 160, 160, 160, 160, 160, 160};
  for (int i = 0; i < 9; i++) {
    auto gap = std::chrono::duration_cast<Duration>(t[i + 1] - t[i]).count();
    EXPECT_GE(gap, want[i]) << i;
    EXPECT_LT(gap, want[i] + 80) << i;
  }
  EXPECT_EQ(r.registers.load(), 2);  // after the 4th and the 8th failure
}

TEST(NodeSession, LongConnectionResetsBackoff) {
  Rig r(false, [](NodeOptions& o, Settings&) {
    o.longConnection = 150ms;
    o.backoffStart = 100ms;
    o.backoffMax = 1000ms;
  });
  r.hub.refuse(500, 3);
  r.node().Reload();
  ASSERT_TRUE(r.hub.waitSessions(1, 5s));  // after waits of 100, 200, 400 ms
  std::this_thread::sleep_for(250ms);       // a long connection
  r.hub.refuse(500, 1);
  r.hub.drop();
  ASSERT_TRUE(r.hub.waitSessions(2, 5s));
  auto t = r.hub.attemptTimes();
  ASSERT_EQ(t.size(), 6u);
  auto gap = [&](int i) { return std::chrono::duration_cast<Duration>(t[i + 1] - t[i]).count(); };
  EXPECT_GE(gap(4), 200);  // after the long one 100 ms, then the refusal waits 200 ms
  EXPECT_LT(gap(4), 300);
}

TEST(NodeSession, StopSendsGoingAwayAndTokenNeverLogged) {
  std::vector<std::string> lines;
  std::mutex lm;
  setLogSink([&](const std::string& l) {
    std::lock_guard lk(lm);
    lines.push_back(l);
  });
  {
    Rig r(false, [](NodeOptions&, Settings& s) { s.nodeToken = "very-secret-token"; });
    r.connect();
    r.node().Stop();
    EXPECT_TRUE(r.hub.waitClosed(3s));
    EXPECT_EQ(r.hub.peerCloseCode(), 1001);
    EXPECT_EQ(r.hub.peerCloseReason(), "updating");
    r.node().Stop();  // without a connection: only cancels
  }
  {
    // A hub address that cannot be dialled: the failure is logged without the token.
    Rig r(false, [](NodeOptions& o, Settings& s) {
      s.nodeToken = "very-secret-token";
      o.hubURL = "ws://127.0.0.1:1/agent";
    });
    r.node().Reload();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(lm);
      return std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.find("hub connection:") != std::string::npos; });
    }));
  }
  setLogSink({});
  std::lock_guard lk(lm);
  for (auto& l : lines) EXPECT_EQ(l.find("very-secret-token"), std::string::npos) << l;
}

TEST(NodeSession, PushesReachTheirComponents) {
  Rig r;
  r.connect();
  r.hub.sendJSON({{"t", "push"}, {"kind", "points"}});
  r.hub.sendJSON({{"t", "push"}, {"kind", "moment"}, {"body", "well done"}});
  r.hub.sendJSON({{"t", "push"}, {"kind", "notice"}});
  r.hub.sendJSON({{"t", "push"}, {"kind", "update"}});
  for (int i = 0; i < 5; i++) r.hub.sendJSON({{"t", "push"}, {"kind", "job"}});  // never blocks
  r.hub.sendJSON({{"t", "push"}, {"kind", "replan"}});
  r.hub.sendJSON({{"t", "push"}, {"kind", "stagerestart"}});
  r.hub.sendJSON({{"t", "push"}, {"kind", "unknown"}});
  EXPECT_TRUE(eventually([&] { return r.app->buddy->events().size() == 2; }));
  auto ev = r.app->buddy->events();
  EXPECT_EQ(ev[0]["kind"], "points");
  EXPECT_EQ(ev[1]["kind"], "moment");
  EXPECT_EQ(ev[1]["text"], "well done");
  EXPECT_TRUE(r.app->updateNow.wait(2s));
  EXPECT_TRUE(eventually([&] { return r.app->notices->kick.tryTake(); }));
  EXPECT_EQ(r.node().Status(), "connected");
}

TEST(NodeSession, BadInputIsDroppedAndSessionSurvives) {
  Site site([](ServerRequest&, ResponseWriter& w) { w.writeHeader(200); });
  Rig r(false, [](NodeOptions& o, Settings&) { o.readLimit = 64 * 1024; });
  r.connect();
  r.hub.sendText("{not json");
  r.hub.sendText("[1,2]");
  r.hub.sendJSON({{"t", "whatever"}, {"id", 1}});
  r.hub.sendJSON({{"t", "req"}, {"id", -1}, {"url", site.url("/")}});      // wrong type: skipped
  r.hub.sendJSON({{"t", "open"}, {"id", "7"}, {"host", "x"}, {"port", 80}});  // wrong type: skipped
  r.hub.sendJSON({{"t", "close"}, {"id", 99}});
  r.hub.sendJSON({{"t", "cancel"}, {"id", 99}});
  r.hub.sendBinary("abc");
  r.hub.sendBinary(frameOf(12345, "data for nobody"));
  r.hub.sendJSON(req(5, site.url("/"), "POST", json::array(), "%%%not base64"));
  auto err = r.hub.waitMsg("err", 5s);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["id"], 5);
  EXPECT_NE((*err)["msg"].get<std::string>().find("base64"), std::string::npos);
  EXPECT_EQ(r.hub.sessions(), 1);
  // Nothing else was answered: the next text after a ping is the ping's.
  r.hub.sendJSON(req(6, site.url("/")));
  auto head = r.hub.waitMsg("head", 5s);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)["id"], 6);
  // An oversize message ends that connection; the node connects again.
  r.hub.sendText(std::string(65 * 1024, ' '));
  ASSERT_TRUE(r.hub.waitSessions(2, 5s));
  EXPECT_TRUE(eventually([&] { return r.node().Status() == "connected"; }));
  r.expectIdle();
}
