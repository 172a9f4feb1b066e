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
#include "fakes/raw_socket.h"
#include "testutil.h"
#include "ui.h"

using namespace q;

namespace {

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
  bool closed = false;
};

Answer parseAnswer(const std::string& raw) {
  Answer a;
  auto end = raw.find("\r\n\r\n");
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
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  Answer a = parseAnswer(raw);
  if (head || a.status == 204 || a.status == 304) return true;
  if (iequals(a.headers.get("Transfer-Encoding"), "chunked")) return endsWith(raw, "0\r\n\r\n");
  std::string cl = a.headers.get("Content-Length");
  return !cl.empty() && raw.size() - end - 4 >= std::stoul(cl);
}

// One request as raw bytes on a fresh connection, read until its answer is whole or the
// server closes.
Answer rawRequest(int port, const std::string& text, Duration limit = 3000ms) {
  int fd = dialLoopback(port);
  if (fd < 0) return {};
  sendAll(fd, text);
  bool closed = false, head = startsWith(text, "HEAD ");
  std::string raw;
  auto end = Clock::now() + limit;
  while (!closed && !complete(raw, head) && Clock::now() < end) raw += readFor(fd, 100ms, {}, &closed);
  ::close(fd);
  Answer a = parseAnswer(raw);
  a.closed = closed;
  return a;
}

// A node's App on a loopback port, with its service pointed at the fake.
struct UIServer {
  TempDir dir;
  FakeService svc;
  ScopedEnv api{"QUORLIN_API", svc.url()};
  ScopedEnv hub{"QUORLIN_RELAY", "ws://127.0.0.1:1/"};
  ScopedEnv community{"QUORLIN_COMMUNITY_URL", "https://talk.example:8443/rooms/"};
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> srv;
  int port = 0;
  std::string addr;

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
  ~UIServer() { srv->shutdown(); }

  std::string req(const std::string& method, const std::string& path, const std::string& extra = "X-Quorlin: 1\r\n",
                  const std::string& body = "") const {
    std::string t = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\n" + extra + "Connection: close\r\n";
    if (!body.empty() || method == "POST") t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return t + "\r\n" + body;
  }
  Answer call(const std::string& method, const std::string& path, const std::string& extra = "X-Quorlin: 1\r\n",
              const std::string& body = "") const {
    return rawRequest(port, req(method, path, extra, body));
  }
};

bool guardRefused(const Answer& a) { return a.status == 403 && a.body == "forbidden\n"; }
bool hasSecurityHeaders(const Answer& a) {
  return a.headers.get("X-Frame-Options") == "DENY" && a.headers.has("Content-Security-Policy") &&
         a.headers.get("Cache-Control") == "no-cache";
}
bool hasNoSecurityHeaders(const Answer& a) {
  return !a.headers.has("X-Frame-Options") && !a.headers.has("Content-Security-Policy") &&
         !a.headers.has("Cache-Control");
}

}  // namespace

TEST(UIGuard, EdgeCasesTable) {
  UIServer s;
  std::string port = std::to_string(s.port);
  std::string local = "localhost:" + port;
  enum Want { kRefused, kServed, kRelay };
  struct Case {
    std::string name;
    std::string request;  // raw bytes
    Want want;
    int status = 0;  // 0: any status the handler chose
    std::string bodyHas;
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
       kRefused},
      {"absolute target of the ui address",
       "GET http://" + s.addr + "/api/state HTTP/1.1\r\nHost: evil.example\r\nX-Quorlin: 1\r\n\r\n", kServed, 200},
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
        EXPECT_NE(a.status, 0) << k.name;
        EXPECT_FALSE(guardRefused(a)) << k.name << ": " << a.body;
        EXPECT_TRUE(hasNoSecurityHeaders(a)) << k.name;
        break;
      case kServed:
        EXPECT_NE(a.status, 0) << k.name;
        EXPECT_FALSE(guardRefused(a)) << k.name;
        if (k.status) EXPECT_EQ(a.status, k.status) << k.name << ": " << a.body;
        if (a.status != 400) EXPECT_TRUE(hasSecurityHeaders(a)) << k.name;
        break;
    }
    if (!k.bodyHas.empty()) EXPECT_NE(a.body.find(k.bodyHas), std::string::npos) << k.name << ": " << a.body;
  }
}

TEST(UIGuard, RebindingPageThroughARealClient) {
  // curl resolves the attacker's name to 127.0.0.1 as a rebound DNS answer would.
  UIServer s;
  if (lookPath("curl").empty()) GTEST_SKIP() << "curl is not installed";
  std::string port = std::to_string(s.port);
  auto curl = [&](const std::string& host, const std::string& path) {
    auto r = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--resolve",
                         host + ":" + port + ":127.0.0.1", "-H", "X-Quorlin: 1",
                         "http://" + host + ":" + port + path},
                        10s);
    return trim(r.out);
  };
  EXPECT_EQ(curl("rebind.example", "/api/state"), "403");
  EXPECT_EQ(curl("rebind.example", "/"), "403");
  EXPECT_EQ(curl("rebind.example", "/relay/n1/x"), "403");
  EXPECT_EQ(curl("localhost", "/api/state"), "200");
}

TEST(UIGuard, HeadersOnServedAnswers) {
  UIServer s;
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
  EXPECT_EQ(s.call("GET", "/buddy/sprites/idle.webp").status, 501);
}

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
    std::string fits = "{\"x\":\"" + std::string(k.limit - 8, 'a') + "\"}";
    ASSERT_EQ(fits.size(), k.limit);
    Answer in = s.call("POST", k.path, "X-Quorlin: 1\r\n", fits);
    EXPECT_NE(in.status, 413) << k.path;
    EXPECT_NE(in.status, 0) << k.path;
    Answer over = s.call("POST", k.path, "X-Quorlin: 1\r\n", fits + " ");
    EXPECT_EQ(over.status, 413) << k.path;
    EXPECT_EQ(parseJSON(over.body).valueOr(json()), json({{"error", "request body too large"}})) << k.path;
  }
  // A chunked body over the limit is refused as well, after limit+1 bytes.
  {
    int fd = dialLoopback(s.port);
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
    sendAll(fd, "POST /api/update HTTP/1.1\r\nHost: " + s.addr + "\r\nX-Quorlin: 1\r\nContent-Length: 50000000\r\n\r\n");
    bool closed = false;
    Answer a = parseAnswer(readFor(fd, 3000ms, {}, &closed));
    EXPECT_EQ(a.status, 200);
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
  Answer out = s.call("POST", "/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  Settings st = s.app->store->Get();
  EXPECT_EQ(st.session, "");
  EXPECT_EQ(st.nodeToken, "");
  EXPECT_EQ(st.email, "");

  EXPECT_EQ(s.call("POST", "/api/update").body, "{\"ok\":true}\n");
  Answer setup = s.call("POST", "/api/setup");
  EXPECT_EQ(setup.status, 400);
  EXPECT_FALSE(jstr(parseJSON(setup.body).valueOr(json()), "error").empty()) << setup.body;

  Answer show = s.call("POST", "/api/show", "X-Quorlin: 1\r\n", R"({"XDG_ACTIVATION_TOKEN":"t1","PATH":"/x"})");
  EXPECT_EQ(show.status, 200);
  EXPECT_EQ(s.call("POST", "/api/show", "X-Quorlin: 1\r\n", "not json").status, 200);

  // Interim routes say so in JSON.
  Answer me = s.call("GET", "/api/me");
  EXPECT_EQ(me.status, 501);
  EXPECT_NE(jstr(parseJSON(me.body).valueOr(json()), "error").find("isn't available"), std::string::npos);
}

TEST(UIHelpers, WriteJSONEscapesAndShowTokens) {
  UIServer s;  // writeJSON through a real answer
  Answer a = s.call("POST", "/api/setup");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(dumpHTMLSafe(json{{"t", "<a href='x'>&</a>"}}), R"({"t":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})");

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
  for (auto& t : types) EXPECT_EQ(webContentType(t.path), t.want) << t.path;
}

TEST(UIHelpers, CommunityOrigin) {
  struct Case {
    std::optional<std::string> env;
    std::string url, origin;
  } cases[] = {
      {std::nullopt, "https://community.quorlin.net", "https://community.quorlin.net"},
      {"https://Talk.Example:8443/a/", "https://Talk.Example:8443/a", "https://talk.example:8443"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"not a url", "not a url", "https://community.quorlin.net"},
      {"https://x.example; script-src *", "https://x.example; script-src *", "https://community.quorlin.net"},
  };
  for (auto& k : cases) {
    ScopedEnv e("QUORLIN_COMMUNITY_URL", k.env);
    EXPECT_EQ(communityURL(), k.url);
    EXPECT_EQ(communityOrigin(), k.origin);
  }
}

TEST(UIHelpers, ShortCache) {
  shortCache c(200ms);
  EXPECT_FALSE(c.get("a"));
  c.put("a", "body-a");
  EXPECT_EQ(c.get("a").value_or(""), "body-a");
  EXPECT_FALSE(c.get("b"));  // another account misses at once
  c.put("b", "body-b");
  EXPECT_FALSE(c.get("a"));
  EXPECT_EQ(c.get("b").value_or(""), "body-b");
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(c.get("b"));
}

TEST(UIServer, ManyRequestsAtOnce) {
  UIServer s;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; i++)
    ts.emplace_back([&] {
      HttpClient c(ClientOptions{.timeout = 10s, .shared = false});
      for (int j = 0; j < 10; j++) {
        ClientRequest r;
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
  o.readHeaderTimeout = 500ms;
  UIServer s(o);
  auto served = [&] { return s.call("GET", "/api/state").status == 200; };

  // Header lines of megabytes are refused without the node holding them.
  {
    int fd = dialLoopback(s.port);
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
  for (int i = 0; i < 3000; i++) {
    int fd = dialLoopback(s.port);
    if (fd < 0) break;
    idle.push_back(fd);
    if (i % 500 == 0) sendAll(fd, "GET / HTTP/1.1\r\n");  // some began a head
  }
  EXPECT_EQ(idle.size(), 3000u);
  for (int i = 0; i < 400 && s.srv->openConnections() < 3000; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.srv->openConnections(), 3000u);
  // They wait without a thread each.
  std::string status = readFile("/proc/self/status").valueOr("");
  auto at = status.find("Threads:");
  ASSERT_NE(at, std::string::npos);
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
  for (int i = 0; i < 50; i++) idle.push_back(dialLoopback(s.port));
  for (int i = 0; i < 200 && s.srv->openConnections() < 50; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.call("GET", "/api/state").status, 200);
  bool closed = false;
  readFor(idle[0], 1000ms, {}, &closed);
  EXPECT_TRUE(closed);
  for (int fd : idle) ::close(fd);
}
