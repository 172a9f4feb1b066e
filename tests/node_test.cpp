/*
 * Drives the WebSocket client, the hub session and the whole node process against fakes on
 * loopback. The first tests dial a fake server directly. The next ones wrap a Node in a Rig: the
 * test sends JSON or binary frames through the Rig's hub, the node acts on them, and the outcome
 * is read from the hub's queue, the node's statistics or what the hooks recorded. Timings are
 * tuned in the callback a Rig takes, which runs before its Node is built. The last tests start the
 * binary and watch its log, threads and connections from outside.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>

#include "log_lines.h"
#include "base/files.h"
#include "base/ws_client.h"
#include "fakes/fake_hub.h"
#include "fakes/raw_socket.h"
#include "testutil.h"

using namespace q;
using namespace q::test;

namespace {

// The CA file lets the client verify the fake hub's own certificate over TLS, and the User-Agent
// is there for the test to find again in the headers the hub received.
WsOptions wsOpts(const FakeHub& hub) {
  WsOptions o;
  o.caFile = hub.caFile();
  o.headers.set("User-Agent", "QuorlinDesktop/0.6.43");
  return o;
}

}  // namespace

// The parameter says whether the server speaks TLS, so the same expectations run over ws and over
// wss.
class WsClient : public ::testing::TestWithParam<bool> {};

TEST_P(WsClient, MessagesBothWaysAndCloseCodes) {
  FakeHub hub(GetParam());
  auto c = WsConn::dial(Ctx::background(), hub.url() + "?token=abc", wsOpts(hub));
  ASSERT_TRUE(c) << c.error().msg;
  ASSERT_TRUE(hub.waitSessions(1, 5s));
  EXPECT_EQ(hub.tokens().back(), "abc");
  EXPECT_EQ(hub.lastHeaders().get("user-agent"), "QuorlinDesktop/0.6.43");

  ASSERT_TRUE((*c)->write(false, R"({"t":"hello"})", 5s));
  // 1 << 20 is 1048576 bytes, more than the 65535 a 16-bit frame length can hold. It must still
  // come out of the hub as one message, right behind the small one.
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
  // The length is given because the first byte is zero: taken as a plain C string, this would be
  // an empty message.
  hub.sendBinary(std::string("\x00\x01\x02", 3));
  auto m = (*c)->read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "hi");
  m = (*c)->read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, std::string("\x00\x01\x02", 3));

  // Codes from 4000 to 4999 are left to applications by the WebSocket standard. The hub's code has
  // to reach the caller through the failed read, and from then on writes fail too.
  hub.closeWith(4003, "blocked");
  m = (*c)->read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, 4003);
  EXPECT_FALSE((*c)->write(false, "late", 1s));
}

// The upgrade's answer as a hub or a proxy may send it, in pieces that each arrive in a read of
// their own: a refusal gives its status, whatever its body and however that comes; an upgrade
// gives the messages right behind its head.
TEST_P(WsClient, AnswersInPiecesAreReadSafely) {
  // The text stops right before the accept value, so a case can finish it wrongly with "AAAA" or
  // with {accept}. The handshake can succeed only if the scripted server puts the value for this
  // client's key in that place.
  const std::string upgrade =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  // The last two rows carry a raw server frame behind the head: 0x81 is a final text frame, the
  // next byte its length, then the text, so 0x02 goes with "hi" and 0x05 with "hello". In the last
  // row the frame's two header bytes arrive in different reads, so what is left over from reading
  // the head must be joined with what comes later.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    int code;          // of the refusal; 0 for another failure; -1 for an upgrade
    std::string text;  // in the error, or the first message
  } cases[] = {
      {"a chunked refusal whose end comes a byte at a time",
       {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "\r", "\n"}, 403,
       "bad handshake: 403 Forbidden"},
      {"a chunk, then the last one in pieces",
       {"HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "0", "\r\n", "\r", "\n"},
       401, "bad handshake: 401 Unauthorized"},
      {"the head in pieces", {"HTTP/1.1 40", "3 Forbidden\r\nTransfer-Enc", "oding: chunked\r\n\r", "\n0\r\n\r\n"}, 403,
       "bad handshake: 403 Forbidden"},
      {"a body that never ends", {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100000\r\n\r\nbusy"}, 503,
       "bad handshake: 503 Service Unavailable"},
      {"a head that never ends", {"HTTP/1.1 403 Forbidden\r\nX: y\r\n"}, 0, "handshake: "},
      {"an upgrade with a wrong accept value", {upgrade + "AAAA\r\n\r\n"}, 0, "handshake: "},
      {"an upgrade and a message in one piece", {upgrade + "{accept}\r\n\r\n\x81\x02hi"}, -1, "hi"},
      {"an upgrade and a message in pieces", {upgrade, "{accept}\r\n\r", "\n\x81", "\x05hello"}, -1, "hello"},
  };
  auto cert = TestCert::make();
  // An empty certificate path is used for the plain run; the certificate itself is made in both,
  // as its file is also the client's CA.
  ScriptedServer srv({}, GetParam() ? cert.certFile : "", cert.keyFile);
  WsOptions o;
  o.caFile = cert.certFile;
  const std::string url = std::string(GetParam() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(srv.port()) + "/agent";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.script(c.pieces);
    auto conn = WsConn::dial(Ctx::background(), url, o);
    // Code 0 is still a failure, one without an HTTP status to report. A row with -1 goes on below
    // to read the message that came with the upgrade.
    if (c.code >= 0) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().code, c.code);
      EXPECT_NE(conn.error().msg.find(c.text), std::string::npos) << conn.error().msg;
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().msg;
    auto m = (*conn)->read();
    ASSERT_TRUE(m) << m.error().msg;
    EXPECT_EQ(m->data, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsClient, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "tls" : "plain"; });

// The token travels in the URL's query, and errors quote what was dialled, so both a refused
// handshake and a failed connect are searched for it. The last part sends 1025 bytes against a
// limit of 1024, one byte too many, and expects the read to fail with no close code from the peer.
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
  // The dial can return before the hub has the session on its books, so the test waits for it
  // there before sending.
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
  // The first pieces may vanish into socket buffers and succeed. 200 pieces of 1 MiB are far more
  // than those hold, so some write must run into its 300 ms deadline and end the loop.
  for (int i = 0; i < 200 && st.ok(); i++) st = (*c)->write(true, piece, 300ms);
  ASSERT_FALSE(st.ok());
  EXPECT_LT(Clock::now() - start, 20s);
  // A write cut off midway leaves a partial frame on the wire that nothing can follow, so the
  // timeout has to close the connection for reading as well.
  EXPECT_TRUE((*c)->isClosed());
  auto m = (*c)->read();
  EXPECT_FALSE(m);
}

// Small messages read ahead are held by what they take, not by their length: a hub that
// sends thousands while the session is busy cannot make the client hold 80 KiB for each.
TEST(WsClientEdges, ReadAheadOfSmallMessagesStaysSmall) {
  FakeHub hub;
  auto c = WsConn::dial(Ctx::background(), hub.url(), {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(hub.waitSessions(1, 5s));
  // This counts bytes in use on the whole process's heap, the fake hub's included, so the bound
  // below is kept wide.
  size_t before = mallinfo2().uordblks;
  const int n = 20000;
  // Formatted, not `"m" + text`: that sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
  for (int i = 0; i < n; i++) hub.sendText(fmt::format("m{}", i));
  std::this_thread::sleep_for(1s);  // the client reads ahead meanwhile
  // Both numbers are unsigned. Taking the smaller one as the start gives 0 when the heap has
  // shrunk, where a plain subtraction would wrap to a huge value.
  size_t grown = mallinfo2().uordblks - std::min(before, size_t(mallinfo2().uordblks));
  // At 80 KiB each, 20000 messages would take about 1.5 GiB, several times the 256 MiB allowed
  // here.
  EXPECT_LT(grown, size_t(256) << 20);
  // Reading ahead must neither lose nor reorder anything: message i has to be the text "m"
  // followed by i.
  for (int i = 0; i < n; i++) {
    auto m = (*c)->read();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->data, fmt::format("m{}", i));
  }
}

// A peer that says nothing is pinged, and closed once it has said nothing for the limit; a
// peer that answers pings stays, and time in which the caller has not taken what was read
// does not count as the peer's silence.
TEST(WsClientEdges, SilentPeerIsPingedThenClosed) {
  FakeHub hub;
  WsOptions o;
  o.pingIdle = 200ms;
  o.silenceLimit = 600ms;
  auto c = WsConn::dial(Ctx::background(), hub.url(), o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(hub.waitSessions(1, 5s));
  // Answering: pinged again and again, never closed.
  ASSERT_TRUE(eventually([&] { return hub.pings() >= 4; }, scaled(5s)));
  EXPECT_FALSE((*c)->isClosed());

  // Held read-ahead: the caller takes nothing for several limits while the peer, which has
  // stopped reading, answers no ping; everything read is still there afterwards.
  const std::string piece(64 * 1024, 'x');
  for (int i = 0; i < 24; i++) hub.sendBinary(piece);
  hub.goSilent();
  // Two seconds are more than three silence limits. The 24 pieces make 1.5 MiB waiting for the
  // caller during that time.
  std::this_thread::sleep_for(2s);
  for (int i = 0; i < 24; i++) {
    auto m = (*c)->read();
    ASSERT_TRUE(m) << i << ": " << m.error().msg;
    ASSERT_EQ(m->data.size(), piece.size());
  }
  // Then silence: closed after the limit, with a reason that says so.
  auto t0 = Clock::now();
  auto m = (*c)->read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().msg, "websocket: nothing read from the peer for 0.6 s");
  // Had the time the caller held things up counted as silence, the read would have failed at once.
  // The 400 ms shows that the clock ran afresh, with 200 ms of slack below the limit.
  EXPECT_GE(Clock::now() - t0, 400ms);
  EXPECT_TRUE((*c)->isClosed());
}

// ---- The hub session -------------------------------------------------------------------

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/http_server.h"
#include "base/log.h"
#include "base/util.h"
#include "config.h"
#include "node.h"
#include "testutil.h"

namespace {

// Accepts whatever address it is shown. The sites and hosts of these tests live on loopback, which
// the real guard refuses.
DialCheck permissive() {
  return [](const sockaddr*, socklen_t, std::string*) { return true; };
}

// A node with its own store against a fake hub; the hooks record the pushes.
struct Rig {
  TempDir dir;
  FakeHub hub;
  std::unique_ptr<Store> store;
  std::unique_ptr<Node> nodePtr;
  std::atomic<int> registers{0};
  std::mutex pushMu;
  std::vector<std::pair<std::string, std::string>> companionEvents;  // kind, text
  Wake updateNow, noticeKick;
  std::atomic<int> updates{0}, restarts{0};
  std::atomic<bool> holdRestart{false};  // a stage restart runs until this is cleared
  std::function<void(std::string_view)> onRelay;  // member-relay frames; set before connect()
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lk(pushMu);
    return companionEvents;
  }
  // Kept as a member because the constructor fills it in steps: defaults first, then the test's
  // changes, then the Node is built from it.
  NodeOptions opts;
  std::mutex waitsMu;
  std::vector<Duration> waitsSeen;  // the connection loop's waits, in order
  std::vector<Duration> waits() {
    std::lock_guard lk(waitsMu);
    return waitsSeen;
  }

  // Of the settings a tweak may change, session, nodeToken and enabled are the ones copied into
  // the store below; a change to another field would have no effect until it is added there.
  explicit Rig(bool tls = false, const std::function<void(NodeOptions&, Settings&)>& tweak = {}) : hub(tls) {
    auto st = Store::open(dir.path);
    Settings init;
    init.session = "sess-1";
    init.nodeToken = "tok-0";
    opts.hubURL = hub.url();
    opts.caFile = hub.caFile();
    opts.dialCheck = permissive();
    // Stands in for a real registration by storing a numbered token, so the tokens the hub sees
    // tell which registration each came from: the first gives tok-1, the second tok-2.
    opts.registerNode = [this] {
      int n = ++registers;
      store->Update([n](Settings& s) { s.nodeToken = "tok-" + std::to_string(n); });
      return okStatus();
    };
    opts.pingEvery = 10s;
    // A start of 20 ms and a cap of 160 ms let the doubling reach its cap after three steps, so a
    // test sees the whole curve in about a second.
    opts.backoffStart = 20ms;
    opts.backoffMax = 160ms;
    opts.blockedWait = 300ms;
    opts.elsewhereWait = 300ms;
    opts.registerRetry = 100ms;
    opts.writeTimeout = 3s;
    opts.updateJitter = 50ms;
    opts.queueWait = 300ms;
    // Records the length the loop chose and not the time it slept, so tests can compare waits
    // exactly on a slow machine.
    opts.onWait = [this](Duration d) {
      std::lock_guard lk(waitsMu);
      waitsSeen.push_back(d);
    };
    // Runs after the defaults so that a test can override them, and before the store is written
    // and the Node built, which both use the result.
    if (tweak) tweak(opts, init);
    (*st)->Update([&](Settings& s) {
      s.session = init.session;
      s.nodeToken = init.nodeToken;
      s.enabled = init.enabled;
    });
    // The store must be in its final place before the hooks take the raw pointer to it.
    store = std::move(*st);
    NodeHooks h;
    h.store = store.get();
    h.jobWaiting = [] {};
    h.replan = [] {};
    h.restartStage = [this] {
      // Counted before it is held, so a test can see that a restart has begun while it is still
      // running.
      restarts++;
      while (holdRestart) std::this_thread::sleep_for(5ms);
    };
    h.updateAnnounced = [this] {
      updates++;
      updateNow.notify();
    };
    h.noticeWaiting = [this] { noticeKick.notify(); };
    h.companionEvent = [this](const std::string& kind, const std::string& text) {
      std::lock_guard lk(pushMu);
      companionEvents.emplace_back(kind, text);
    };
    h.relayFrame = [this](std::string_view f) {
      if (onRelay) onRelay(f);
    };
    nodePtr = std::make_unique<Node>(std::move(h), opts);
  }
  // The hooks reach members declared after nodePtr, such as companionEvents and updateNow, and
  // those would be destroyed before it in the default order. Resetting it here ends the node while
  // they still exist.
  ~Rig() { nodePtr.reset(); }
  Node& node() { return *nodePtr; }
  // Waits in three stages because the two sides do not move together: the hub can have the session
  // before the hello is sent, and the node's status may change later still.
  void connect() {
    node().Reload();
    ASSERT_TRUE(hub.waitSessions(1, 5s));
    ASSERT_TRUE(hub.waitMsg("hello", 5s));
    ASSERT_TRUE(eventually([&] { return node().Status() == "connected"; }));
  }
  // Everything the node holds for the hub is given back.
  void expectIdle() {
    // Polled and not checked once, as tunnels and requests wind down on threads of their own after
    // the hub has heard the last of them.
    EXPECT_TRUE(eventually([&] { return node().GetStats().openNow == 0; }));
    EXPECT_TRUE(eventually([&] { return node().requestsRunning() == 0 && node().tunnelSlotsTaken() == 0; }));
  }
};

// Threads of a process now.
int threadsOf(pid_t pid) {
  auto st = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!st) return -1;
  auto at = st->find("Threads:");
  // The offset of 8 is the length of "Threads:"; atoi skips the blanks that follow. A process that
  // is gone gives -1, as its status file cannot be read.
  return at == std::string::npos ? -1 : std::atoi(st->c_str() + at + 8);
}

// The body has to be given as base64, the form in which the node expects it: "aGk=" arrives at the
// site as "hi".
json req(uint32_t id, const std::string& url, const std::string& method = "GET", json headers = json::array(),
         const std::string& body = "") {
  return {{"t", "req"}, {"id", id}, {"method", method}, {"url", url}, {"headers", headers}, {"body", body}};
}

// Builds a binary frame for the hub to send: the id in four bytes, highest first, then the data.
// Id 12345 is 0x3039 and becomes 00 00 30 39.
std::string frameOf(uint32_t id, std::string_view data) {
  std::string s(4, '\0');
  s[0] = char(id >> 24), s[1] = char(id >> 16), s[2] = char(id >> 8), s[3] = char(id);
  s.append(data);
  return s;
}

// Reads the id back from the first four bytes, which the frame must have. The bytes are taken as
// unsigned because a plain char above 0x7F could be negative and spoil the bits above it.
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
    // The address was bound with port 0, so the port the kernel chose is known only after asking
    // for it.
    socklen_t l = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    th = std::thread([this, serve] {
      for (;;) {
        int fd = ::accept(lfd, nullptr, nullptr);
        // The destructor's shutdown makes accept fail and ends this loop; a connection that slips
        // in once stop is set is closed without being served.
        if (fd < 0 || stop) {
          if (fd >= 0) ::close(fd);
          return;
        }
        std::lock_guard lk(mu);
        fds.push_back(fd);
        // The descriptor stays with the host, which closes it in the destructor. A serve function
        // may shut it down but must not close it, or the number could be closed a second time once
        // it belongs to something else.
        conns.emplace_back([serve, fd] { serve(fd); });
      }
    });
  }
  // The accept thread is joined first, so no connection is added while the lists are walked.
  // Shutting the connections down wakes serve functions blocked in recv or send, and the
  // descriptors are closed only after those threads have ended, so that none uses a number the
  // system has handed out again.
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

// Neither sends nor reads; returns once the node hangs up.
void waitForHangUp(int fd) {
  // POLLRDHUP reports the peer closing its side without a read, so data sent to this host stays
  // unread. The 10 s cap keeps a stuck test from hanging here.
  pollfd p{fd, POLLRDHUP, 0};
  ::poll(&p, 1, 10000);
}

void echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default would be a
    // SIGPIPE, which ends the whole test program.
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

// Checks both settings that keep the node off the network. After the status is right, another 100
// ms pass before the hub's count is read, so that a late dial would still be noticed, and a write
// must fail with a reason as there is no connection.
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
    // The slash, plus sign and space would be changed or cut if put into the query as they are, a
    // plus being read back as a space. The hub must see the token unaltered.
    s.nodeToken = "tok/+ 1";
  });
  r.node().Reload();
  ASSERT_TRUE(r.hub.waitSessions(1, 5s));
  auto hello = r.hub.next(5s);
  ASSERT_TRUE(hello);
  // Compared as a whole, so a field added to the hello fails this test as well as one that is
  // missing or changed.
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
  // Holds only for a time in milliseconds since the epoch; the same moment in seconds would be a
  // thousand times smaller.
  EXPECT_GT(r.node().GetStats().since, 1600000000000);
  EXPECT_NE(r.node().connOf(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, NodeHello, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "tls" : "plain"; });

TEST(NodeSession, RegistersWithoutTokenAndAfter401) {
  Rig r(false, [](NodeOptions& o, Settings& s) {
    s.nodeToken = "";
    // A back-off of 1 s would stand out clearly against the limit of 500 ms between the two
    // attempts below.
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

// A registration that gives no token, or a hub that refuses every fresh token, never makes
// the node register in a tight loop: the waits double up to their cap and the status says why.
TEST(NodeSession, RegistrationRetriesWaitLongerEachTime) {
  struct Case {
    const char* name;
    bool tokenless;
    std::string why;
  } cases[] = {{"no token", true, "connecting: registration gave no node token; next try in 0 s"},
               {"hub 401", false, "connecting: the hub refused the node token (401); next try in 0 s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(false, [&](NodeOptions& o, Settings& s) {
      s.nodeToken = "";
      o.registerRetry = 20ms;
      o.registerRetryMax = 80ms;
      // Reports success without storing a token, unlike the Rig's own registration.
      if (c.tokenless) o.registerNode = [] { return okStatus(); };
    });
    std::mutex mu;
    std::set<std::string> statuses;
    if (!c.tokenless) r.hub.refuse(401, 1000);
    r.node().Reload();
    // The status changes from step to step, so it is sampled along the way and looked up in the
    // set afterwards; one look at the end could miss the wanted text.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      statuses.insert(r.node().Status());
      return r.waits().size() >= 5;
    }, 10s));
    auto w = r.waits();
    EXPECT_EQ(std::vector<Duration>(w.begin(), w.begin() + 5), (std::vector<Duration>{20ms, 40ms, 80ms, 80ms, 80ms}));
    std::lock_guard lk(mu);
    EXPECT_TRUE(statuses.count(c.why)) << join(std::vector<std::string>(statuses.begin(), statuses.end()), " | ");
  }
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
    // The wait (300 ms here) passes before the next attempt, which then connects.
    ASSERT_TRUE(eventually([&] { return r.node().Status() == "connected"; }));
    EXPECT_EQ(r.waits(), std::vector<Duration>{300ms}) << c.want;
    // A refused handshake costs two attempts, the refusal itself and the one that connects. An
    // open session that gets closed had its attempt counted before, so one more is enough.
    EXPECT_EQ(r.hub.attempts(), before + (c.handshake ? 2 : 1));
    // These endings do not mean that the token is bad, so the node keeps it and does not register.
    EXPECT_EQ(r.registers.load(), 0);
  }
}

// Nine refusals give nine waits, and the tenth attempt connects. The waits are compared twice: as
// the loop chose them, and against the times at which the hub saw the attempts, which shows that
// they were really slept.
TEST(NodeSession, BackoffDoublesCapsAndRegistersEveryFourth) {
  Rig r;
  r.hub.refuse(500, 9);
  r.node().Reload();
  ASSERT_TRUE(r.hub.waitSessions(1, 10s));
  auto t = r.hub.attemptTimes();
  ASSERT_GE(t.size(), 10u);
  std::vector<Duration> want = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms, 160ms, 160ms, 160ms};
  auto w = r.waits();
  ASSERT_GE(w.size(), want.size());
  EXPECT_EQ(std::vector<Duration>(w.begin(), w.begin() + long(want.size())), want);
  for (size_t i = 0; i < want.size(); i++) EXPECT_GE(t[i + 1] - t[i], want[i]) << i;
  EXPECT_EQ(r.registers.load(), 2);  // after the 4th and the 8th failure
}

TEST(NodeSession, LongConnectionResetsBackoff) {
  Rig r(false, [](NodeOptions& o, Settings&) {
    o.longConnection = 400ms;
    o.backoffStart = 100ms;
    o.backoffMax = 1000ms;
  });
  r.hub.refuse(500, 3);
  r.node().Reload();
  ASSERT_TRUE(r.hub.waitSessions(1, 5s));  // after waits of 100, 200, 400 ms
  // Has to outlast the longConnection of 400 ms set above, or the back-off would carry on from
  // where the refusals left it.
  std::this_thread::sleep_for(500ms);       // a long connection
  // The refusal is set up before the drop, since the node dials again within 100 ms and must run
  // into it.
  r.hub.refuse(500, 1);
  r.hub.drop();
  ASSERT_TRUE(r.hub.waitSessions(2, 5s));
  // Four attempts up to the first session, then one refused and one that connects.
  EXPECT_EQ(r.hub.attemptTimes().size(), 6u);
  // After the long one 100 ms, then the refusal waits 200 ms.
  EXPECT_EQ(r.waits(), (std::vector<Duration>{100ms, 200ms, 400ms, 100ms, 200ms}));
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
    // 1001 is the WebSocket standard's code for an endpoint that is going away.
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
  // The sink refers to the local lines and their mutex, so it is taken out before they are looked
  // through and go out of scope.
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
  // The hook behind these does nothing; what counts is that five in a row do not hold up the
  // pushes after them.
  for (int i = 0; i < 5; i++) r.hub.sendJSON({{"t", "push"}, {"kind", "job"}});  // never blocks
  r.hub.sendJSON({{"t", "push"}, {"kind", "replan"}});
  r.hub.sendJSON({{"t", "push"}, {"kind", "stagerestart"}});
  // A kind the node does not know must neither end the session nor show up among the events.
  r.hub.sendJSON({{"t", "push"}, {"kind", "unknown"}});
  EXPECT_TRUE(eventually([&] { return r.events().size() == 2; }));
  auto ev = r.events();
  EXPECT_EQ(ev[0].first, "points");
  EXPECT_EQ(ev[1].first, "moment");
  EXPECT_EQ(ev[1].second, "well done");
  EXPECT_TRUE(r.updateNow.wait(2s));
  EXPECT_TRUE(eventually([&] { return r.noticeKick.tryTake(); }));
  EXPECT_EQ(r.node().Status(), "connected");
}

// Whatever holds the reader is told while it holds it, and what waited behind it is read
// once it lets go.
TEST(NodeSession, AHeldReaderSaysSoAndReadsOnOnceFreed) {
  LogLines logs;
  Rig r(false, [](NodeOptions& o, Settings&) {
    o.readerSlow = 200ms;
    // Long enough that the report is not repeated within the test, which lets the count of 1
    // further down hold on a slow machine too.
    o.readerRetell = 1h;
  });
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> frames{0};
  // Blocks the thread that reads from the hub until the test lets it go. It is set before connect,
  // as frames may come from then on.
  r.onRelay = [&](std::string_view) {
    frames++;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  r.connect();
  // Four 0xFF bytes stand where a tunnel's id would be, and the test expects such a frame to go to
  // the relay hook. The length of 7 is given because of the zero byte inside the literal.
  r.hub.sendBinary(std::string("\xFF\xFF\xFF\xFF\0\x01x", 7) + std::string(13, '\0'));
  r.hub.sendJSON({{"t", "push"}, {"kind", "points"}});
  ASSERT_TRUE(eventually([&] {
    return logs.has("hub: the session's reader has been held") && logs.has("by a member-relay frame");
  })) << logs.all();
  EXPECT_EQ(frames.load(), 1);
  EXPECT_TRUE(r.events().empty());  // the push waits behind the held frame
  {
    // Changed under the mutex so that the waiting hook cannot check the flag, miss the change and
    // then sleep through the notification.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return r.events().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return logs.has("hub: the session's reader goes on after"); })) << logs.all();
  EXPECT_EQ(logs.count("hub: the session's reader has been held"), 1);
  EXPECT_EQ(r.node().Status(), "connected");
}

// A flood of pushes that start delayed work starts no task each: update pushes join the one
// check waiting, and stage restarts the one due beside the one running.
TEST(NodeSession, FloodedPushesJoinThePendingWork) {
  LogLines logs;
  Rig r(false, [](NodeOptions& o, Settings&) { o.updateJitter = 1s; });
  r.connect();
  r.holdRestart = true;
  // Taken once the session is up, so its own threads are part of the baseline and only those the
  // flood adds are measured.
  int before = threadsOf(::getpid());
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; i++) {
    r.hub.sendJSON({{"t", "push"}, {"kind", "update"}});
    r.hub.sendJSON({{"t", "push"}, {"kind", "stagerestart"}});
  }
  r.hub.sendJSON({{"t", "push"}, {"kind", "points"}});  // read after all of them
  ASSERT_TRUE(eventually([&] { return r.events().size() == 1; }, scaled(30s)));
  EXPECT_LE(threadsOf(::getpid()), before + 4);
  // One check at a time, each woken once: a few over the flood at most, not one a push. Each
  // waits a jitter of 0.5 s on average, so a slow machine reading the flood longer sees more.
  ASSERT_TRUE(eventually([&] { return r.updates >= 1; }));
  // Longer than the largest jitter of 1 s, so a check that was still waiting has run before the
  // counts are compared.
  std::this_thread::sleep_for(1100ms);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int checks = logs.count("update: the network announced a new release, checking");
  EXPECT_GE(checks, 1);
  // The bound grows with the time taken: a flood read in 2 s may cause up to 12 checks, against
  // 5000 update pushes sent.
  EXPECT_LE(checks, 4 + int(4 * secs)) << secs << " s";
  EXPECT_EQ(r.updates, checks);
  // The first restart is still held in its hook. The other 4999 pushes have merged into a single
  // one that waits for it, which is why the count stops at 2 after the release.
  EXPECT_EQ(r.restarts, 1);  // the first still runs; one more is due
  r.holdRestart = false;
  EXPECT_TRUE(eventually([&] { return r.restarts == 2; }));
  // A push after the work is done starts it afresh.
  r.hub.sendJSON({{"t", "push"}, {"kind", "update"}});
  r.hub.sendJSON({{"t", "push"}, {"kind", "stagerestart"}});
  EXPECT_TRUE(eventually([&] { return r.updates == checks + 1 && r.restarts == 3; }));
  // Leaves time for a stray extra restart to show itself before the count is read again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.restarts, 3);
  EXPECT_EQ(r.node().Status(), "connected");
}

// Work from the hub that finds no thread is dropped with a log line, and the hub hears so
// where it waits for an answer; the session goes on and works again once threads come back.
TEST(NodeSession, WorkThatFindsNoThreadIsDroppedAndAnswered) {
  Site site([](ServerRequest&, ResponseWriter& w) { w.write("ok"); });
  LogLines logs;
  std::atomic<bool> noThreads{false};
  Rig r(false, [&](NodeOptions& o, Settings&) {
    o.updateJitter = 50ms;
    o.runner = [&noThreads](std::function<void()> fn) -> Status {
      // Throws what std::thread itself throws when the system has no thread to give, so the node
      // must cope with an exception here as well as with the error a runner returns in the next
      // test.
      if (noThreads) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      std::thread(std::move(fn)).detach();
      return okStatus();
    };
  });
  r.connect();
  // Switched only after connecting, since the connection loop needs a thread from the same runner.
  noThreads = true;
  r.hub.sendJSON(req(7, site.url("/")));
  r.hub.sendJSON({{"t", "open"}, {"id", 8}, {"host", "example.com"}, {"port", 443}});
  r.hub.sendJSON({{"t", "push"}, {"kind", "update"}});
  r.hub.sendJSON({{"t", "push"}, {"kind", "stagerestart"}});
  auto err = r.hub.waitMsg("err", 5s);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["id"], 7);
  EXPECT_EQ((*err)["msg"], "node busy");
  auto closed = r.hub.waitMsg("close", 5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["id"], 8);
  EXPECT_EQ((*closed)["msg"], "node busy");
  // Pushes are handled in order, so once this event is seen the four pieces of work before it have
  // been dealt with and the log can be counted.
  r.hub.sendJSON({{"t", "push"}, {"kind", "points"}});
  ASSERT_TRUE(eventually([&] { return r.events().size() == 1; }));
  // One line for the lot: a flood must not become a flood of log lines.
  EXPECT_EQ(logs.count("hub: a request dropped: no thread for a task"), 1);
  EXPECT_EQ(logs.count("dropped: no thread for a task"), 1);
  EXPECT_EQ(r.node().Status(), "connected");

  noThreads = false;
  r.hub.sendJSON(req(9, site.url("/")));
  auto head = r.hub.waitMsg("head", 5s);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)["id"], 9);
  r.hub.sendJSON({{"t", "push"}, {"kind", "update"}});
  r.hub.sendJSON({{"t", "push"}, {"kind", "stagerestart"}});
  EXPECT_TRUE(eventually([&] { return r.updates == 1 && r.restarts == 1; }));
  // Work that never started is not held against the node: the dropped request and tunnel leave the
  // failure count at zero.
  EXPECT_EQ(r.node().GetStats().failures, 0);
  r.expectIdle();
}

// The connection loop is the node's own: one that finds no thread is not lost, it starts as
// soon as threads come back, and the session connects.
TEST(NodeSession, AConnectionLoopThatFindsNoThreadStartsWhenThreadsComeBack) {
  LogLines logs;
  std::atomic<bool> noThreads{true};
  Rig r(false, [&](NodeOptions& o, Settings&) {
    o.runner = [&noThreads](std::function<void()> fn) -> Status {
      if (noThreads) return Error("no thread for a task: test");
      std::thread(std::move(fn)).detach();
      return okStatus();
    };
  });
  r.node().Reload();
  // Looked up without waiting, as the first try is made and its failure logged before Reload
  // returns.
  EXPECT_TRUE(logs.has("hub: the connection loop not started (no thread for a task: test); trying again every second"));
  // Forces a try while there are still no threads, which must fail again and leave the hub without
  // a session.
  Retry::retryNow();
  EXPECT_EQ(r.hub.sessions(), 0);
  noThreads = false;
  ASSERT_TRUE(r.hub.waitSessions(1, scaled(10s)));
  EXPECT_TRUE(eventually([&] { return r.node().Status() == "connected"; }));
  EXPECT_TRUE(eventually([&] { return logs.has("hub: the connection loop started after "); }));
}

// A hub that goes silent on an open connection is pinged, then given up: the node says
// "connecting" and dials again.
TEST(NodeSession, SilentHubIsNoticedAndDialledAgain) {
  LogLines logs;
  Rig r(false, [](NodeOptions& o, Settings&) {
    o.pingIdle = 200ms;
    o.silenceLimit = 600ms;
  });
  r.connect();
  // By the second ping the hub has answered at least one, and the session count shows that
  // answering keeps the connection.
  ASSERT_TRUE(eventually([&] { return r.hub.pings() >= 2; }, scaled(5s)));  // answered: stays
  EXPECT_EQ(r.hub.sessions(), 1);
  r.hub.goSilent();
  ASSERT_TRUE(eventually([&] { return r.node().Status() != "connected"; }, scaled(10s)));
  EXPECT_EQ(r.node().Status(), "connecting");
  // The second session is a new connection made by the node itself; nothing in the test asks it to
  // reload.
  ASSERT_TRUE(r.hub.waitSessions(2, scaled(10s)));
  EXPECT_TRUE(eventually([&] { return r.node().Status() == "connected"; }));
  EXPECT_GE(logs.count("hub connection: websocket: nothing read from the peer for 0.6 s"), 1);
}

TEST(NodeSession, BadInputIsDroppedAndSessionSurvives) {
  Site site([](ServerRequest&, ResponseWriter& w) { w.writeHeader(200); });
  // Limits a message to 64 KiB, so the 65 KiB of blanks near the end is too big while the other
  // input here fits.
  Rig r(false, [](NodeOptions& o, Settings&) { o.readLimit = 64 * 1024; });
  r.connect();
  r.hub.sendText("{not json");
  r.hub.sendText("[1,2]");
  r.hub.sendJSON({{"t", "whatever"}, {"id", 1}});
  // Ids are unsigned numbers, so -1 and the string "7" below are wrong types and get no answer,
  // not even an error. The request with bad base64 further down does get one, because its id can
  // be read.
  r.hub.sendJSON({{"t", "req"}, {"id", -1}, {"url", site.url("/")}});      // wrong type: skipped
  r.hub.sendJSON({{"t", "open"}, {"id", "7"}, {"host", "x"}, {"port", 80}});  // wrong type: skipped
  r.hub.sendJSON({{"t", "close"}, {"id", 99}});
  r.hub.sendJSON({{"t", "cancel"}, {"id", 99}});
  r.hub.sendBinary("abc");
  r.hub.sendBinary(frameOf(12345, "data for nobody"));
  r.hub.sendJSON(req(5, site.url("/"), "POST", json::array(), "%%%not base64"));
  // Also shows that none of the input before was answered with an error, since the first one to
  // arrive carries id 5.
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

// ---- Requests and tunnels for the hub --------------------------------------------------

namespace {

// What the site saw of the last request.
struct Seen {
  // The site fills this in on the server's threads while the test reads it, so both sides take the
  // mutex.
  std::mutex mu;
  std::string method, body;
  Headers headers;
};

struct SiteRig {
  Seen seen;
  std::mutex gate;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<int> waiting{0};
  std::string big;
  // Declared last on purpose: the handler uses the members above, which must exist before the
  // server starts, and the server is shut down before they are destroyed.
  Site site;
  SiteRig()
      : big(600 * 1024, 'b'),
        site([this](ServerRequest& rq, ResponseWriter& w) {
          // Holds the request until release() and leaves before anything is noted in seen, so held
          // requests do not overwrite what another one recorded. The count goes up on arrival and
          // is not lowered, and the 10 s cap frees the server's thread if a test ends early.
          if (rq.path == "/slow") {
            waiting++;
            std::unique_lock lk(gate);
            gateCv.wait_for(lk, 10s, [&] { return open; });
            w.writeHeader(200);
            return;
          }
          {
            std::lock_guard lk(seen.mu);
            seen.method = rq.method;
            seen.headers = rq.headers;
            seen.body = *rq.readBody(1 << 20);
          }
          if (rq.path == "/redirect") {
            w.headers().set("Location", "/elsewhere");
            w.writeHeader(302);
          } else if (rq.path == "/gzip") {
            w.headers().set("Content-Encoding", "gzip");
            auto z = hexDecode("1f8b0800000000000203cb48cdc9c95748afca2c5028cf2fca4901006b7de8b710000000");
            // This is the compressed size. Once the node has unpacked the body it would be wrong,
            // which is why the test expects the header to be gone.
            w.headers().set("Content-Length", std::to_string(z->size()));
            w.writeHeader(200);
            w.write(*z);
          } else if (rq.path == "/big") {
            // Gives the body a known start, "abc", in place of one repeated letter.
            for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
            w.headers().set("Content-Length", std::to_string(big.size()));
            w.writeHeader(200);
            w.write(big);
          } else {
            w.headers().set("Content-Type", "text/plain");
            w.writeHeader(200);
            w.write("ok");
          }
        }) {}
  void release() {
    std::lock_guard lk(gate);
    // Stays set, so a /slow request that comes in after the release does not wait at all.
    open = true;
    gateCv.notify_all();
  }
};

// The answer to one request as the hub sees it.
struct Answer {
  json head, end, err;
  std::string body;
  size_t biggestPiece = 0;
};

// Gathers one request's answer from the hub's queue until its end or err arrives. Frames for other
// ids are taken out and dropped, so requests have to be collected one after another. When time
// runs out the missing parts stay null, and callers notice because is_object() is then false.
Answer collect(FakeHub& hub, uint32_t id, Duration d = 5s) {
  Answer a;
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    auto f = hub.next(50ms);
    if (!f) continue;
    if (f->binary) {
      if (f->data.size() >= 4 && frameId(f->data) == id) {
        a.body += f->data.substr(4);
        a.biggestPiece = std::max(a.biggestPiece, f->data.size() - 4);
      }
      continue;
    }
    auto m = f->msg();
    if (m.value("id", 0u) != id) continue;
    std::string t = m.value("t", "");
    if (t == "head") a.head = m;
    if (t == "end") a.end = m;
    if (t == "err") a.err = m;
    if (t == "end" || t == "err") break;
  }
  return a;
}

std::string headerOf(const json& head, const std::string& name) {
  // Headers travel as a list of name and value pairs, which keeps repeated names. The first match
  // is returned, and a missing header gives an empty string just like an empty one.
  for (auto& p : head["headers"])
    if (iequals(p[0].get<std::string>(), name)) return p[1];
  return "";
}

}  // namespace

// Requests go out under ids 1 to 8, one kind of answer after another. The first four show how the
// method decides about the body: "GET" drops it, "get" is passed on as written and keeps it, and
// an empty method becomes GET.
TEST(NodeRequests, HeadersBodiesAndAnswers) {
  SiteRig s;
  Rig r;
  r.connect();
  struct Case {
    json msg;
    std::string method, body;
  } cases[] = {
      {req(1, s.site.url("/a"), "GET", json::array(), "aGk="), "GET", ""},
      {req(2, s.site.url("/a"), "get", json::array(), "aGk="), "get", "hi"},
      {req(3, s.site.url("/a"), "POST", json::array(), "aGk="), "POST", "hi"},
      {req(4, s.site.url("/a"), "", json::array(), ""), "GET", ""},
  };
  for (auto& c : cases) {
    r.hub.sendJSON(c.msg);
    auto a = collect(r.hub, c.msg["id"]);
    ASSERT_TRUE(a.end.is_object()) << c.msg.dump() << a.err.dump();
    EXPECT_EQ(a.head["status"], 200);
    EXPECT_EQ(a.body, "ok");
    std::lock_guard lk(s.seen.mu);
    EXPECT_EQ(s.seen.method, c.method);
    EXPECT_EQ(s.seen.body, c.body);
    EXPECT_EQ(s.seen.headers.get("User-Agent").rfind("Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0), 0u);
  }

  // Hop headers never pass, in any letter case; repeated names keep every value.
  json hs = json::array();
  // Most names are written in an odd letter case with values that would do harm if passed on, such
  // as a wrong length. X-A comes twice to show that both values survive, and User-Agent shows that
  // the hub's own value replaces the default.
  for (auto [k, v] : {std::pair{"HOST", "evil.example"}, {"connection", "close"}, {"Accept-Encoding", "br"},
                      {"content-length", "99"}, {"Keep-Alive", "1"}, {"X-A", "1"}, {"X-A", "2"}, {"User-Agent", "mine"}})
    hs.push_back(json::array({k, v}));
  r.hub.sendJSON(req(5, s.site.url("/a"), "GET", hs));
  auto a5 = collect(r.hub, 5);
  ASSERT_TRUE(a5.end.is_object()) << a5.err.dump();
  {
    std::lock_guard lk(s.seen.mu);
    EXPECT_EQ(s.seen.headers.get("Host"), "127.0.0.1:" + std::to_string(s.site.port));
    EXPECT_NE(lower(s.seen.headers.get("Connection")), "close");
    EXPECT_EQ(s.seen.headers.get("Accept-Encoding"), "gzip");
    EXPECT_FALSE(s.seen.headers.has("Keep-Alive"));
    EXPECT_EQ(s.seen.headers.values("X-A"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(s.seen.headers.get("User-Agent"), "mine");
  }

  // Redirects are passed on; gzip is decoded without its headers; big bodies come in pieces.
  r.hub.sendJSON(req(6, s.site.url("/redirect")));
  auto a = collect(r.hub, 6);
  EXPECT_EQ(a.head["status"], 302);
  EXPECT_EQ(headerOf(a.head, "Location"), "/elsewhere");
  r.hub.sendJSON(req(7, s.site.url("/gzip")));
  a = collect(r.hub, 7);
  EXPECT_EQ(a.body, "hello gzip world");
  EXPECT_EQ(headerOf(a.head, "Content-Encoding"), "");
  EXPECT_EQ(headerOf(a.head, "Content-Length"), "");
  // Taken before the request so the difference is this body alone.
  auto before = r.node().GetStats().bytes;
  r.hub.sendJSON(req(8, s.site.url("/big")));
  a = collect(r.hub, 8);
  ASSERT_TRUE(a.end.is_object());
  EXPECT_EQ(a.body.size(), 600u * 1024);
  EXPECT_EQ(a.body.substr(0, 3), "abc");
  // 600 KiB is 614400 bytes, so with pieces of at most 262144 the body needs three or more of
  // them.
  EXPECT_LE(a.biggestPiece, 262144u);
  EXPECT_EQ(headerOf(a.head, "Content-Length"), std::to_string(600 * 1024));
  // Counts the body without the four bytes of id in front of each piece.
  EXPECT_EQ(r.node().GetStats().bytes - before, 600 * 1024);
  EXPECT_EQ(r.node().GetStats().requests, 8);
  EXPECT_EQ(r.node().GetStats().failures, 0);
}

TEST(NodeRequests, RenderBusyAndCancel) {
  SiteRig s;
  Rig r;
  r.connect();
  json render = req(1, s.site.url("/a"));
  // Rendering is refused but was accepted as a request, so it counts as one request and one
  // failure.
  render["render"] = true;
  r.hub.sendJSON(render);
  auto a = collect(r.hub, 1);
  EXPECT_EQ(a.err["msg"], "page rendering is not available on this node");
  auto st = r.node().GetStats();
  EXPECT_EQ(st.requests, 1);
  EXPECT_EQ(st.failures, 1);
  EXPECT_EQ(st.renders, 0);

  for (uint32_t id = 100; id < 132; id++) r.hub.sendJSON(req(id, s.site.url("/slow")));
  // The 32 requests must really be running before the next is sent; otherwise it could still find
  // a free place and not be refused.
  ASSERT_TRUE(eventually([&] { return s.waiting.load() == 32; }));
  r.hub.sendJSON(req(200, s.site.url("/a")));
  a = collect(r.hub, 200);
  EXPECT_EQ(a.err["msg"], "node busy");
  // One for the refused rendering and 32 for the slow ones.
  EXPECT_EQ(r.node().GetStats().requests, 33);  // the refused one is not counted
  r.hub.sendJSON({{"t", "cancel"}, {"id", 100}});
  // Nothing runs under this id, so the message has to be ignored.
  r.hub.sendJSON({{"t", "cancel"}, {"id", 4242}});
  ASSERT_TRUE(eventually([&] { return r.node().requestsRunning() == 31; }));
  s.release();
  std::set<uint32_t> ended;
  auto until = Clock::now() + 10s;
  while (ended.size() < 31 && Clock::now() < until) {
    auto f = r.hub.next(100ms);
    if (!f || f->binary) continue;
    auto m = f->msg();
    EXPECT_NE(m.value("id", 0u), 100u) << m.dump();  // the cancelled one says nothing
    if (m.value("t", "") == "end") ended.insert(m.value("id", 0u));
  }
  EXPECT_EQ(ended.size(), 31u);
  // Still the one from the rendering: neither the busy answer nor the cancelled request adds a
  // failure.
  EXPECT_EQ(r.node().GetStats().failures, 1);
  r.expectIdle();
}

// Asks for private and local targets by address, by name and through names that resolve to them,
// first as requests and then as tunnels. The fake hub itself sits on loopback and is still
// reached, so the guard applies to what the hub asks for and not to the node's own connection to
// it.
TEST(NodeGuard, PrivateAndLocalAddressesAreRefused) {
  SiteRig s;
  std::atomic<int> contacted{0};
  TcpHost host([&](int) { contacted++; });
  Rig r(false, [](NodeOptions& o, Settings&) {
    o.dialCheck = {};  // the real guard
    // Two made-up names resolve to private and loopback addresses, which shows that the check
    // looks at the resolved address and not just at the text of the name.
    o.lookup = [](const std::string& h) -> Result<std::vector<std::string>> {
      if (h == "inside.test") return std::vector<std::string>{"10.0.0.1"};
      if (h == "loop.test") return std::vector<std::string>{"127.0.0.1", "::1"};
      std::vector<std::string> out;  // everything else through the system resolver
      addrinfo hints{}, *res = nullptr;
      // Without a socket type the resolver would list each address several times, once for each
      // type.
      hints.ai_socktype = SOCK_STREAM;
      if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0) return Error("no such host");
      for (auto* ai = res; ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {0};
        if (ai->ai_family == AF_INET)
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
        else
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
        out.push_back(buf);
      }
      freeaddrinfo(res);
      return out;
    };
  });
  r.connect();
  const std::string port = std::to_string(s.site.port);
  std::vector<std::string> urls = {"http://127.0.0.1:" + port + "/", "http://[::1]:" + port + "/",
                                   "http://localhost:" + port + "/", "http://inside.test/",
                                   "http://loop.test:" + port + "/", "http://10.0.0.1/"};
  uint32_t id = 1;
  for (auto& u : urls) {
    r.hub.sendJSON(req(id, u));
    auto a = collect(r.hub, id++);
    ASSERT_TRUE(a.err.is_object()) << u;
    EXPECT_NE(a.err["msg"].get<std::string>().find("blocked: private or local address"), std::string::npos)
        << u << ": " << a.err.dump();
  }
  // The third field is how the target should appear in the message, with an IPv6 address in
  // brackets so that its port can be told apart.
  struct T {
    std::string host;
    int port;
    std::string addr;
  } tunnels[] = {{"127.0.0.1", 80, "127.0.0.1:80"}, {"::1", 8443, "[::1]:8443"}, {"10.0.0.1", 443, "10.0.0.1:443"},
                 {"localhost", 8080, "localhost:8080"}};
  for (auto& t : tunnels) {
    r.hub.sendJSON({{"t", "open"}, {"id", id}, {"host", t.host}, {"port", t.port}});
    auto m = r.hub.waitMsg("close", 5s);
    ASSERT_TRUE(m) << t.host;
    EXPECT_EQ((*m)["id"], id++);
    std::string msg = (*m)["msg"];
    EXPECT_NE(msg.find("blocked: private or local address"), std::string::npos) << msg;
    EXPECT_NE(msg.find(t.addr), std::string::npos) << msg;
  }
  // Six requests and four tunnels make ten.
  EXPECT_EQ(r.node().GetStats().failures, int64_t(urls.size() + std::size(tunnels)));
  EXPECT_EQ(contacted.load(), 0);
  r.expectIdle();
}

namespace {

// A tunnel dialer that reaches the test host on loopback whatever port the hub asks for.
std::function<Result<int>(const Ctx&, const std::string&, int)> toHost(int port) {
  // Ignores the context, host and port it is given, so tests can name public hosts and allowed
  // ports while the bytes stay on this machine.
  return [port](const Ctx&, const std::string&, int) -> Result<int> {
    int fd = dialLoopback(port);
    if (fd < 0) return Error("dial tcp: connect: connection refused");
    return fd;
  };
}

json openMsg(uint32_t id, const std::string& host = "example.com", int port = 443) {
  return {{"t", "open"}, {"id", id}, {"host", host}, {"port", port}};
}

// Waits for a text message of type t for tunnel id; other frames are skipped.
std::optional<json> msgFor(FakeHub& hub, const std::string& t, uint32_t id, Duration d = 5s) {
  auto f = hub.waitFor([&](const HubFrame& f) {
    // The object check has to come first, as value() throws on JSON of another type.
    auto m = f.msg();
    return m.is_object() && m.value("t", "") == t && m.value("id", 0u) == id;
  }, d);
  if (!f) return std::nullopt;
  return f->msg();
}

}  // namespace

TEST(NodeTunnels, LimitsOnPortsHostsAndCount) {
  TcpHost host([](int fd) {
    // Reads and throws away what comes, which keeps the connection open until the node hangs up.
    char b[16];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
  });
  Rig r(false, [&](NodeOptions& o, Settings&) { o.tunnelDial = toHost(host.port); });
  r.connect();
  r.hub.sendJSON(openMsg(1, "example.com", 22));
  EXPECT_EQ((*msgFor(r.hub, "close", 1))["msg"], "port not allowed");
  // 254 characters are one more than a DNS name may have; the next case, with 253, must open. The
  // answer is the same text as for a bad port.
  r.hub.sendJSON(openMsg(2, std::string(254, 'a'), 443));
  EXPECT_EQ((*msgFor(r.hub, "close", 2))["msg"], "port not allowed");
  r.hub.sendJSON(openMsg(3, std::string(253, 'a'), 8443));
  EXPECT_TRUE(msgFor(r.hub, "opened", 3));
  r.hub.sendJSON({{"t", "close"}, {"id", 3}});
  // The place of tunnel 3 must be free again before 64 more are opened, or the last of them would
  // be refused.
  ASSERT_TRUE(eventually([&] { return r.node().GetStats().openNow == 0; }));

  for (uint32_t id = 10; id < 74; id++) r.hub.sendJSON(openMsg(id));
  std::set<uint32_t> opened;
  auto until = Clock::now() + 10s;
  while (opened.size() < 64 && Clock::now() < until)
    if (auto m = r.hub.waitMsg("opened", 1s)) opened.insert((*m)["id"].get<uint32_t>());
  ASSERT_EQ(opened.size(), 64u);
  EXPECT_EQ(r.node().GetStats().openNow, 64);
  // Ids 10 to 73 now take the 64 places, so this one is turned away.
  r.hub.sendJSON(openMsg(99));
  EXPECT_EQ((*msgFor(r.hub, "close", 99))["msg"], "node busy");
  for (uint32_t id = 10; id < 74; id++) r.hub.sendJSON({{"t", "close"}, {"id", id}});
  r.expectIdle();
  // Tunnel 3 and the 64 after it. The refused ones count neither as tunnels nor as failures.
  EXPECT_EQ(r.node().GetStats().tunnels, 65);
  EXPECT_EQ(r.node().GetStats().failures, 0);
}

TEST(NodeTunnels, DataAndClosingWithAndWithoutNotice) {
  TcpHost echoHost(echo);
  Rig r(false, [&](NodeOptions& o, Settings&) { o.tunnelDial = toHost(echoHost.port); });
  r.connect();
  r.hub.sendJSON(openMsg(1));
  ASSERT_TRUE(msgFor(r.hub, "opened", 1));
  r.hub.sendBinary(frameOf(1, ""));  // empty data is fine
  r.hub.sendBinary(frameOf(1, "hello"));
  // No tunnel has this id, so the data is dropped without an answer and without ending the
  // session.
  r.hub.sendBinary(frameOf(2, "nobody"));  // dropped
  auto f = r.hub.waitFor([](const HubFrame& f) { return f.binary; }, 5s);
  ASSERT_TRUE(f);
  // As the first binary frame to come back, it also shows that the empty one before caused no
  // echo.
  EXPECT_EQ(f->data, frameOf(1, "hello"));
  // Closed by the hub: no notice back.
  r.hub.sendJSON({{"t", "close"}, {"id", 1}});
  ASSERT_TRUE(eventually([&] { return r.node().GetStats().openNow == 0; }));
  EXPECT_FALSE(msgFor(r.hub, "close", 1, 300ms));
  // Five bytes each way. The ids and the data for the unknown tunnel are left out of the count.
  EXPECT_EQ(r.node().GetStats().bytes, 10);
}

TEST(NodeTunnels, HostEndSilenceAndFullQueueCloseWithNotice) {
  struct Case {
    std::string name;
    std::function<void(int)> host;
    bool flood;
  } cases[] = {
      {"host ends", [](int fd) { ::shutdown(fd, SHUT_WR); }, false},
      {"host silent", waitForHangUp, false},
      {"host never reads", waitForHangUp, true},
  };
  for (auto& c : cases) {
    TcpHost host(c.host);
    Rig r(false, [&](NodeOptions& o, Settings&) {
      o.tunnelDial = toHost(host.port);
      // The flooded case gets a long read timeout so that the full queue ends the tunnel and not
      // the host's silence, which is what the 300 ms are for in the other rows.
      o.tunnelReadTimeout = c.flood ? 10s : 300ms;
    });
    r.connect();
    r.hub.sendJSON(openMsg(1));
    ASSERT_TRUE(msgFor(r.hub, "opened", 1)) << c.name;
    if (c.flood) {
      std::thread t([&] {
        std::string piece = frameOf(1, std::string(65536, 'f'));
        // Up to 1200 pieces of 64 KiB, 75 MiB in all, are more than the queue and the socket
        // buffers are expected to take. The loop stops early once the tunnel is gone.
        for (int i = 0; i < 1200 && r.node().GetStats().openNow == 1; i++) r.hub.sendBinary(piece);
      });
      auto m = msgFor(r.hub, "close", 1, 10s);
      // Joined before the assertion, because a failing ASSERT returns from the test, and
      // destroying a thread that is still joinable ends the program.
      t.join();
      ASSERT_TRUE(m) << c.name;
    } else {
      auto m = msgFor(r.hub, "close", 1);
      ASSERT_TRUE(m) << c.name;
      EXPECT_FALSE(m->contains("msg"));
    }
    r.expectIdle();
    // A stuck or finished host costs its own tunnel only; the connection to the hub is the same
    // one as before.
    EXPECT_EQ(r.hub.sessions(), 1) << c.name;
  }
}

TEST(NodeTunnels, HubThatStopsReadingEndsTheConnectionNotTheNode) {
  TcpHost host([](int fd) {
    // The host sends without pause, so the node soon has more for the hub than the paused
    // connection takes. Its write then runs into the 300 ms limit, which ends the connection and
    // brings the second session.
    std::string chunk(65536, 's');
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  Rig r(false, [&](NodeOptions& o, Settings&) {
    o.tunnelDial = toHost(host.port);
    o.writeTimeout = 300ms;
  });
  r.connect();
  r.hub.pauseReading(true);
  r.hub.sendJSON(openMsg(1));
  ASSERT_TRUE(r.hub.waitSessions(2, 10s));
  EXPECT_TRUE(eventually([&] { return r.node().Status() == "connected"; }));
  r.expectIdle();
}

TEST(NodeTunnels, SixtyFourMiBEachWayArriveIntact) {
  constexpr size_t kTotal = 64u << 20;
  // The expected byte follows from its offset, so a lost, repeated or swapped piece shows up as a
  // mismatch. Each direction has its own seed, so data sent back to where it came from does not
  // pass either.
  auto pattern = [](size_t i, uint8_t seed) { return uint8_t((i * 2654435761u >> 13) ^ seed); };
  std::atomic<size_t> hostGot{0};
  std::atomic<bool> hostBad{false};
  TcpHost host([&](int fd) {
    // Writes on a thread of its own so that both directions are busy at once; sending everything
    // before reading could leave both ends waiting on full buffers.
    std::thread writer([&, fd] {
      std::string buf(100000, '\0');
      for (size_t off = 0; off < kTotal;) {
        size_t n = std::min(buf.size(), kTotal - off);
        for (size_t i = 0; i < n; i++) buf[i] = char(pattern(off + i, 0xB7));
        size_t sent = 0;
        while (sent < n) {
          ssize_t k = ::send(fd, buf.data() + sent, n - sent, MSG_NOSIGNAL);
          if (k <= 0) return;
          sent += size_t(k);
        }
        off += n;
      }
    });
    std::vector<char> buf(1 << 16);
    size_t off = 0;
    while (off < kTotal) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; i++)
        if (uint8_t(buf[size_t(i)]) != pattern(off + size_t(i), 0x3C)) hostBad = true;
      off += size_t(n);
    }
    // Published after the last read, so the test sees either zero or the final count.
    hostGot = off;
    writer.join();
  });
  Rig r(false, [&](NodeOptions& o, Settings&) { o.tunnelDial = toHost(host.port); });
  r.connect();
  r.hub.sendJSON(openMsg(7));
  ASSERT_TRUE(msgFor(r.hub, "opened", 7));
  std::thread sender([&] {
    for (size_t off = 0; off < kTotal;) {
      // 60000 bytes here and 100000 on the host's side do not line up with 65536-byte buffers, so
      // piece borders move through the stream.
      size_t n = std::min<size_t>(60000, kTotal - off);
      std::string data(n, '\0');
      for (size_t i = 0; i < n; i++) data[i] = char(pattern(off + i, 0x3C));
      r.hub.sendBinary(frameOf(7, data));
      off += n;
    }
  });
  size_t got = 0;
  bool bad = false;
  auto until = Clock::now() + 120s;
  while (got < kTotal && Clock::now() < until) {
    auto f = r.hub.next(1s);
    if (!f || !f->binary) continue;
    ASSERT_EQ(frameId(f->data), 7u);
    ASSERT_LE(f->data.size() - 4, 65536u);
    // Skips the four bytes of id; got is the stream offset at which this frame's data begins.
    for (size_t i = 4; i < f->data.size(); i++)
      if (uint8_t(f->data[i]) != pattern(got + i - 4, 0xB7)) bad = true;
    got += f->data.size() - 4;
  }
  sender.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_FALSE(bad);
  // The sender is done once the hub has taken its frames, which can be well before the host has
  // read them, so this is waited for.
  EXPECT_TRUE(eventually([&] { return hostGot.load() == kTotal; }, 30s));
  EXPECT_FALSE(hostBad.load());
  // Both directions together: twice 64 MiB.
  EXPECT_EQ(r.node().GetStats().bytes, int64_t(2 * kTotal));
  r.hub.sendJSON({{"t", "close"}, {"id", 7}});
  r.expectIdle();
}

// ---- the node process dialling the hub by name, with the resolver fallback --------------

#include <fcntl.h>

#include "fakes/fake_dns.h"
#include "netns.h"
#include "node_proc.h"

namespace {

// A listener whose one-place queue holds a connection nobody takes: the kernel leaves
// further connects to it unanswered.
struct SilentPort {
  int lfd = -1, filler = -1;
  bool ok = false;
  SilentPort(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A backlog of 0 still leaves room for one connection on Linux, and the filler takes it. On
    // failure ok stays false, and the destructor closes just the descriptors that were opened.
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 0) != 0) return;
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{filler, POLLOUT, 0};
    // The connect does not block, so this waits until it is through; before that the queue might
    // still have room for somebody else.
    ok = ::poll(&p, 1, 5000) == 1;
  }
  ~SilentPort() {
    if (filler >= 0) ::close(filler);
    if (lfd >= 0) ::close(lfd);
  }
};

}  // namespace

TEST(NodeProcess, HubNameFallsBackOnlyForOurHostsWithFiveSecondsPerAddress) {
  // A namespace with only its loopback: the system's resolver is out of reach there.
  LoopNetns ns("qdns");
  if (!ns.ok) GTEST_SKIP() << "no network namespaces here (" << ns.err << ")";
  std::unique_ptr<FakeHub> hub;
  std::unique_ptr<fake::FakeDNS> dns;
  std::unique_ptr<SilentPort> silent;
  // The servers are made inside the namespace and used from outside it: a socket belongs to the
  // namespace it was opened in, whichever thread uses it later.
  inNetns(ns.name, [&] {
    hub = std::make_unique<FakeHub>();
    dns = std::make_unique<fake::FakeDNS>();
    // Takes the hub's port on another loopback address, as the fallback changes the address and
    // leaves the port from the URL alone.
    silent = std::make_unique<SilentPort>("127.0.0.2", hub->port());
  });
  ASSERT_TRUE(silent->ok);
  // The fallback's first address never answers; the hub listens on the second.
  dns->set("hub.quorlin.net", {"127.0.0.2", "127.0.0.1"});
  // Set before a node is started, since NodeProc hands this process's environment to its child.
  ScopedEnv resolvers("QUORLIN_DNS_FALLBACK", dns->addr());
  auto start = [&](const std::string& host) {
    std::unique_ptr<NodeProc> n;
    NodeProcOptions o{.id = "n-a", .token = "tok-a",
                      .hubURL = "ws://" + host + ":" + std::to_string(hub->port()) + "/agent"};
    // The child inherits the namespace of the thread that starts it, so the node sees the same
    // bare network as the fakes.
    inNetns(ns.name, [&] { n = std::make_unique<NodeProc>(o); });
    return n;
  };

  {
    // A name that is not one of ours must fail with the system's resolver: the log shows the
    // failed dial, and the fake DNS server has heard no question.
    auto other = start("hub.example.test");
    ASSERT_TRUE(eventually([&] {
      return other->log().find("hub connection: dial ws://hub.example.test:") != std::string::npos;
    }, 60s)) << other->log();
  }
  EXPECT_TRUE(dns->queries().empty());
  EXPECT_EQ(hub->tokens().size(), 0u);

  // Without a time of its own the silent address would take the whole handshake budget
  // at every try, and the session would never open.
  auto ours = start("hub.quorlin.net");
  ASSERT_TRUE(hub->waitSessions(1, 60s)) << ours->log();
  auto asked = dns->queries();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().name, "hub.quorlin.app");  // the alternate first
  EXPECT_GE(dns->count("hub.quorlin.net"), 1u);
  // A failed try would have left this text in the log, so the silent first address was passed over
  // within a single dial.
  EXPECT_EQ(ours->log().find("hub connection:"), std::string::npos) << ours->log();
}

// Through the binary: a hub that floods pushes starts no thread for each and ends nothing;
// a hub that then goes silent on the open connection is given up and dialled again.
TEST(NodeProcess, PushFloodEndsNothingAndSilentHubIsDialledAgain) {
  FakeHub hub;
  // Has to be in the environment before the node starts, and shortens the silence limit so that
  // the last part takes seconds.
  ScopedEnv silence("QUORLIN_HUB_SILENCE_SECONDS", "2");
  NodeProc n(NodeProcOptions{.id = "n-flood", .token = "tok-flood", .hubURL = hub.url()});
  ASSERT_TRUE(n.child);
  ASSERT_TRUE(hub.waitSessions(1, scaled(30s))) << n.log();
  ASSERT_TRUE(hub.waitMsg("hello", scaled(10s)));
  const pid_t pid = n.child->pid();
  const int before = threadsOf(pid);
  for (int i = 0; i < 20000; i++) {
    hub.sendJSON({{"t", "push"}, {"kind", "update"}});
    hub.sendJSON({{"t", "push"}, {"kind", "stagerestart"}});
  }
  // Answered once the flood is read: the safe dialer refuses the loopback address.
  hub.sendJSON(req(1, "http://127.0.0.1:9/"));
  int most = before;
  std::optional<json> err;
  auto until = Clock::now() + scaled(60s);
  while (!err && Clock::now() < until) {
    err = hub.waitMsg("err", 20ms);
    // Sampled every 20 ms or so while waiting for the answer, because threads started by the flood
    // could be gone again by the time it has been read.
    most = std::max(most, threadsOf(pid));
  }
  ASSERT_TRUE(err) << n.log();
  EXPECT_EQ((*err)["id"], 1);
  EXPECT_NE((*err)["msg"].get<std::string>().find("blocked: private or local address"), std::string::npos);
  // 40000 pushes were sent, so one thread for each would go far beyond 40 even if most were
  // short-lived.
  EXPECT_LT(most, before + 40) << "threads grew from " << before << " to " << most;
  EXPECT_FALSE(n.child->ended());
  auto lines = [&](const std::string& part) {
    std::string lg = n.log();
    int c = 0;
    for (size_t at = lg.find(part); at != std::string::npos; at = lg.find(part, at + 1)) c++;
    return c;
  };
  EXPECT_LE(lines("update: the network announced a new release, checking"), 5);

  hub.goSilent();
  ASSERT_TRUE(hub.waitSessions(2, scaled(30s))) << n.log();
  // Exactly one such line: the first connection was given up for silence, and the second has only
  // just been opened.
  EXPECT_EQ(lines("hub connection: websocket: nothing read from the peer for 2 s"), 1) << n.log();
  EXPECT_FALSE(n.child->ended());
}
