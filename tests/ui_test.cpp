// The local UI server over real HTTP on loopback: the Host and X-Quorlin guard, the
// security headers, the route table with its methods and body limits, the file server,
// and bad input from clients that forge what a browser never would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app.h"
#include "base/http_client.h"
#include "base/files.h"
#include "base/http_server.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "fakes/fake_service.h"
#include "account.h"
#include "buddy.h"
#include "history.h"
#include "notices.h"
#include "peercred.h"
#include "fakes/raw_socket.h"
#include "testutil.h"
#include "ui.h"

using namespace q;

namespace {

// A status of 0 means no answer could be read, so a test that checks only what an answer is not
// must also check that status is not 0. parseAnswer leaves closed false; rawRequest is what fills
// it in.
struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
  bool closed = false;
};

// Reads the status from bytes 9 to 11, which works because "HTTP/1.1 " is nine characters long:
// "HTTP/1.1 404 Not Found" gives 404. Lines after the first become headers, and a chunked body is
// joined back into plain bytes so tests can compare it directly.
Answer parseAnswer(const std::string& raw) {
  Answer a;
  auto end = raw.find("\r\n\r\n");
  // Without the blank line that ends the head, or with fewer than the 12 bytes the status needs,
  // the default Answer goes back with status 0.
  if (end == std::string::npos || raw.size() < 12) return a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  auto lines = split(raw.substr(0, end), '\n');
  for (size_t i = 1; i < lines.size(); i++) {
    auto c = lines[i].find(':');
    if (c == std::string::npos) continue;
    a.headers.add(trim(lines[i].substr(0, c)), trim(lines[i].substr(c + 1)));
  }
  a.body = raw.substr(end + 4);
  if (iequals(a.headers.get("Transfer-Encoding"), "chunked")) {
    std::string body, rest = a.body;
    for (;;) {
      auto nl = rest.find("\r\n");
      if (nl == std::string::npos) break;
      // Chunk sizes are hexadecimal: "1a" announces 26 bytes and "2000" announces 8192. A size of
      // 0 is the last chunk and ends the body.
      size_t n = std::strtoul(rest.substr(0, nl).c_str(), nullptr, 16);
      if (n == 0) break;
      body += rest.substr(nl + 2, n);
      rest = rest.substr(nl + 2 + n + 2);
    }
    a.body = body;
  }
  return a;
}

// Whether raw holds one whole answer (to a request other than HEAD).
bool complete(const std::string& raw, bool head) {
  // The answer's own framing decides when reading can stop, so a kept-alive connection does not
  // make each request wait out its full time limit.
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  Answer a = parseAnswer(raw);
  // These answers end with their head. A HEAD answer may still state the Content-Length of the
  // body it leaves out, so waiting for that many bytes would use up the whole limit.
  if (head || a.status == 204 || a.status == 304) return true;
  if (iequals(a.headers.get("Transfer-Encoding"), "chunked")) return endsWith(raw, "0\r\n\r\n");
  std::string cl = a.headers.get("Content-Length");
  // The body is what follows the four bytes of the blank line: with end at 100 and 117 bytes read,
  // 13 have come. With no length given the result is false, and the caller reads on until the
  // server closes or time runs out.
  return !cl.empty() && raw.size() - end - 4 >= std::stoul(cl);
}

// One request as raw bytes on a fresh connection, read until its answer is whole or the
// server closes.
Answer rawRequest(int port, const std::string& text, Duration limit = 3000ms) {
  // A failed connection gives the same empty Answer, status 0, as a server that sends nothing.
  int fd = dialLoopback(port);
  if (fd < 0) return {};
  sendAll(fd, text);
  // Whether a body will follow depends on the method, which the answer does not repeat, so it is
  // taken from the request's text.
  bool closed = false, head = startsWith(text, "HEAD ");
  std::string raw;
  // The limit covers the whole exchange. Reads are cut into 100 ms slices so that the loop can
  // test for a whole answer, a closed connection and the deadline in between.
  auto end = Clock::now() + limit;
  while (!closed && !complete(raw, head) && Clock::now() < end) raw += readFor(fd, 100ms, {}, &closed);
  ::close(fd);
  Answer a = parseAnswer(raw);
  // True just when the loop above saw the server close. An answer that is whole by its length can
  // end the loop before that, so false does not prove the connection stayed open.
  a.closed = closed;
  return a;
}

// A node's App on a loopback port, with its service pointed at the fake.
struct UIServer {
  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse: the server goes before the App it calls, and the App before the environment, the fake
  // service and the folder it was built with.
  TempDir dir;
  FakeService svc;
  // Reads svc.url(), so svc has to be declared above it. The variables must also be set before the
  // constructor's body builds the App.
  ScopedEnv api{"QUORLIN_API", svc.url()};
  ScopedEnv hub{"QUORLIN_RELAY", "ws://127.0.0.1:1/"};
  // Has a port and a path on purpose: the page's security policy must name the origin with its
  // port and without "/rooms/", which HeadersOnServedAnswers checks.
  ScopedEnv community{"QUORLIN_COMMUNITY_URL", "https://talk.example:8443/rooms/"};
  // The container runtime is shared by the whole machine's tests; this node never touches it.
  ScopedEnv noContainers{"QUORLIN_NO_CONTAINERS", "1"};
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> srv;
  int port = 0;
  std::string addr;

  // Port 0 lets the kernel pick a free port. That port is read before the listener is moved into
  // the server, because the App needs the finished address and the Host guard compares requests
  // with it. Any handler in the given options is replaced; the other options are kept.
  explicit UIServer(ServerOptions o = {}) {
    auto l = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    port = l->port();
    addr = "127.0.0.1:" + std::to_string(port);
    auto store = Store::open(dir.path);
    EXPECT_TRUE(store.ok());
    app = std::make_unique<App>(std::move(*store), addr, AppOptions{.headless = true});
    app->build();
    o.handler = app->handler();
    srv = std::make_unique<HttpServer>(std::move(o));
    srv->start(std::move(*l));
  }
  // Runs before the members are destroyed, so the server is shut down while the App behind its
  // handler still exists.
  ~UIServer() { srv->shutdown(); }

  // Passing extra replaces the default X-Quorlin header instead of adding to it, so "" means a
  // request without the mark. Each header line in extra must bring its own "\r\n", since the next
  // header is appended directly.
  std::string req(const std::string& method, const std::string& path, const std::string& extra = "X-Quorlin: 1\r\n",
                  const std::string& body = "") const {
    std::string t = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\n" + extra + "Connection: close\r\n";
    // A POST states its length even when that is 0. Other methods state one only when they carry a
    // body.
    if (!body.empty() || method == "POST") t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return t + "\r\n" + body;
  }
  Answer call(const std::string& method, const std::string& path, const std::string& extra = "X-Quorlin: 1\r\n",
              const std::string& body = "") const {
    return rawRequest(port, req(method, path, extra, body));
  }
};

// The body is compared as well as the status, so a 403 that a handler or the relay chose for its
// own reasons does not count as the guard's.
bool guardRefused(const Answer& a) { return a.status == 403 && a.body == "forbidden\n"; }
bool hasSecurityHeaders(const Answer& a) {
  return a.headers.get("X-Frame-Options") == "DENY" && a.headers.has("Content-Security-Policy") &&
         a.headers.get("Cache-Control") == "no-cache";
}
// Not the opposite of hasSecurityHeaders: here all three headers must be missing, so an answer
// that carries just some of them fails both checks.
bool hasNoSecurityHeaders(const Answer& a) {
  return !a.headers.has("X-Frame-Options") && !a.headers.has("Content-Security-Policy") &&
         !a.headers.has("Cache-Control");
}

}  // namespace

// Sends each request as raw bytes, because an HTTP client would tidy up or reject many of them.
// The table pins where a request is stopped: at the guard, past it in a route or the file server,
// or in the relay, which has its own rule and takes requests without the mark.
TEST(UIGuard, EdgeCasesTable) {
  UIServer s;
  std::string port = std::to_string(s.port);
  std::string local = "localhost:" + port;
  // kRefused is the guard's own 403 without security headers. kServed got past the guard, or was a
  // bad request answered ahead of it. kRelay reached the relay path, whose answers carry no
  // security headers.
  enum Want { kRefused, kServed, kRelay };
  struct Case {
    std::string name;
    std::string request;  // raw bytes
    Want want;
    int status = 0;  // 0: any status the handler chose
    std::string bodyHas{};
  } cases[] = {
      {"ui address", s.req("GET", "/api/state"), kServed, 200, "\"status\""},
      {"localhost with the port", "GET /api/state HTTP/1.1\r\nHost: " + local + "\r\nX-Quorlin: 1\r\n\r\n", kServed,
       200},
      {"no port", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorlin: 1\r\n\r\n", kRefused},
      {"ipv6 loopback", "GET /api/state HTTP/1.1\r\nHost: [::1]:" + port + "\r\nX-Quorlin: 1\r\n\r\n", kRefused},
      {"rebound name", "GET /api/state HTTP/1.1\r\nHost: evil.example:" + port + "\r\nX-Quorlin: 1\r\n\r\n",
       kRefused},
      {"upper-case name", "GET / HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\n\r\n", kRefused},
      {"other port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", kRefused},
      {"no host", "GET / HTTP/1.0\r\n\r\n", kRefused},
      {"two hosts", "GET / HTTP/1.1\r\nHost: " + s.addr + "\r\nHost: evil.example\r\n\r\n", kRefused},
      {"absolute target names another host",
       "GET http://evil.example:" + port + "/api/state HTTP/1.1\r\nHost: " + s.addr + "\r\nX-Quorlin: 1\r\n\r\n",
       kServed, 400},
      {"absolute target of the ui address",
       "GET http://" + s.addr + "/api/state HTTP/1.1\r\nHost: " + s.addr + "\r\nX-Quorlin: 1\r\n\r\n", kServed, 400},
      {"api without the mark", s.req("GET", "/api/state", ""), kRefused},
      {"mark true", s.req("GET", "/api/state", "X-Quorlin: true\r\n"), kRefused},
      {"mark 11", s.req("GET", "/api/state", "X-Quorlin: 11\r\n"), kRefused},
      {"mark twice", s.req("GET", "/api/state", "X-Quorlin: 1\r\nX-Quorlin: 1\r\n"), kRefused},
      {"escaped api path needs the mark too", s.req("GET", "/%61pi/state", ""), kRefused},
      {"escaped api path is routed", s.req("GET", "/%61pi/st%61te"), kServed, 200, "\"status\""},
      {"escaped slash joins no segments", s.req("GET", "/api%2Fstate"), kServed, 404, "404 page not found"},
      {"root needs no mark", s.req("GET", "/", ""), kServed, 200, "<"},
      {"script needs no mark", s.req("GET", "/app.js", ""), kServed},
      {"short path needs no mark", s.req("GET", "/api", ""), kServed, 404},
      {"relay without the mark", s.req("POST", "/relay/n1/v1/x", ""), kRelay},
      {"relay from localhost", "GET /relay/n1/x HTTP/1.1\r\nHost: " + local + "\r\n\r\n", kRelay},
      {"relay with fetch-site none", s.req("GET", "/relay/n1/x", "Sec-Fetch-Site: none\r\n"), kRelay},
      {"relay with a rebound name", "GET /relay/n1/x HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", kRefused},
      {"relay from a page", s.req("POST", "/relay/n1/x", "Origin: http://" + s.addr + "\r\n"), kRefused},
      {"relay with an empty origin", s.req("POST", "/relay/n1/x", "Origin: \r\n"), kRefused},
      {"relay cross-site", s.req("GET", "/relay/n1/x", "Sec-Fetch-Site: cross-site\r\n"), kRefused},
      {"relay same-origin", s.req("GET", "/relay/n1/x", "Sec-Fetch-Site: same-origin\r\n"), kRefused},
      {"get settings", s.req("GET", "/api/settings"), kServed, 405},
      {"no quality fix route", s.req("POST", "/api/quality/fix"), kServed, 404, "404 page not found"},
      {"unknown api path", s.req("GET", "/api/nothing"), kServed, 404},
      {"unknown page", s.req("GET", "/nothing.html", ""), kServed, 404},
      {"bad escape", s.req("GET", "/api/st%zzate"), kServed, 400},
      {"bad escape before the guard", "GET /%zz HTTP/1.1\r\nHost: evil.example\r\n\r\n", kServed, 400},
      {"traversal", s.req("GET", "/../../etc/passwd", ""), kServed, 404},
      {"escaped traversal", s.req("GET", "/%2e%2e/%2e%2e/etc/passwd", ""), kServed, 404},
      {"head of the page", "HEAD / HTTP/1.1\r\nHost: " + s.addr + "\r\nConnection: close\r\n\r\n", kServed, 200},
  };
  for (auto& k : cases) {
    Answer a = rawRequest(s.port, k.request);
    switch (k.want) {
      case kRefused:
        EXPECT_TRUE(guardRefused(a)) << k.name << ": " << a.status << " " << a.body;
        EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8") << k.name;
        EXPECT_TRUE(hasNoSecurityHeaders(a)) << k.name;
        break;
      case kRelay:
        // A missing answer has status 0 and would satisfy the two checks below, so it has to be
        // ruled out first.
        EXPECT_NE(a.status, 0) << k.name;
        EXPECT_FALSE(guardRefused(a)) << k.name << ": " << a.body;
        EXPECT_TRUE(hasNoSecurityHeaders(a)) << k.name;
        break;
      case kServed:
        EXPECT_NE(a.status, 0) << k.name;
        EXPECT_FALSE(guardRefused(a)) << k.name;
        if (k.status) {
          EXPECT_EQ(a.status, k.status) << k.name << ": " << a.body;
        }
        // A malformed target is answered 400 even when its Host is wrong, as "bad escape before
        // the guard" shows, so that answer comes from an earlier step and is not held to the
        // page's headers.
        if (a.status != 400) {
          EXPECT_TRUE(hasSecurityHeaders(a)) << k.name;
        }
        break;
    }
    if (!k.bodyHas.empty()) {
      EXPECT_NE(a.body.find(k.bodyHas), std::string::npos) << k.name << ": " << a.body;
    }
  }
}

// Only an origin-form target reaches a route: any other form would pass the guards, which
// read paths that begin with "/", and still be routed.
TEST(UIGuard, TargetsNotInOriginFormAreBadRequests) {
  UIServer s;
  // A valid change that would be stored if any of the targets reached the settings route. The
  // stored size is therefore the proof that none did, beside the status.
  std::string body = R"({"storageGB": 40})";
  std::string targets[] = {
      "api/settings",
      "api/settings?x=1",
      "relay/n1/x",
      "?api/settings",
      "http://" + s.addr + "/api/settings",
      "HTTP://" + s.addr + "/api/settings",
      "https://" + s.addr + "/api/settings",
      s.addr,
      "*",
  };
  int64_t before = s.app->store->Get().storageGB;
  // If 40 were already stored, the unchanged value checked below would prove nothing.
  ASSERT_NE(before, 40);
  for (auto& t : targets) {
    // The answer has to be 400 with and without the mark. A 403 for the unmarked request would
    // mean the guard had judged a target that should have been turned away before it.
    for (std::string mark : {"", "X-Quorlin: 1\r\n"}) {
      Answer a = s.call("POST", t, mark, body);
      EXPECT_EQ(a.status, 400) << t << " " << mark << ": " << a.body;
      EXPECT_EQ(a.body, "400 Bad Request\n") << t;
    }
  }
  // Covers the methods for which HTTP itself defines other target forms: CONNECT names a host and
  // port, and OPTIONS may use "*".
  for (std::string method : {"CONNECT", "OPTIONS", "GET"}) {
    Answer a = s.call(method, method == "OPTIONS" ? "*" : s.addr, "");
    EXPECT_EQ(a.status, 400) << method;
  }
  EXPECT_EQ(s.app->store->Get().storageGB, before);
  // The same body through the one form that is routed still needs the mark.
  EXPECT_EQ(s.call("POST", "/api/settings", "", body).status, 403);
  // Shows that the body was good all along, so the refusals above came from the form of the
  // target.
  EXPECT_EQ(s.call("POST", "/api/settings", "X-Quorlin: 1\r\n", body).status, 200);
  EXPECT_EQ(s.app->store->Get().storageGB, 40);
}

// The route table on its own answers 400 to such a target too.
TEST(UIRoutes, TheRouterTakesOnlyOriginForm) {
  // Tested without the App and its guards, which would hide what the router itself decides. The
  // router is declared before the server because the handler holds a reference to it and it has to
  // live longer.
  Router m;
  m.handle("GET /api/x", 0, [](ServerRequest&, ResponseWriter& w) { writeJSON(w, 200, {{"ok", true}}); });
  HttpServer srv(ServerOptions{[&m](ServerRequest& r, ResponseWriter& w) { m.serve(r, w); }});
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int port = l->port();
  srv.start(std::move(*l));
  // Runs on each way out of the test, before the server, the router and the captured references go
  // out of scope.
  Finally stop{[&] { srv.shutdown(); }};
  auto get = [&](const std::string& target) {
    return rawRequest(port, "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").status;
  };
  EXPECT_EQ(get("/api/x"), 200);
  for (std::string t : {"api/x", "http://h/api/x", "h:80", "*"}) EXPECT_EQ(get(t), 400) << t;
}

// The user at the other end of a connection, read from the kernel, and every connection
// whose user cannot be read.
TEST(UIPeers, TheUserAtTheOtherEnd) {
  auto users = PeerUsers::open();
  if (!users) GTEST_SKIP() << "the kernel offers no socket diagnostics";
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Close-on-exec keeps the accepted socket out of any program started meanwhile; a copy held
  // there would keep the connection open after this test closes its own.
  auto acceptOne = [&] { return ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC); };

  // The kernel completes the connection from the listener's queue, so one thread can connect first
  // and accept afterwards without blocking.
  int mine = dialLoopback(l->port());
  int served = acceptOne();
  auto uid = users->uidOf(served);
  ASSERT_TRUE(uid.ok()) << uid.error().msg;
  EXPECT_EQ(*uid, ::geteuid());
  // A client that has let go of its socket names no one, whatever the kernel still keeps.
  ::close(mine);
  // The served end is still open here. Only the client's end was closed, and that alone must be
  // enough to turn the lookup into an error instead of a stale user.
  EXPECT_FALSE(users->uidOf(served).ok());
  ::close(served);

  // Connecting as another user takes root, so this part is left out for an ordinary user while the
  // rest of the test still runs.
  if (::geteuid() == 0) {
    ForeignClient nobody(65534, l->port(), "");
    ASSERT_TRUE(nobody.connected(10s));
    int fd = acceptOne();
    auto u = users->uidOf(fd);
    ASSERT_TRUE(u.ok()) << u.error().msg;
    EXPECT_EQ(*u, uid_t(65534));
    ::close(fd);
  }

  int pipes[2], pair[2];
  ASSERT_EQ(::pipe(pipes), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The UDP socket is connected to the listener's own address and port. It therefore has a valid
  // peer, and the lookup has to fail because of the kind of socket, not because the peer is
  // missing.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(l->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(udp, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  // In order: not a socket, a socket without an internet address, the wrong protocol, a TCP socket
  // with no peer, and no descriptor at all. Each must give an error, since a made-up user could be
  // taken for the member.
  for (int fd : {pipes[0], pair[0], udp, unconnected, -1}) {
    EXPECT_FALSE(users->uidOf(fd).ok()) << fd;
  }
  for (int fd : {pipes[0], pipes[1], pair[0], pair[1], udp, unconnected}) ::close(fd);
}

// Another user of the computer is answered 403 before its request is read: even one that
// sends nothing, and a sign-out it sends changes nothing.
TEST(UIGuard, OtherUsersAreRefusedBeforeTheirRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  auto admit = memberOnly();
  if (!admit) GTEST_SKIP() << "the kernel offers no socket diagnostics";
  ServerOptions o;
  // Must be set before the UIServer is built, because its constructor hands the options over to
  // the server.
  o.admit = admit;
  UIServer s(o);
  // Gives the sign-out below something to erase. Without a stored session, the check that nothing
  // changed would pass even if the request had run.
  s.app->store->Update([](Settings& st) {
    st.session = "sess-1";
    st.email = "m@quorlin.test";
  });
  // The last entry is an empty request. A server that read before deciding would wait for its
  // header deadline there instead of answering 403.
  for (std::string request : {s.req("POST", "/api/logout"), s.req("GET", "/api/state"), s.req("GET", "/", ""),
                              s.req("GET", "/relay/n1/x", ""), std::string()}) {
    ForeignClient nobody(65534, s.port, request);
    ASSERT_TRUE(nobody.started());
    Answer a = parseAnswer(nobody.answer(10s));
    EXPECT_TRUE(guardRefused(a)) << request << ": " << a.status << " " << a.body;
    EXPECT_TRUE(hasNoSecurityHeaders(a)) << request;
  }
  EXPECT_EQ(s.app->store->Get().session, "sess-1");
  // The control case: the same server admits its own user, and the e-mail in the body shows that
  // the real state was served.
  Answer own = s.call("GET", "/api/state");
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find("m@quorlin.test"), std::string::npos);
}

TEST(UIGuard, RebindingPageThroughARealClient) {
  // curl resolves the attacker's name to 127.0.0.1 as a rebound DNS answer would.
  UIServer s;
  if (lookPath("curl").empty()) GTEST_SKIP() << "curl is not installed";
  std::string port = std::to_string(s.port);
  auto curl = [&](const std::string& host, const std::string& path) {
    // The mark is sent correctly, so the Host name is the one thing left for the guard to object
    // to. The body is thrown away and -w prints the status code, which makes the trimmed output
    // just "403" or "200".
    auto r = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--resolve",
                         host + ":" + port + ":127.0.0.1", "-H", "X-Quorlin: 1",
                         "http://" + host + ":" + port + path},
                        10s);
    return trim(r.out);
  };
  EXPECT_EQ(curl("rebind.example", "/api/state"), "403");
  // The page itself needs no mark, so this refusal can come only from the Host check.
  EXPECT_EQ(curl("rebind.example", "/"), "403");
  EXPECT_EQ(curl("rebind.example", "/relay/n1/x"), "403");
  EXPECT_EQ(curl("localhost", "/api/state"), "200");
}

TEST(UIGuard, HeadersOnServedAnswers) {
  UIServer s;
  // A missing page is used so that the policy is checked on an error answer too, not just on
  // successful ones.
  Answer nf = s.call("GET", "/missing.html", "");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.headers.get("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
            "frame-src https://talk.example:8443; frame-ancestors 'none'");
  EXPECT_EQ(nf.headers.get("X-Frame-Options"), "DENY");

  Answer st = s.call("GET", "/api/state");
  EXPECT_EQ(st.headers.get("Content-Type"), "application/json");
  EXPECT_TRUE(parseJSON(st.body).ok()) << st.body;
  EXPECT_TRUE(endsWith(st.body, "}\n"));

  Answer page = s.call("GET", "/", "");
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  Answer same = s.call("GET", "/index.html", "");
  EXPECT_EQ(same.body, page.body);
  // A HEAD answer must state the length that GET would send while leaving the body out; both are
  // compared with the page fetched above.
  Answer head = s.call("HEAD", "/", "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(page.body.size()));
  EXPECT_TRUE(head.body.empty());
  Answer post = s.call("POST", "/index.html", "");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.get("Allow"), "GET, HEAD");
}

TEST(UIRoutes, MethodsAndAllow) {
  UIServer s;
  // These paths exist under another method, so the answer is 405 with the list of methods that do
  // work, where an unknown path gives 404. Wherever GET is listed, HEAD is too.
  struct Case {
    std::string method, path, allow;
  } cases[] = {
      {"GET", "/api/settings", "POST"},
      {"POST", "/api/state", "GET, HEAD"},
      {"PUT", "/api/auth/device", "GET, HEAD, POST"},
      {"DELETE", "/api/community/name", "GET, HEAD, POST"},
      {"GET", "/api/show", "POST"},
      {"POST", "/buddy/sprites/idle.webp", "GET, HEAD"},
  };
  for (auto& k : cases) {
    Answer a = s.call(k.method, k.path);
    EXPECT_EQ(a.status, 405) << k.method << " " << k.path;
    EXPECT_EQ(a.headers.get("Allow"), k.allow) << k.method << " " << k.path;
    EXPECT_TRUE(hasSecurityHeaders(a)) << k.path;
  }
  // A wildcard takes exactly one segment.
  EXPECT_EQ(s.call("GET", "/buddy/sprites/").status, 404);
  EXPECT_EQ(s.call("GET", "/buddy/sprites/a/b").status, 404);
  EXPECT_EQ(s.call("GET", "/buddy/sprites/idle.webp").status, 404);  // no such sprite here
}

// Checks each limit at its exact edge: a body of limit bytes must not be refused for its size, and
// one byte more must give 413. Whether the route then likes the content does not matter here.
TEST(UIRoutes, BodyLimits) {
  UIServer s;
  struct Case {
    std::string path;
    size_t limit;
  } cases[] = {
      {"/api/buddy/do", 1024},        {"/api/buddy/brain", 32768},    {"/api/auth", 65536},
      {"/api/referrer", 4096},        {"/api/open", 8192},            {"/api/settings", 65536},
      {"/api/notices/dismiss", 4096}, {"/api/consent", 4096},         {"/api/uninstall", 1024},
      {"/api/community/mic", 1024},   {"/api/community/name", 4096},  {"/api/show", 4096},
  };
  for (auto& k : cases) {
    // The wrapping {"x":" and "} take 6 and 2 bytes, hence the 8. For a limit of 1024 the string
    // holds 1016 letters and the whole body is exactly 1024 bytes.
    std::string fits = "{\"x\":\"" + std::string(k.limit - 8, 'a') + "\"}";
    ASSERT_EQ(fits.size(), k.limit);
    // A body that fits would really uninstall (and end this process); only the refusal is sent.
    if (k.path != "/api/uninstall") {
      Answer in = s.call("POST", k.path, "X-Quorlin: 1\r\n", fits);
      EXPECT_NE(in.status, 413) << k.path;
      EXPECT_NE(in.status, 0) << k.path;
    }
    // A trailing space keeps the JSON valid, so the extra byte's only effect is on the size.
    Answer over = s.call("POST", k.path, "X-Quorlin: 1\r\n", fits + " ");
    EXPECT_EQ(over.status, 413) << k.path;
    EXPECT_EQ(parseJSON(over.body).valueOr(json()), json({{"error", "request body too large"}})) << k.path;
  }
  // A chunked body over the limit is refused as well, after limit+1 bytes.
  {
    int fd = dialLoopback(s.port);
    // Hex 2000 is 8192 bytes, twice the 4096 that /api/show takes. The closing chunk is never
    // sent, so the server must refuse on what it has already counted instead of waiting for the
    // end.
    sendAll(fd, "POST /api/show HTTP/1.1\r\nHost: " + s.addr +
                    "\r\nX-Quorlin: 1\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(0x2000, 'c') +
                    "\r\n");
    bool closed = false;
    Answer a = parseAnswer(readFor(fd, 3000ms, {}, &closed));
    EXPECT_EQ(a.status, 413);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  // Routes that read no body answer without waiting for one that never comes.
  {
    int fd = dialLoopback(s.port);
    // Announces 50 million bytes and sends none. A handler that waited for the body would give no
    // answer within the 3 s allowed below.
    sendAll(fd, "POST /api/update HTTP/1.1\r\nHost: " + s.addr + "\r\nX-Quorlin: 1\r\nContent-Length: 50000000\r\n\r\n");
    bool closed = false;
    Answer a = parseAnswer(readFor(fd, 3000ms, {}, &closed));
    EXPECT_EQ(a.status, 502);  // the release check's outcome: no release host answers here
    EXPECT_TRUE(closed);
    ::close(fd);
  }
}

TEST(UIRoutes, OwnHandlers) {
  UIServer s;
  s.app->store->Update([](Settings& st) {
    st.email = "m@example.com";
    st.session = "sess-1";
    st.nodeToken = "node-1";
  });
  // Signing out must clear the session, the node token and the e-mail together, as the three
  // checks below show; all three were filled in just before.
  Answer out = s.call("POST", "/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  Settings st = s.app->store->Get();
  EXPECT_EQ(st.session, "");
  EXPECT_EQ(st.nodeToken, "");
  EXPECT_EQ(st.email, "");

  // The release host does not answer: the check's failure is the answer.
  Answer update = s.call("POST", "/api/update");
  EXPECT_EQ(update.status, 502) << update.body;
  EXPECT_TRUE(startsWith(jstr(parseJSON(update.body).valueOr(json()), "error"), "The update check failed: "))
      << update.body;
  // The failure is kept in the state as well as given in the answer, so a page that loads later
  // can still show it.
  json doc = parseJSON(s.call("GET", "/api/state").body).valueOr(json());
  EXPECT_TRUE(startsWith(jstr(doc["update"], "step"), "error: ")) << doc["update"].dump();
  Answer setup = s.call("POST", "/api/setup");
  EXPECT_EQ(setup.status, 400);
  EXPECT_FALSE(jstr(parseJSON(setup.body).valueOr(json()), "error").empty()) << setup.body;

  Answer show = s.call("POST", "/api/show", "X-Quorlin: 1\r\n", R"({"XDG_ACTIVATION_TOKEN":"t1","PATH":"/x"})");
  EXPECT_EQ(show.status, 200);
  // The tokens are optional help for raising the window. A body that cannot be read is therefore
  // treated as having none, and the request still succeeds.
  EXPECT_EQ(s.call("POST", "/api/show", "X-Quorlin: 1\r\n", "not json").status, 200);

  Answer move = s.call("POST", "/api/install/move");
  EXPECT_EQ(move.status, 400);
  EXPECT_EQ(jstr(parseJSON(move.body).valueOr(json()), "error"), "Quorlin already runs from Applications");
}

TEST(UIHelpers, WriteJSONEscapesAndShowTokens) {
  UIServer s;  // writeJSON through a real answer
  Answer a = s.call("POST", "/api/setup");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(dumpHTMLSafe(json{{"t", "<a href='x'>&</a>"}}), R"({"t":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})");

  // showTokens keeps two known names and drops the rest, so a request cannot bring in variables
  // such as PATH or LD_PRELOAD. A value that is not a string, a body that is not an object and
  // JSON cut short all give an empty map.
  struct Case {
    std::string body;
    std::map<std::string, std::string> want;
  } cases[] = {
      {R"({"XDG_ACTIVATION_TOKEN":"a","DESKTOP_STARTUP_ID":"b","LD_PRELOAD":"/evil.so"})",
       {{"XDG_ACTIVATION_TOKEN", "a"}, {"DESKTOP_STARTUP_ID", "b"}}},
      {R"({"PATH":"/x","HOME":"/y"})", {}},
      {R"({"DESKTOP_STARTUP_ID":5})", {}},
      {"[1,2]", {}},
      {"{\"XDG_ACTIVATION_TOKEN\":\"a\"", {}},
      {"", {}},
  };
  for (auto& k : cases) EXPECT_EQ(showTokens(k.body), k.want) << k.body;

  struct Type {
    std::string path, want;
  } types[] = {{"/index.html", "text/html; charset=utf-8"}, {"/app.js", "text/javascript; charset=utf-8"},
               {"/style.CSS", "text/css; charset=utf-8"},   {"/buddy/sprites/idle.webp", "image/webp"},
               {"/fonts/x.woff2", "font/woff2"},            {"/icons/q.svg", "image/svg+xml"},
               {"/v.1/README", "application/octet-stream"}};
  // The extension is matched without regard to case, as "/style.CSS" shows, and is looked for in
  // the last segment only: the dot in "/v.1/README" belongs to a folder, so that file gets the
  // general binary type.
  for (auto& t : types) EXPECT_EQ(webContentType(t.path), t.want) << t.path;
}

TEST(UIHelpers, CommunityOrigin) {
  struct Case {
    // No value here stands for the variable being unset, which selects the built-in address.
    std::optional<std::string> env;
    std::string url, origin;
  } cases[] = {
      {std::nullopt, "https://community.quorlin.net", "https://community.quorlin.net"},
      {"https://Talk.Example:8443/a/", "https://Talk.Example:8443/a", "https://talk.example:8443"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"not a url", "not a url", "https://community.quorlin.net"},
      {"https://x.example; script-src *", "https://x.example; script-src *", "https://community.quorlin.net"},
  };
  // communityURL gives back what was configured, less a trailing slash, while communityOrigin must
  // be fit for a policy header: host in lower case, no path, and the built-in origin when the
  // value does not parse. Otherwise the "; script-src *" case would add a directive of its own to
  // the policy.
  for (auto& k : cases) {
    ScopedEnv e("QUORLIN_COMMUNITY_URL", k.env);
    EXPECT_EQ(communityURL(), k.url);
    EXPECT_EQ(communityOrigin(), k.origin);
  }
}

// The cache holds a single entry, so storing "b" drops "a". One account's answer is thus not given
// to the next one after a new sign-in.
TEST(UIHelpers, ShortCache) {
  shortCache c(200ms);
  EXPECT_FALSE(c.get("a"));
  c.put("a", "body-a");
  EXPECT_EQ(c.get("a").value_or(""), "body-a");
  EXPECT_FALSE(c.get("b"));  // another account misses at once
  c.put("b", "body-b");
  EXPECT_FALSE(c.get("a"));
  EXPECT_EQ(c.get("b").value_or(""), "body-b");
  // Longer than the 200 ms lifetime given above, so the entry must have expired by the next
  // lookup.
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(c.get("b"));
}

TEST(UIServer, ManyRequestsAtOnce) {
  UIServer s;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; i++)
    ts.emplace_back([&] {
      // Each thread has a client of its own that is not shared, so the requests arrive over
      // separate connections and really overlap.
      HttpClient c(ClientOptions{.timeout = 10s, .shared = false});
      for (int j = 0; j < 10; j++) {
        ClientRequest r;
        // Odd rounds read the state and even ones the page, which mixes handler and file answers.
        // 32 threads times 10 rounds make the 320 good answers expected below.
        r.url = "http://" + s.addr + (j % 2 ? "/api/state" : "/");
        r.headers.set("X-Quorlin", "1");
        auto res = c.Do(r);
        if (res.ok() && res->status == 200) good++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 320);
}

TEST(UIServer, BadClientsDoNotStopOthers) {
  ServerOptions o;
  // Shortens the header deadline so that the stalled connections below are cut within the 3 s each
  // read allows.
  o.readHeaderTimeout = 500ms;
  UIServer s(o);
  auto served = [&] { return s.call("GET", "/api/state").status == 200; };

  // Header lines of megabytes are refused without the node holding them.
  {
    int fd = dialLoopback(s.port);
    // One header line of 4 MiB that never ends. The refusal has to come while the line is still
    // arriving, since its end does not exist.
    std::string big = "GET / HTTP/1.1\r\nHost: " + s.addr + "\r\nX-Big: " + std::string(4 << 20, 'h');
    sendAll(fd, big);  // the server may close before all of it is taken
    bool closed = false;
    std::string got = readFor(fd, 3000ms, {}, &closed);
    EXPECT_TRUE(startsWith(got, "HTTP/1.1 431 ")) << got.substr(0, 100);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_TRUE(served());

  // Slow and truncated heads are cut at the deadline or when the client goes.
  std::vector<int> slow;
  // These 20 connections stop in the middle of the Host line and stay open. The request right
  // after them must be answered while they are all pending.
  for (int i = 0; i < 20; i++) {
    int fd = dialLoopback(s.port);
    sendAll(fd, "GET /api/state HTTP/1.1\r\nHost: ");
    slow.push_back(fd);
  }
  EXPECT_TRUE(served());
  for (int fd : slow) {
    bool closed = false;
    readFor(fd, 3000ms, {}, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  {
    int fd = dialLoopback(s.port);
    sendAll(fd, "GET /api/state HTTP/1.1\r\nHo");
    ::close(fd);
  }
  EXPECT_TRUE(served());
}

TEST(UIServer, ThousandsOfIdleConnections) {
  UIServer s;  // the real 10 s header deadline: the idle ones stay until the test ends
  std::vector<int> idle;
  // Both ends of each connection live in this process, so 3000 of them need about 6000
  // descriptors. If a connection fails, the loop stops and the count below reports it.
  for (int i = 0; i < 3000; i++) {
    int fd = dialLoopback(s.port);
    if (fd < 0) break;
    idle.push_back(fd);
    // Six of them, at 0, 500 and so on up to 2500, send a request line and stop, so the waiting
    // crowd also contains unfinished heads.
    if (i % 500 == 0) sendAll(fd, "GET / HTTP/1.1\r\n");  // some began a head
  }
  EXPECT_EQ(idle.size(), 3000u);
  // A connection succeeds for the client before the server has accepted it, so the server's count
  // lags behind. This waits up to 400 × 5 ms, or 2 s, for it to catch up.
  for (int i = 0; i < 400 && s.srv->openConnections() < 3000; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.srv->openConnections(), 3000u);
  // They wait without a thread each.
  std::string status = readFile("/proc/self/status").valueOr("");
  auto at = status.find("Threads:");
  ASSERT_NE(at, std::string::npos);
  // The 8 skips the text "Threads:", and atoi passes over the blank space after it. The bound lies
  // far below 3000, so a server with a thread for each connection would fail it.
  EXPECT_LT(std::atoi(status.c_str() + at + 8), 200);
  auto t0 = Clock::now();
  for (int i = 0; i < 20; i++) EXPECT_EQ(s.call("GET", "/api/state").status, 200);
  EXPECT_LT(Clock::now() - t0, 5s);
  for (int fd : idle) ::close(fd);
}

TEST(UIServer, FullServerCutsTheOldestIdleConnection) {
  ServerOptions o;
  o.maxConnections = 50;
  UIServer s(o);
  std::vector<int> idle;
  // Fills the server to its limit of 50. The next request is the 51st connection and can be served
  // only if the server gives one up.
  for (int i = 0; i < 50; i++) idle.push_back(dialLoopback(s.port));
  for (int i = 0; i < 200 && s.srv->openConnections() < 50; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.call("GET", "/api/state").status, 200);
  bool closed = false;
  // The first connection made is the one that has waited longest, so it is the one that must be
  // closed to make room.
  readFor(idle[0], 1000ms, {}, &closed);
  EXPECT_TRUE(closed);
  for (int fd : idle) ::close(fd);
}

TEST(UIState, SignedOutNodeHasEveryKey) {
  UIServer s;
  // The values differ from what the page is shown by default, or pull against each other: split is
  // on while gpu is off, and storage has a size while it is off. A field filled from the wrong
  // setting then shows up below.
  s.app->store->Update([](Settings& st) {
    st.gpu = false;
    st.split = true;
    st.noGamePause = true;
    st.storageGB = 7;
  });
  Answer a = s.call("GET", "/api/state");
  ASSERT_EQ(a.status, 200);
  json d = parseJSON(a.body).valueOr(json());
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // The JSON object lists its keys in alphabetical order, so this list must be sorted too.
  // Comparing it whole catches a key that was added as well as one that was lost.
  std::vector<std::string> want = {"autostart", "av",        "awake",   "consent",    "cpu",       "dataDir",
                                   "email",     "enabled",   "engines", "gamePaused", "gossip",    "gpu",
                                   "gpuSupported", "history", "idleOnly", "install",  "jobs",      "keepAwake",
                                   "nodeId",    "notices",   "pauseForGames", "peers", "resources", "setup",
                                   "signedIn",  "split",     "stats",   "status",     "storage",   "storageGB",
                                   "store",     "textPart",  "tumo",    "update",     "userIdle",  "version"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(d["signedIn"], false);
  EXPECT_EQ(d["email"], "");
  EXPECT_EQ(d["status"], "signed-out");
  // Written out in full, so this line has to change together with the program's version.
  EXPECT_EQ(d["version"], "0.6.43");
  EXPECT_EQ(d["storage"], false);
  EXPECT_EQ(d["storageGB"], 7);
  // The setting is stored the other way round, as noGamePause, so true there has to appear as
  // false here.
  EXPECT_EQ(d["pauseForGames"], false);
  EXPECT_EQ(d["dataDir"], s.dir.path);
  EXPECT_TRUE(d["history"].is_null());  // no sampling task in this App
  EXPECT_TRUE(d["jobs"]["lastError"].is_null());
  EXPECT_EQ(d["jobs"]["cpuBusy"], false);
  EXPECT_EQ(d["split"]["on"], false);  // split sharing follows the GPU switch, not its own
  EXPECT_EQ(d["split"]["head"], false);
  for (const char* k : {"share", "status", "supported", "relaySent", "relayReceived", "mesh", "group"})
    EXPECT_TRUE(d["split"].contains(k)) << k;
  for (const char* k : {"status", "usedGB", "pins"}) EXPECT_TRUE(d["store"].contains(k)) << k;
  for (const char* k : {"available", "auto", "early", "ring", "channel", "version", "step", "latest", "checked", "busy"})
    EXPECT_TRUE(d["update"].contains(k)) << k;
  EXPECT_EQ(d["update"]["channel"], "latest");
  EXPECT_TRUE(d["notices"].is_array());
  EXPECT_TRUE(d["peers"].is_array());

  // With split still on from before, switching gpu on is the one change, and it alone turns split
  // sharing on.
  s.app->store->Update([](Settings& st) { st.gpu = true; });
  EXPECT_EQ(parseJSON(s.call("GET", "/api/state").body).valueOr(json())["split"]["on"], true);
}

// Checks the arithmetic of one sample. Two seconds lie between samples, so going from 1000 to 5000
// bytes is 4000 / 2 = 2000 a second. Busy counts are cut to 1, and storage is divided by a
// thousand million, so 1500000000 bytes read 1.5.
TEST(UIState, HistorySamples) {
  struct Case {
    std::string name;
    Reading now;
    int64_t prev;
    std::map<std::string, double> want;
  } cases[] = {
      {"first sample counts from zero", {.hubBytes = 1000}, 0, {{"bw", 500}, {"cpu", 0}, {"gpu", 0}, {"sto", 0}}},
      {"bytes per second over the step", {.hubBytes = 5000}, 1000, {{"bw", 2000}, {"cpu", 0}, {"gpu", 0}, {"sto", 0}}},
      {"two cpu jobs are one", {.cpuBusy = 2, .gpuBusy = 1}, 0, {{"bw", 0}, {"cpu", 1}, {"gpu", 1}, {"sto", 0}}},
      {"decimal gigabytes", {.storedBytes = 1500000000}, 0, {{"bw", 0}, {"cpu", 0}, {"gpu", 0}, {"sto", 1.5}}},
  };
  for (auto& k : cases) EXPECT_EQ(sampleOf(k.now, k.prev), k.want) << k.name;

  EXPECT_TRUE(historyJSON(nullptr).is_null());
  History h;
  // Pushes 30 samples numbered 1 to 30. With the first six gone, each series runs from 7 to 30,
  // and "other" is dropped because the history keeps four known names.
  for (int i = 1; i <= 30; i++) h.push({{"bw", double(i)}, {"cpu", 1}, {"gpu", 0}, {"sto", 0}, {"other", 9}});
  auto snap = h.Snapshot();
  ASSERT_EQ(snap.size(), 4u);
  for (auto& [name, series] : snap) EXPECT_EQ(series.size(), kHistoryLen) << name;
  EXPECT_EQ(snap["bw"].front(), 7);  // the oldest six fell out
  EXPECT_EQ(snap["bw"].back(), 30);
}

TEST(UIState, RunningNodeSamplesItsHistory) {
  TempDir d;
  // The listener is a temporary that closes at the end of this statement; it serves to learn a
  // free port, which the node then binds itself.
  int port = listenTCP("127.0.0.1:0").value().port();
  Env e = Env::current();
  e.set("QUORLIN_DATA", d.path + "/data");
  e.set("QUORLIN_UI_PORT", std::to_string(port));
  e.set("QUORLIN_API", "http://127.0.0.1:9");
  e.set("QUORLIN_RELAY", "ws://127.0.0.1:9/");
  e.set("QUORLIN_NO_UPDATE", "1");
  auto node = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = e, .logPath = d.path + "/out"});
  ASSERT_TRUE(node.ok());
  HttpClient c(ClientOptions{.timeout = 2s, .shared = false});
  json doc;
  // The state answers before the first sample exists, with history still null, so the loop asks
  // again until history is an object. With up to 500 tries and 20 ms between them, a slow start is
  // allowed about 10 s beyond the requests themselves.
  for (int i = 0; i < 500 && !doc.is_object(); i++) {
    ClientRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/state";
    r.headers.set("X-Quorlin", "1");
    if (auto res = c.Do(r); res.ok() && res->status == 200) {
      auto j = parseJSON(res->body).valueOr(json());
      if (j.is_object() && j["history"].is_object()) doc = j;
    }
    if (!doc.is_object()) std::this_thread::sleep_for(20ms);
  }
  // Ended before the first check, so a failing one cannot leave the test with the node still
  // running.
  node.value()->kill();
  ASSERT_TRUE(doc.is_object());
  for (const char* k : {"bw", "cpu", "gpu", "sto"}) EXPECT_EQ(doc["history"][k].size(), kHistoryLen) << k;
  EXPECT_EQ(doc["signedIn"], false);
}

namespace {

// The UI server with a signed-in member, start at login and the link opener recorded.
struct AccountUI : UIServer {
  // Holds each attempt to change start at login, in order, including those that were made to fail.
  std::vector<bool> autostarts;
  std::vector<std::string> opened;
  // The two replaced functions run while the server is answering, not on the test's own thread, so
  // their lists are written under this lock.
  std::mutex mu;
  bool autostartFails = false;
  AccountUI() {
    app->startAtLogin = [this](bool on) -> Status {
      std::lock_guard lk(mu);
      // Recorded before the failure is decided, which is why
      // StartAtLoginFailureRestoresOnlyThatSwitch counts three attempts although the first one
      // fails.
      autostarts.push_back(on);
      if (autostartFails) return Error("no autostart folder");
      return {};
    };
    app->openLink = [this](const std::string& u) -> Status {
      std::lock_guard lk(mu);
      opened.push_back(u);
      return {};
    };
    // Consent is part of being ready: without it the settings route leaves sharing off and the
    // notices are not fetched, so tests of those rules set it back to 0.
    app->store->Update([](Settings& st) {
      st.email = "m@example.com";
      st.session = "sess-1";
      st.nodeToken = "node-1";
      st.consent = 1;
    });
  }
  Answer post(const std::string& path, const std::string& body) const { return call("POST", path, "X-Quorlin: 1\r\n", body); }
};

// A body that is not JSON becomes null instead of throwing, so a comparison with the expected
// object fails and prints it.
json bodyOf(const Answer& a) { return parseJSON(a.body).valueOr(json()); }

}  // namespace

// The cases share one server and run in order, so each sees what the earlier ones stored: after 40
// is saved, the refused bodies must leave 40 in place. Sizes are held between 5 and 2000, and
// 18446744073709551615 goes to 2000 instead of wrapping round to a negative number.
TEST(UISettings, ClampsInversionsAndBadBodies) {
  AccountUI s;
  struct Case {
    std::string body;
    int status;
    // Checks the stored settings after the request. For a refused body it shows that nothing was
    // applied in part: in the case with 12.5, the valid "gpu": true beside it must not be saved
    // either.
    std::function<bool(const Settings&)> holds;
  } cases[] = {
      {R"({"storageGB": 3})", 200, [](const Settings& st) { return st.storageGB == 5; }},
      {R"({"storageGB": 999999})", 200, [](const Settings& st) { return st.storageGB == 2000; }},
      {R"({"storageGB": 18446744073709551615})", 200, [](const Settings& st) { return st.storageGB == 2000; }},
      {R"({"storageGB": -4})", 200, [](const Settings& st) { return st.storageGB == 5; }},
      {R"({"storageGB": 40})", 200, [](const Settings& st) { return st.storageGB == 40; }},
      {R"({"storageGB": 12.5, "gpu": true})", 400, [](const Settings& st) { return st.storageGB == 40 && !st.gpu; }},
      {R"({"storageGB": 1e40})", 400, [](const Settings& st) { return st.storageGB == 40; }},
      {R"({"gpu": "yes"})", 400, [](const Settings& st) { return !st.gpu; }},
      {R"({"KeepAwake": true, "IDLEONLY": true})", 200, [](const Settings& st) { return st.keepAwake && st.idleOnly; }},
      {R"({"pauseForGames": false})", 200, [](const Settings& st) { return st.noGamePause; }},
      {R"({"autoUpdate": false})", 200, [](const Settings& st) { return st.noAutoUpdate; }},
      {R"({"gpu": null, "unknown": [1, {"a": 2}]})", 200, [](const Settings& st) { return !st.gpu; }},
      {"[true]", 400, [](const Settings&) { return true; }},
      {"not json", 400, [](const Settings&) { return true; }},
      {std::string(200, '[') + std::string(200, ']'), 400, [](const Settings&) { return true; }},
  };
  for (auto& k : cases) {
    Answer a = s.post("/api/settings", k.body);
    EXPECT_EQ(a.status, k.status) << k.body << ": " << a.body;
    if (k.status == 200) EXPECT_EQ(bodyOf(a), json({{"ok", true}})) << k.body;
    else EXPECT_EQ(bodyOf(a), json({{"error", "bad request"}})) << k.body;
    EXPECT_TRUE(k.holds(s.app->store->Get())) << k.body;
  }

  // Without consent, sharing stays off.
  s.app->store->Update([](Settings& st) {
    st.consent = 0;
    st.enabled = false;
  });
  // The request succeeds although the switch stays off. Consent is given by its own route, and
  // this one cannot stand in for it.
  EXPECT_EQ(s.post("/api/settings", R"({"enabled": true})").status, 200);
  EXPECT_FALSE(s.app->store->Get().enabled);
}

TEST(UISettings, StartAtLoginFailureRestoresOnlyThatSwitch) {
  AccountUI s;
  s.autostartFails = true;
  Answer a = s.post("/api/settings", R"({"Autostart": true, "gpu": true, "storageGB": 30})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(bodyOf(a), json({{"error", "couldn't change start-at-login: no autostart folder"}}));
  Settings st = s.app->store->Get();
  // Only the switch whose outside effect failed is taken back. The other two fields of the same
  // request were good and stay saved, even though the answer is an error.
  EXPECT_FALSE(st.autostart);
  EXPECT_TRUE(st.gpu);
  EXPECT_EQ(st.storageGB, 30);
  s.autostartFails = false;
  EXPECT_EQ(s.post("/api/settings", R"({"autostart": true})").status, 200);
  EXPECT_TRUE(s.app->store->Get().autostart);
  EXPECT_EQ(s.post("/api/settings", R"({"autostart": true})").status, 200);  // written again, unchanged or not
  // Three attempts: the one that failed, the one that worked, and the repeat with the same value.
  // Writing again lets a member restore an entry that was removed outside the program.
  EXPECT_EQ(s.autostarts, (std::vector<bool>{true, true, true}));
}

TEST(UISettings, ReloadsFollowTheChangedFields) {
  Settings base;
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    // The parts to reload, compared as a list, so their order counts as well as their names. An
    // empty list means the change needs no reload.
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", [](Settings&) {}, {}},
      {"split", [](Settings& s) { s.split = true; }, {"planner", "split"}},
      {"enabled", [](Settings& s) { s.enabled = false; }, {"node", "planner", "worker", "storage", "split"}},
      {"gpu", [](Settings& s) { s.gpu = true; }, {"planner", "worker", "split"}},
      {"cpu", [](Settings& s) { s.cpu = true; }, {"planner", "worker"}},
      {"storage size", [](Settings& s) { s.storageGB = 50; }, {"storage"}},
      {"storage", [](Settings& s) { s.storage = true; }, {"storage"}},
      {"keep awake", [](Settings& s) { s.keepAwake = true; }, {}},
  };
  for (auto& k : cases) {
    Settings after = base;
    k.change(after);
    EXPECT_EQ(settingsReloads(base, after), k.want) << k.name;
  }

  // Early updates wake the update loop when they go on, once.
  AccountUI s;
  EXPECT_EQ(s.post("/api/settings", R"({"earlyUpdates": true})").status, 200);
  // Taking the signal also clears it. The second request leaves the setting as it was, so no new
  // signal may be waiting after it.
  EXPECT_TRUE(s.app->updateNow.tryTake());
  EXPECT_EQ(s.post("/api/settings", R"({"earlyUpdates": true})").status, 200);
  EXPECT_FALSE(s.app->updateNow.tryTake());
}

TEST(UIAccount, MeIsCachedPerSessionAndA401SignsOut) {
  AccountUI s;
  s.svc.onJSON("GET /v1/me", {{"email", "m@example.com"}, {"points", 12}});
  Answer a = s.call("GET", "/api/me");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(bodyOf(a)["points"], 12);
  EXPECT_EQ(s.call("GET", "/api/me").body, a.body);
  // Two requests reached the node and one reached the service, so the second was answered from the
  // cache.
  EXPECT_EQ(s.svc.count("GET /v1/me"), 1u);
  EXPECT_EQ(s.svc.last("GET /v1/me")->headers.get("Authorization"), "Bearer sess-1");

  s.app->store->Update([](Settings& st) { st.session = "sess-2"; });  // another sign-in misses at once
  s.svc.onJSON("GET /v1/me", {{"error", "session expired"}}, 401);
  Answer gone = s.call("GET", "/api/me");
  // The service's 401 reaches the page as 502 with the service's message, and the dead session is
  // erased. From then on the node answers 401 itself, which is why the service's count below stays
  // at 2.
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(bodyOf(gone), json({{"error", "session expired"}}));
  EXPECT_EQ(s.app->store->Get().session, "");
  Answer out = s.call("GET", "/api/me");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(bodyOf(out), json({{"error", "signed out"}}));
  EXPECT_EQ(s.svc.count("GET /v1/me"), 2u);

  s.app->store->Update([](Settings& st) { st.session = "sess-3"; });
  // A success status with a body that is not JSON is still a failed call, so the page gets 502
  // instead of the HTML.
  s.svc.on("GET /v1/me", FakeReply{.status = 200, .body = "<html>"});
  EXPECT_EQ(s.call("GET", "/api/me").status, 502);
}

TEST(UIAccount, ReferralsAndReferrer) {
  AccountUI s;
  s.svc.onJSON("GET /v1/me/referrals", {{"items", json::array()}});
  struct Page {
    // The page number is read strictly: negative, not a number or too large for an integer all
    // become 0, and the first of two values counts. The page size is the node's own choice.
    std::string query, want;
  } pages[] = {{"", "per=4&page=0"}, {"?page=3", "per=4&page=3"}, {"?page=-2", "per=4&page=0"},
               {"?page=x1", "per=4&page=0"}, {"?page=2&page=9", "per=4&page=2"},
               {"?page=99999999999999999999", "per=4&page=0"}};
  for (auto& p : pages) {
    EXPECT_EQ(s.call("GET", "/api/referrals" + p.query).status, 200) << p.query;
    EXPECT_EQ(s.svc.last("GET /v1/me/referrals")->query, p.want) << p.query;
  }

  struct Claim {
    std::string body;
    int serviceStatus;  // 0: no call expected
    int status;
    std::string error;
  } claims[] = {
      {R"({"code": "  "})", 0, 400, "Enter an invite code."},
      {R"({"code": 5})", 0, 400, "Enter an invite code."},
      {"nope", 0, 400, "Enter an invite code."},
      {R"({"CODE": " ab12 "})", 200, 200, ""},
      {R"({"code": "ab12"})", 409, 409, "already claimed"},
      {R"({"code": "ab12"})", 500, 502, "already claimed"},
  };
  for (auto& k : claims) {
    // Empties the record of calls so that the count below belongs to this case alone.
    s.svc.clearLog();
    if (k.serviceStatus) s.svc.onJSON("POST /v1/me/referrer", {{"error", "already claimed"}}, k.serviceStatus);
    Answer a = s.post("/api/referrer", k.body);
    EXPECT_EQ(a.status, k.status) << k.body;
    // A code that is empty after trimming, not a string or not readable is refused on the node
    // itself, without a call. A 409 from the service passes through, while its 500 becomes 502,
    // with the message kept in both.
    EXPECT_EQ(s.svc.count("POST /v1/me/referrer"), k.serviceStatus ? 1u : 0u) << k.body;
    if (k.status == 200) {
      EXPECT_EQ(s.svc.last("POST /v1/me/referrer")->jsonBody(), json({{"code", "ab12"}}));
    } else {
      EXPECT_EQ(jstr(bodyOf(a), "error"), k.error) << k.body;
    }
  }
}

TEST(UIAccount, SignInConsentAndPasswordsStayOutOfTheLog) {
  AccountUI s;
  s.app->store->Update([](Settings& st) {
    st.session.clear();
    st.consent = 0;
  });
  // Consent belongs to an account, so without a session it is refused even though the body is
  // valid.
  EXPECT_EQ(bodyOf(s.post("/api/consent", R"({"cpu": true})")), json({{"error", "sign in first"}}));
  s.svc.onJSON("POST /v1/auth/login", {{"token", "sess-9"}, {"email", "m@example.com"}});
  s.svc.onJSON("POST /v1/nodes/register", {{"nodeId", "n-9"}, {"nodeToken", "nt-9"}});
  Answer in = s.post("/api/auth", R"({"Email": " m@example.com ", "password": " secret pw "})");
  EXPECT_EQ(in.status, 200) << in.body;
  // The e-mail is trimmed but the password is sent exactly as typed, since spaces can be part of
  // it.
  EXPECT_EQ(s.svc.last("POST /v1/auth/login")->jsonBody(),
            json({{"email", "m@example.com"}, {"password", " secret pw "}}));
  EXPECT_EQ(s.app->store->Get().session, "sess-9");
  EXPECT_EQ(bodyOf(s.post("/api/auth", R"({"email": 1})")), json({{"error", "bad request"}}));
  s.svc.onJSON("POST /v1/auth/login", {{"error", "wrong password"}}, 401);
  Answer bad = s.post("/api/auth", R"({"email": "m@example.com", "password": "pw2"})");
  // The service's 401 becomes 400 here. It speaks of the password just tried, not of a session
  // that has ended.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bodyOf(bad), json({{"error", "wrong password"}}));

  Answer c = s.post("/api/consent", R"({"CPU": true, "storage": true})");
  EXPECT_EQ(c.status, 200);
  Settings st = s.app->store->Get();
  EXPECT_EQ(st.consent, 1);
  // Consent also switches sharing on, and with just the kinds that were named: gpu was left out of
  // the request and stays off.
  EXPECT_TRUE(st.enabled && st.cpu && st.storage && !st.gpu);
  EXPECT_EQ(st.consentAt.size(), 20u) << st.consentAt;  // 2026-01-02T03:04:05Z
  EXPECT_EQ(s.post("/api/consent", R"({"gpu": "on"})").status, 400);
}

TEST(UIAccount, QualityCacheFreshAndOneCallInFlight) {
  AccountUI s;
  std::atomic<int> calls{0};
  // Each reply carries the number of its call, so the score a test reads tells whether it came
  // from the cache or from a new call. The 300 ms delay leaves time for other requests to arrive
  // during one.
  s.svc.on("GET /v1/node/quality", [&](const FakeRequest&) {
    calls++;
    FakeReply r = FakeReply::json({{"score", calls.load()}});
    r.delay = 300ms;
    return r;
  });
  Answer a = s.call("GET", "/api/quality");
  EXPECT_EQ(bodyOf(a)["score"], 1);
  EXPECT_EQ(s.svc.last("GET /v1/node/quality")->headers.get("Authorization"), "Bearer node-1");
  EXPECT_EQ(bodyOf(s.call("GET", "/api/quality"))["score"], 1);
  EXPECT_EQ(calls.load(), 1);
  // Having the parameter is what forces a new call; its value is not looked at, so "0" works like
  // "1", and the service is sent fresh=1 either way.
  EXPECT_EQ(bodyOf(s.call("GET", "/api/quality?fresh=0"))["score"], 2);
  EXPECT_EQ(s.svc.last("GET /v1/node/quality")->query, "fresh=1");

  // Requests that arrive during a call share its answer.
  std::vector<std::thread> ts;
  // Sized before the threads start, so each writes to its own element and the vector does not move
  // under them.
  std::vector<json> got(6);
  for (int i = 0; i < 6; i++) ts.emplace_back([&, i] { got[i] = bodyOf(s.call("GET", "/api/quality?fresh=1", "X-Quorlin: 1\r\n")); });
  for (auto& t : ts) t.join();
  // Two calls were made before, so six requests without any sharing would bring the total to 8.
  // Anything lower shows that some of them shared an answer.
  EXPECT_LT(calls.load(), 2 + 6);
  for (auto& g : got) EXPECT_TRUE(g.contains("score")) << g;

  // A waiter gives up rather than waiting for a slow call.
  s.app->account->quality.wait = 50ms;
  s.svc.on("GET /v1/node/quality", [](const FakeRequest&) {
    FakeReply r = FakeReply::json({{"score", 0}});
    r.delay = 1000ms;
    return r;
  });
  std::thread slow([&] { s.call("GET", "/api/quality?fresh=1"); });
  ASSERT_TRUE(s.svc.waitFor("GET /v1/node/quality", s.svc.count("GET /v1/node/quality") + 1));
  Answer waited = s.call("GET", "/api/quality?fresh=1");
  // Joined before the bad replies are set up, so the slow call has finished and its score of 0 is
  // the last good answer, which the plain request further down must still return.
  slow.join();
  EXPECT_EQ(waited.status, 503);
  EXPECT_EQ(bodyOf(waited), json({{"error", "the network-quality check is still running"}}));

  struct Bad {
    FakeReply reply;
    std::string error;
  } bads[] = {{FakeReply::json({{"error", "x"}}, 500), "500 Internal Server Error"},
              {FakeReply{.status = 200, .body = "not json"}, "unexpected answer from Quorlin"},
              {FakeReply{.status = 200, .body = std::string(2 << 20, ' ')}, "unexpected answer from Quorlin"}};
  for (auto& b : bads) {
    s.svc.on("GET /v1/node/quality", b.reply);
    Answer r = s.call("GET", "/api/quality?fresh=1");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(bodyOf(r), json({{"error", b.error}}));
  }
  EXPECT_EQ(bodyOf(s.call("GET", "/api/quality"))["score"], 0);  // the last good answer stays

  s.app->store->Update([](Settings& st) { st.nodeToken.clear(); });
  // Without a node token the request cannot be made at all, so even a forced one is answered by
  // the node, as 503.
  Answer none = s.call("GET", "/api/quality?fresh=1");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(bodyOf(none), json({{"error", "not connected to the network yet"}}));
}

TEST(UILinks, AllowedLinksTable) {
  // Web links are matched strictly: https and a listed host, with no port, user name or capital
  // letters in the host, and no spaces or excessive length. The scheme may be in any case.
  // Comparing the whole host keeps out "quorlin.net.evil.example", which merely begins like an
  // allowed one.
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://quorlin.net/invite/ab", true},
      {"https://app.quorlin.app/r?x=1", true},
      {"https://t.me/share/url?url=x", true},
      {"https://wa.me/?text=hi", true},
      {"https://api.whatsapp.com/send?text=hi", true},
      {"https://x.com/intent/tweet", true},
      {"https://twitter.com/intent/tweet", true},
      {"HTTPS://quorlin.net/", true},
      {"mailto:?subject=hi", true},
      {"MailTo:friend@example.com", true},
      {"https://Quorlin.net/", false},
      {"https://quorlin.net:443/", false},
      {"https://user@quorlin.net/", false},
      {"https://user:pw@quorlin.net/", false},
      {"http://quorlin.net/", false},
      {"https://evil.example/", false},
      {"https://quorlin.net.evil.example/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://quorlin.net/a b", false},
      {"", false},
      {"https://quorlin.net/" + std::string(4096, 'a'), false},
  };
  for (auto& k : cases) EXPECT_EQ(shareURLAllowed(k.url), k.allowed) << k.url;
}

TEST(UILinks, OpenRouteWithNoticeLinks) {
  AccountUI s;
  // Its host is not on the fixed list, so the link can be opened only because a visible notice
  // carries it, and only as that exact address: "/other" on the same host is refused.
  s.app->notices->AddLocal(notice{"n1", "Read this", "https://news.example/post", "info"});
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"url": "https://x.com/intent/tweet"})", 200},
      {R"({"URL": "mailto:a@example.com"})", 200},
      {R"({"url": "https://news.example/post"})", 200},
      {R"({"url": "https://news.example/other"})", 400},
      {R"({"url": "https://quorlin.net:8443/"})", 400},
      {R"({"url": ""})", 400},
      {R"({"url": 3})", 400},
      {"{", 400},
  };
  for (auto& k : cases) {
    Answer a = s.post("/api/open", k.body);
    EXPECT_EQ(a.status, k.status) << k.body;
    if (k.status == 400) {
      EXPECT_EQ(bodyOf(a), json({{"error", "link not allowed"}})) << k.body;
    }
  }
  // Holds exactly the three accepted links in order, so a refused one did not reach the opener.
  EXPECT_EQ(s.opened, (std::vector<std::string>{"https://x.com/intent/tweet", "mailto:a@example.com",
                                                "https://news.example/post"}));
  // A dismissed notice's link is no longer open to the page.
  s.app->store->Update([](Settings& st) { st.dismissedNotices = {"n1"}; });
  EXPECT_EQ(s.post("/api/open", R"({"url": "https://news.example/post"})").status, 400);
}

TEST(UINotices, FetchShowDismissAndAnnounceOnce) {
  AccountUI s;
  s.svc.onJSON("GET /v1/node/notices",
               {{"notices",
                 {{{"id", "a"}, {"text", ""}, {"level", "info"}},
                  {{"id", "b"}, {"text", "Maintenance tonight"}, {"link", "https://news.example/m"}, {"level", "warn"}},
                  {{"id", "c"}, {"text", "Third"}, {"level", "info"}},
                  {{"id", "gone"}, {"text", "Closed before it came"}, {"level", "info"}}}}});
  s.app->store->Update([](Settings& st) { st.dismissedNotices = {"gone"}; });
  // Events from before are counted so that the checks below look only at what the fetch adds.
  size_t events = s.app->buddy->events().size();
  ASSERT_TRUE(s.app->notices->fetch());
  EXPECT_EQ(s.svc.last("GET /v1/node/notices")->headers.get("Authorization"), "Bearer node-1");
  // All three are marked as said, although one has no text and one is not announced, so a later
  // fetch does not bring them up again. "gone" was dismissed beforehand and is left out.
  EXPECT_EQ(s.app->store->Get().saidNotices, (std::vector<std::string>{"a", "b", "c"}));
  json ev = s.app->buddy->events();
  // One fetch adds a single event however many notices are new. It speaks for the first one that
  // has text, which is "b" because "a" is empty.
  ASSERT_EQ(ev.size(), events + 1) << ev;
  EXPECT_EQ(jstr(ev.back(), "text"), "Maintenance tonight");
  ASSERT_TRUE(s.app->notices->fetch());  // nothing new: no event
  EXPECT_EQ(s.app->buddy->events().size(), events + 1);

  json shown = bodyOf(s.call("GET", "/api/state"))["notices"];
  ASSERT_EQ(shown.size(), 3u) << shown;
  EXPECT_EQ(shown[1], json({{"id", "b"}, {"text", "Maintenance tonight"}, {"link", "https://news.example/m"}, {"level", "warn"}}));
  // A notice without a link has no such key at all, so the page can test for the key itself.
  EXPECT_FALSE(shown[0].contains("link"));
  EXPECT_TRUE(s.app->notices->HasLink("https://news.example/m"));
  EXPECT_FALSE(s.app->notices->HasLink(""));

  struct Case {
    std::string body;
    int status;
  } cases[] = {{R"({"ID": "b"})", 200}, {R"({"id": "b"})", 200}, {R"({"id": ""})", 400},
               {"{\"id\": \"" + std::string(65, 'x') + "\"}", 400}, {"not json", 400}, {R"({"id": 7})", 400}};
  // Dismissing the same id twice succeeds both times but is stored once, as the list below shows.
  // An id of 65 characters is refused, which limits what a request can put into the settings file.
  for (auto& k : cases) {
    Answer a = s.post("/api/notices/dismiss", k.body);
    EXPECT_EQ(a.status, k.status) << k.body;
    EXPECT_EQ(bodyOf(a), k.status == 200 ? json({{"ok", true}}) : json({{"error", "bad id"}})) << k.body;
  }
  EXPECT_EQ(s.app->store->Get().dismissedNotices, (std::vector<std::string>{"gone", "b"}));
  EXPECT_FALSE(s.app->notices->HasLink("https://news.example/m"));
  // With "gone" and "b" already stored, 100 more make 102. The list keeps the newest 100, so those
  // two fall out and their notices, still held from the fetch, can be seen again: four in all.
  for (int i = 0; i < 100; i++) s.post("/api/notices/dismiss", "{\"id\": \"x" + std::to_string(i) + "\"}");
  Settings st = s.app->store->Get();
  EXPECT_EQ(st.dismissedNotices.size(), 100u);
  EXPECT_EQ(st.dismissedNotices.front(), "x0");  // "gone" and "b" were forgotten
  EXPECT_EQ(bodyOf(s.call("GET", "/api/state"))["notices"].size(), 4u);

  // A bad answer keeps what is shown.
  for (auto reply : {FakeReply{.status = 200, .body = "nope"}, FakeReply::json({{"notices", 5}}),
                     FakeReply::json({{"error", "x"}}, 500), FakeReply{.status = 200, .body = std::string(2 << 20, ' ')}}) {
    s.svc.on("GET /v1/node/notices", reply);
    // Covers text that is not JSON, a wrong type, an error status and an answer of 2 MiB. Each
    // fetch reports failure, and the notices from the last good one stay.
    EXPECT_FALSE(s.app->notices->fetch());
  }
  EXPECT_EQ(s.app->notices->Visible(s.app->store->Get()).size(), 4u);
  s.app->store->Update([](Settings& st) { st.consent = 0; });
  size_t calls = s.svc.count("GET /v1/node/notices");
  // Without consent the fetch gives up before calling the service, which the unchanged count
  // proves.
  EXPECT_FALSE(s.app->notices->fetch());
  EXPECT_EQ(s.svc.count("GET /v1/node/notices"), calls);
}

TEST(UINotices, RolesActOncePerSixHours) {
  AccountUI s;
  s.app->notices->AddLocal(notice{"local-selftest-gpu", "Self-test failed", "", "warn"});
  size_t events = s.app->buddy->events().size();
  // Runs through no role and three named ones, with repeats. "lead" and "head" together give one
  // leader event and "part" gives one partner event, so two events come out of six calls.
  for (const char* r : {"", "lead", "head", "head", "part", "part"}) s.app->notices->Role(r);
  auto shown = s.app->notices->Visible(s.app->store->Get());
  // Two notices might be expected, but the failed self-test no longer shows once a role has come;
  // what is left is the one for leading.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(startsWith(shown[0].id, "local-lead-"));
  EXPECT_EQ(shown[0].level, "lead");
  EXPECT_EQ(shown[0].text, kLeadText);
  json ev = s.app->buddy->events();
  ASSERT_EQ(ev.size(), events + 2) << ev;
  EXPECT_EQ(jstr(ev[ev.size() - 2], "kind"), "leader");
  EXPECT_EQ(jstr(ev.back(), "kind"), "partner");
}

TEST(UINotices, KickEndsTheWait) {
  AccountUI s;
  s.svc.onJSON("GET /v1/node/notices", {{"notices", json::array()}});
  // The first fetch comes at once and the next would be 600 s away, so a second one within the
  // test can only be the work of the kick.
  s.app->notices->o = NoticesOptions{.firstWait = 0ms, .afterSuccess = 600s, .afterFailure = 600s};
  Ctx ctx = Ctx::withCancel(Ctx::background());
  std::thread t([&] { s.app->notices->loop(ctx); });
  EXPECT_TRUE(s.svc.waitFor("GET /v1/node/notices", 1));
  s.app->notices->kick.notify();
  EXPECT_TRUE(s.svc.waitFor("GET /v1/node/notices", 2));
  // Has to come before the join: the loop is waiting out its 600 s again, and the cancel is what
  // ends it.
  ctx.cancel();
  t.join();
}
