// The HTTP client and server against each other over loopback, plus raw sockets where the
// peer must misbehave (slow headers, oversized bodies, odd status lines, TLS redirects).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/util.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_service.h"

#include "fakes/raw_socket.h"
#include "testutil.h"

using namespace q;

namespace {

struct TestServer {
  std::unique_ptr<HttpServer> srv;
  int port = 0;
  explicit TestServer(Handler h, ServerOptions o = {}) {
    o.handler = std::move(h);
    auto l = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    port = l->port();
    srv = std::make_unique<HttpServer>(std::move(o));
    srv->start(std::move(*l));
  }
  ~TestServer() { srv->shutdown(); }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

int dial(int port) {
  int fd = dialLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// The server has closed its end (nothing of an answer is waiting to be read).
bool closedByPeer(int fd) {
  char c;
  ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A tiny server whose answers are written by hand, optionally over TLS.
class RawServer {
 public:
  using Reply = std::function<std::string(const std::string& head)>;
  explicit RawServer(Reply r, SSL_CTX* tls = nullptr) : reply_(std::move(r)), tls_(tls) {
    auto l = listenTCP("127.0.0.1:0");
    port = l->port();
    l_ = std::move(*l);
    th_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    stop_ = true;
    th_.join();
  }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
  int port = 0;
  std::atomic<int> served{0};

 private:
  void loop() {
    while (!stop_) {
      pollfd p{l_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(l_.fd(), nullptr, nullptr);
      if (fd < 0) continue;
      SSL* ssl = tls_ ? tlsAccept(tls_, fd) : nullptr;
      if (tls_ && !ssl) {
        ::close(fd);
        continue;
      }
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = ssl ? SSL_read(ssl, buf, sizeof buf) : int(::recv(fd, buf, sizeof buf, 0));
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      std::string out = reply_(head);
      served++;
      if (ssl) {
        SSL_write(ssl, out.data(), int(out.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        sendAll(fd, out);
      }
      ::close(fd);
    }
  }
  Reply reply_;
  SSL_CTX* tls_;
  Listener l_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A server context with the shared self-signed certificate for 127.0.0.1; caFile names it.
struct TestTLS {
  q::test::TestCert cert = q::test::TestCert::make();
  std::string caFile = cert.certFile;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  TestTLS() {
    SSL_CTX_use_certificate_file(ctx, cert.certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, cert.keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  ~TestTLS() { SSL_CTX_free(ctx); }
  TestTLS(const TestTLS&) = delete;
  TestTLS& operator=(const TestTLS&) = delete;
};

// Answers GET/POST/... with the method, the request body and an echoed header.
void echo(ServerRequest& r, ResponseWriter& w) {
  auto body = r.readBody(1 << 20);
  int status = r.query.empty() ? 200 : std::atoi(r.query.substr(r.query.find('=') + 1).c_str());
  w.headers().set("X-Echo", r.headers.get("X-In"));
  w.headers().set("X-Path", r.path);
  w.writeHeader(status);
  w.write(r.method + ":" + body.valueOr("?"));
}

}  // namespace

TEST(HttpBasics, HeadersStatusAndEscapes) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.set("Content-Type", "text/plain");
  EXPECT_EQ(h.values("SET-COOKIE").size(), 2u);
  EXPECT_EQ(h.get("content-type"), "text/plain");
  h.set("CONTENT-TYPE", "application/json");
  EXPECT_EQ(h.values("Content-Type"), std::vector<std::string>{"application/json"});
  h.del("set-cookie");
  EXPECT_FALSE(h.has("Set-Cookie"));

  EXPECT_EQ(statusText(200), "200 OK");
  EXPECT_EQ(statusText(431), "431 Request Header Fields Too Large");
  std::string out;
  EXPECT_TRUE(percentDecode("/a%20b/c%2Fd+e", out));
  EXPECT_EQ(out, "/a b/c/d+e");
  EXPECT_TRUE(percentDecode("a+b", out, true));
  EXPECT_EQ(out, "a b");
  for (auto bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(percentDecode(bad, out)) << bad;
  EXPECT_EQ(percentEncode("a b/ü~"), "a%20b%2F%C3%BC~");
}

TEST(Http, RoundTripTable) {
  TestServer s(echo);
  HttpClient c;
  struct Case {
    std::string method, path, body;
    int status;
    std::string statusLine, wantBody;
  } cases[] = {
      {"GET", "/a", "", 200, "200 OK", "GET:"},
      {"POST", "/b?status=201", "{\"x\":1}", 201, "201 Created", "POST:{\"x\":1}"},
      {"PUT", "/c%20d?status=404", "x", 404, "404 Not Found", "PUT:x"},
      {"DELETE", "/e?status=500", "", 500, "500 Internal Server Error", "DELETE:"},
      {"PUT", "/f?status=204", "y", 204, "204 No Content", ""},
      {"HEAD", "/g", "", 200, "200 OK", ""},
  };
  for (auto& k : cases) {
    ClientRequest r;
    r.method = k.method;
    r.url = s.url(k.path);
    r.body = k.body;
    r.headers.set("X-In", "v-" + k.method);
    auto res = c.Do(r);
    ASSERT_TRUE(res.ok()) << k.method << " " << res.error().msg;
    EXPECT_EQ(res->status, k.status) << k.method;
    EXPECT_EQ(res->statusLine, k.statusLine);
    EXPECT_EQ(res->proto, "HTTP/1.1");
    EXPECT_EQ(res->body, k.wantBody) << k.method;
    EXPECT_EQ(res->headers.get("x-echo"), "v-" + k.method);
    EXPECT_FALSE(res->headers.get("Date").empty());
    EXPECT_EQ(res->primaryIP, "127.0.0.1");
    EXPECT_EQ(res->effectiveURL, s.url(k.path));
    if (k.method == "HEAD") {
      EXPECT_EQ(res->headers.get("Content-Length"), "5");  // "HEAD:" counted, not sent
    }
  }
  ClientRequest r;
  r.url = s.url("/x%2Fy%20z");
  EXPECT_EQ(c.Do(r)->headers.get("X-Path"), "/x/y z");
}

TEST(Http, HeadersThatWouldBreakTheHeadAreRefusedBeforeSending) {
  RawServer s([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  HttpClient c;
  struct Case {
    std::string name, method, key, value, err;
  } cases[] = {
      {"line break in a value", "GET", "X-A", "1\r\n\r\nGET /anything HTTP/1.1", "invalid header field value for \"X-A\""},
      {"bare line feed", "GET", "X-A", "1\nX-B: 2", "invalid header field value for \"X-A\""},
      {"nul in a value", "GET", "X-A", std::string("a\0b", 3), "invalid header field value for \"X-A\""},
      {"colon in a name", "GET", "X-A: 1\r\nX-B", "2", "invalid header field name"},
      {"space in a name", "GET", "X A", "1", "invalid header field name"},
      {"empty name", "GET", "", "1", "invalid header field name"},
      {"method with a space", "GET / HTTP/1.1\r\nX:", "X-A", "1", "invalid method"},
  };
  for (auto& k : cases) {
    ClientRequest r;
    r.method = k.method;
    r.url = s.url("http", "/");
    r.headers.add(k.key, k.value);
    auto res = c.Do(r);
    ASSERT_FALSE(res.ok()) << k.name;
    EXPECT_EQ(res.error().msg, k.err) << k.name;
    EXPECT_EQ(res.error().kind, "header") << k.name;
  }
  EXPECT_EQ(s.served.load(), 0);
  // Tabs and bytes past ASCII are values a server may be sent.
  ClientRequest ok;
  ok.url = s.url("http", "/");
  ok.headers.add("X-A", "a\tb \xC3\xBC");
  ASSERT_TRUE(c.Do(ok).ok());
  EXPECT_EQ(s.served.load(), 1);
}

TEST(Http, ReasonPhraseAsSentAndTLS) {
  TestTLS tls;
  RawServer raw([](const std::string&) { return "HTTP/1.1 200 Fine Thanks\r\nContent-Length: 2\r\n\r\nok"; }, tls.ctx);
  ClientOptions o;
  o.caFile = tls.caFile;
  HttpClient c(o);
  ClientRequest r;
  r.url = raw.url("https", "/");
  auto res = c.Do(r);
  ASSERT_TRUE(res.ok()) << res.error().msg;
  EXPECT_EQ(res->statusLine, "200 Fine Thanks");
  EXPECT_EQ(res->body, "ok");

  HttpClient untrusting;  // the test certificate is not in the system store
  auto bad = untrusting.Do(r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, "transport");
}

TEST(Http, MaxBodyTruncatesOrFails) {
  std::string big(100 * 1024, 'x');
  TestServer s([&](ServerRequest&, ResponseWriter& w) { w.write(big); });
  HttpClient c;
  for (bool fail : {false, true}) {
    ClientRequest r;
    r.url = s.url();
    r.maxBody = 1000;
    r.failOverMax = fail;
    auto res = c.Do(r);
    if (fail) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().msg, "answer too large");
      EXPECT_EQ(res.error().kind, "too_large");
    } else {
      ASSERT_TRUE(res.ok()) << res.error().msg;
      EXPECT_TRUE(res->truncated);
      EXPECT_EQ(res->body, big.substr(0, 1000));
    }
  }
  ClientRequest exact;
  exact.url = s.url();
  exact.maxBody = big.size();
  exact.failOverMax = true;
  auto res = c.Do(exact);
  ASSERT_TRUE(res.ok());
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(res->body.size(), big.size());
}

TEST(Http, DialCheckRefusesLoopbackAndPoolsStaySeparate) {
  TestServer s(echo);
  std::atomic<int> seenPort{0};
  ClientOptions strictOpts;
  strictOpts.dialCheck = [&](const sockaddr* a, socklen_t, std::string* why) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    seenPort = ntohs(in->sin_port);
    if (a->sa_family == AF_INET && (ntohl(in->sin_addr.s_addr) >> 24) == 127) {
      *why = "refusing loopback address 127.0.0.1";
      return false;
    }
    return true;
  };
  HttpClient permissive, strict(strictOpts);
  ClientRequest r;
  r.url = s.url();
  // The permissive pool now holds a live connection to the server...
  ASSERT_TRUE(permissive.Do(r).ok());
  // ...which the strict client must never pick up: it dials, and refuses.
  for (int i = 0; i < 2; i++) {
    auto res = strict.Do(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind, "dial");
    EXPECT_EQ(res.error().msg, "refusing loopback address 127.0.0.1");
  }
  EXPECT_EQ(seenPort.load(), s.port);
  // A name resolved by our resolver is still checked at the real address.
  ClientOptions viaName = strictOpts;
  viaName.resolver = [&](const std::string& host, int port) {
    return std::vector<std::string>{host + ":" + std::to_string(port) + ":127.0.0.1"};
  };
  HttpClient named(viaName);
  r.url = "http://service.invalid:" + std::to_string(s.port) + "/";
  auto res = named.Do(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, "dial");
  viaName.dialCheck = nullptr;
  HttpClient namedOpen(viaName);
  auto ok = namedOpen.Do(r);
  ASSERT_TRUE(ok.ok()) << ok.error().msg;
  EXPECT_EQ(ok->status, 200);
}

TEST(Http, KeepAliveReusesConnection) {
  TestServer s(echo);
  ClientRequest r;
  r.url = s.url();
  HttpClient shared;
  auto a = shared.Do(r);
  auto b = shared.Do(r);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->connects, 1);
  EXPECT_EQ(b->connects, 0);
  // Another thread picks up the idle connection as well.
  long other = -1;
  std::thread([&] { other = shared.Do(r)->connects; }).join();
  EXPECT_EQ(other, 0);

  ClientOptions o;
  o.shared = false;
  HttpClient fresh(o);
  EXPECT_EQ(fresh.Do(r)->connects, 1);
  EXPECT_EQ(fresh.Do(r)->connects, 1);
}

TEST(Http, CancelTimeoutAndDeadline) {
  TestServer s([](ServerRequest& r, ResponseWriter& w) {
    w.writeHeader(200);
    while (!r.ctx.done()) {
      if (!w.write("tick") || !w.flush()) break;
      sleepCtx(r.ctx, 20ms);
    }
  });
  HttpClient c;
  struct Case {
    std::string name, msg, kind;
  } cases[] = {{"cancel", "context canceled", "canceled"},
               {"deadline", "context deadline exceeded", "canceled"},
               {"timeout", "timeout", "timeout"}};
  for (auto& k : cases) {
    Ctx ctx = k.name == "deadline" ? Ctx::withTimeout(Ctx::background(), 300ms) : Ctx::withCancel(Ctx::background());
    ClientRequest r;
    r.url = s.url();
    if (k.name == "timeout") r.timeout = 300ms;
    std::atomic<bool> gotData{false};
    r.onData = [&](const char*, size_t) { return gotData = true; };
    std::atomic<int64_t> cancelAt{0};
    std::thread canceller;
    if (k.name == "cancel") {
      canceller = std::thread([&] {
        while (!gotData) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        cancelAt = Clock::now().time_since_epoch().count();
        ctx.cancel();
      });
    }
    auto t0 = Clock::now();
    auto res = c.Do(ctx, r);
    auto end = Clock::now();
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(res.ok()) << k.name;
    EXPECT_EQ(res.error().msg, k.msg);
    EXPECT_EQ(res.error().kind, k.kind);
    EXPECT_TRUE(gotData);
    if (k.name == "cancel") {
      auto lag = end - Clock::time_point(Clock::duration(cancelAt.load()));
      EXPECT_LT(lag, 100ms) << "cancel took " << std::chrono::duration_cast<Duration>(lag).count() << " ms";
    } else {
      EXPECT_LT(end - t0, 1500ms);
    }
  }
  // A context already ended never starts the call.
  Ctx done;
  done.cancel();
  ClientRequest r;
  r.url = s.url();
  EXPECT_EQ(c.Do(done, r).error().msg, "context canceled");
}

TEST(Http, RedirectRules) {
  TestServer s([](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/loop") {
      w.headers().set("Location", "/loop");
      w.writeHeader(302);
    } else if (r.path == "/see") {
      w.headers().set("Location", "/final?from=see");
      w.writeHeader(303);
    } else if (r.path == "/keep") {
      w.headers().set("Location", "/final?from=keep");
      w.writeHeader(307);
    } else {
      auto b = r.readBody(1024).valueOr("");
      w.write(r.method + " " + r.target + " " + b);
    }
  });
  struct Case {
    std::string path, method;
    bool follow;
    int status;
    std::string body, redirectURL, err;
  } cases[] = {
      {"/see", "POST", true, 200, "GET /final?from=see ", "", ""},
      {"/keep", "POST", true, 200, "POST /final?from=keep data", "", ""},
      {"/see", "POST", false, 303, "", s.url("/final?from=see"), ""},
      {"/loop", "GET", true, 0, "", "", "stopped after 3 redirects"},
  };
  for (auto& k : cases) {
    ClientOptions o;
    o.followRedirects = k.follow;
    o.maxRedirects = 3;
    HttpClient c(o);
    ClientRequest r;
    r.method = k.method;
    r.url = s.url(k.path);
    if (k.method == "POST") r.body = "data";
    auto res = c.Do(r);
    if (!k.err.empty()) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().msg, k.err);
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().msg;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
    EXPECT_EQ(res->redirectURL, k.redirectURL);
    EXPECT_EQ(res->headers.has("Location"), !k.follow);  // the last answer's headers only
  }
}

TEST(Http, RedirectFromHttpsToHttpRefused) {
  TestServer plain(echo);
  std::atomic<int> plainHits{0};
  TestServer counter([&](ServerRequest&, ResponseWriter& w) { plainHits++; w.write("landed"); });
  TestTLS tls;
  std::string target = counter.url("/landed");
  RawServer secure(
      [&](const std::string&) {
        return "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n";
      },
      tls.ctx);
  ClientOptions o;
  o.caFile = tls.caFile;
  HttpClient c(o);
  ClientRequest r;
  r.url = secure.url("https", "/");
  auto res = c.Do(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().msg, "redirect from https to http refused");
  EXPECT_EQ(secure.served.load(), 1);
  EXPECT_EQ(plainHits.load(), 0);

  // Other schemes are refused outright.
  r.url = "file:///etc/passwd";
  EXPECT_FALSE(c.Do(r).ok());
}

TEST(Http, StreamingDownloadAndUpload) {
  std::string payload;
  for (int i = 0; i < 300000; i++) payload += char('a' + i % 26);
  std::atomic<bool> firstSeen{false};
  TestServer s([&](ServerRequest& r, ResponseWriter& w) {
    if (r.method == "POST") {
      auto b = r.readBody(10 << 20);
      w.write(b ? sha256Hex(*b) + " " + std::to_string(r.contentLength) : b.error().msg);
      return;
    }
    w.writeHeader(200);
    w.write(payload.substr(0, 1000));
    w.flush();
    // The rest follows only once the client has the first piece: the answer really streams.
    for (int i = 0; i < 200 && !firstSeen; i++) std::this_thread::sleep_for(5ms);
    w.write(payload.substr(1000));
  });
  HttpClient c;
  ClientRequest r;
  r.url = s.url();
  std::string got;
  int headerCalls = 0;
  long long lastProgress = 0;
  r.onHeaders = [&](int status, const Headers& h) {
    headerCalls++;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(h.get("Transfer-Encoding"), "chunked");
    return got.empty();
  };
  r.onData = [&](const char* p, size_t n) {
    got.append(p, n);
    if (got.size() >= 1000) firstSeen = true;
    return true;
  };
  r.onProgress = [&](long long now, long long) { lastProgress = now; };
  auto res = c.Do(r);
  ASSERT_TRUE(res.ok()) << res.error().msg;
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(headerCalls, 1);
  EXPECT_TRUE(firstSeen);
  EXPECT_EQ(got, payload);
  EXPECT_EQ(lastProgress, (long long)payload.size());

  // Upload from a source of unknown length goes chunked; a known one carries its length.
  for (long long size : {-1LL, (long long)payload.size()}) {
    ClientRequest up;
    up.method = "POST";
    up.url = s.url();
    size_t off = 0;
    up.bodySize = size;
    up.bodySource = [&](char* buf, size_t max) -> long {
      size_t n = std::min<size_t>({max, 7000, payload.size() - off});
      std::memcpy(buf, payload.data() + off, n);
      off += n;
      return long(n);
    };
    auto res2 = c.Do(up);
    ASSERT_TRUE(res2.ok()) << res2.error().msg;
    EXPECT_EQ(res2->body, sha256Hex(payload) + " " + std::to_string(size));
  }
}

TEST(Http, AnswerFramingTable) {
  TestServer s([](ServerRequest& r, ResponseWriter& w) {
    size_t n = std::stoul(r.query.substr(2));
    if (r.path == "/cl") w.headers().set("Content-Length", std::to_string(n));
    std::string piece(1000, 'z');
    for (size_t sent = 0; sent < n; sent += piece.size()) w.write(std::string_view(piece).substr(0, std::min(piece.size(), n - sent)));
  });
  struct Case {
    std::string path;
    size_t n;
    bool chunked;
  } cases[] = {{"/?n=10", 10, false}, {"/?n=200000", 200000, true}, {"/cl?n=200000", 200000, false}, {"/?n=0", 0, false}};
  HttpClient c;
  for (auto& k : cases) {
    ClientRequest r;
    r.url = s.url(k.path);
    auto res = c.Do(r);
    ASSERT_TRUE(res.ok()) << res.error().msg;
    EXPECT_EQ(res->body.size(), k.n) << k.path;
    EXPECT_EQ(res->headers.get("Transfer-Encoding") == "chunked", k.chunked) << k.path;
    if (!k.chunked) {
      EXPECT_EQ(res->headers.get("Content-Length"), std::to_string(k.n)) << k.path;
    }
  }
}

TEST(HttpServer, HeaderDeadlineCutsSlowClient) {
  ServerOptions o;
  o.readHeaderTimeout = 300ms;
  TestServer s(echo, o);
  int fd = dial(s.port);
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
  auto t0 = Clock::now();
  bool cut = false;
  for (char ch : head) {
    if (!sendAll(fd, std::string(1, ch))) {
      cut = true;
      break;
    }
    bool closed = false;
    readFor(fd, 30ms, {}, &closed);
    if (closed) {
      cut = true;
      break;
    }
  }
  auto took = Clock::now() - t0;
  EXPECT_TRUE(cut);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2000ms);
  ::close(fd);
}

TEST(HttpServer, BodyOverLimitRefusedWithoutReadingIt) {
  TestServer s([](ServerRequest& r, ResponseWriter& w) {
    auto b = r.readBody(1024);
    if (!b) {
      w.writeHeader(413);
      w.write(b.error().msg);
      return;
    }
    w.write("ok");
  });
  struct Case {
    std::string name, head, bodyPart;
  } cases[] = {
      // Announces 10 MB but sends 2 KiB and waits: the answer must come anyway.
      {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", std::string(2048, 'b')},
      // Chunked with no end in sight: reading stops after the limit.
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "800\r\n" + std::string(2048, 'c') + "\r\n"},
  };
  for (auto& k : cases) {
    int fd = dial(s.port);
    ASSERT_TRUE(sendAll(fd, k.head + k.bodyPart));
    bool closed = false;
    std::string got = readFor(fd, 3000ms, {}, &closed);
    EXPECT_TRUE(startsWith(got, "HTTP/1.1 413 ")) << k.name << ": " << got;
    EXPECT_NE(got.find("http: request body too large"), std::string::npos) << k.name;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << k.name;
    EXPECT_TRUE(closed) << k.name;
    ::close(fd);
  }
  // A client that sends its whole body before it reads (as curl does) gets the refusal, not a
  // reset that would take it: the close waits for what the client still sends, within bounds.
  for (bool chunked : {false, true}) {
    std::string body(4 << 20, 'x');
    std::string head = chunked ? "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               : "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (chunked) body = "400000\r\n" + body + "\r\n0\r\n\r\n";
    int fd = dial(s.port);
    EXPECT_TRUE(sendAll(fd, head + body)) << "chunked " << chunked << ": " << std::strerror(errno);
    std::string got = readFor(fd, 5000ms);
    EXPECT_TRUE(startsWith(got, "HTTP/1.1 413 ")) << "chunked " << chunked << ": " << got;
    ::close(fd);
  }
}

// Bodies trickling in hold a thread each only up to a bound, as unfinished heads are held
// within theirs: past it the longest-waiting is cut, and whole requests are still served.
TEST(HttpServer, TricklingBodiesHoldBoundedThreads) {
  auto threads = [] {
    auto st = readFile("/proc/self/status");
    auto at = st ? st->find("Threads:") : std::string::npos;
    return at == std::string::npos ? -1 : std::atoi(st->c_str() + at + 8);
  };
  ServerOptions o;
  o.maxBodyWaits = 8;
  TestServer s(
      [](ServerRequest& r, ResponseWriter& w) {
        auto b = r.readBody(1 << 20);
        if (!b) {
          w.writeHeader(400);
          w.write(b.error().msg);
          return;
        }
        w.write("got " + std::to_string(b->size()));
      },
      o);
  const int before = threads();
  const std::string head = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  std::vector<int> fds;
  int most = before;
  const int n = 100;
  for (int i = 0; i < n; i++) {
    int fd = dial(s.port);
    ASSERT_TRUE(sendAll(fd, head + "a"));
    fds.push_back(fd);
    // Past the bound each newcomer's wait cuts the oldest; once that is done with, its thread
    // is free for the next, however slowly a busy machine gets there.
    if (i >= 8) {
      ASSERT_TRUE(eventually([&] { return closedByPeer(fds[i - 8]); })) << i;
    }
    ASSERT_TRUE(eventually([&] { return s.srv->bodyWaits() == std::min<size_t>(i + 1, 8) && s.srv->openConnections() <= 8; }));
    most = std::max(most, threads());
  }
  // Cut requests' threads serve the next ones: far fewer than one a connection.
  EXPECT_LT(most, before + n / 2);
  // The newest still wait and finish.
  ASSERT_TRUE(sendAll(fds.back(), "bcdefghij"));
  EXPECT_NE(readFor(fds.back(), 3000ms, "got 10").find("got 10"), std::string::npos);
  int fd = dial(s.port);
  ASSERT_TRUE(sendAll(fd, head + "0123456789"));
  EXPECT_NE(readFor(fd, 3000ms, "got 10").find("200 OK"), std::string::npos);
  ::close(fd);
  for (int f : fds) ::close(f);
}

// A cut may find its request reading bytes already buffered, where the shut socket does not stop
// it: that request must still end, not cut another in turn, so the bound stays full.
TEST(HttpServer, ACutRequestWithBufferedBytesCutsNoOther) {
  ServerOptions o;
  o.maxBodyWaits = 2;
  TestServer s(
      [](ServerRequest& r, ResponseWriter& w) {
        size_t total = 0;
        std::string piece;
        while (r.readSome(piece, 1)) total += piece.size();  // a wait for every byte
        w.write("got " + std::to_string(total));
      },
      o);
  const int n = 16;
  const std::string head = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    fds.push_back(dial(s.port));
    ASSERT_TRUE(sendAll(fds.back(), head + std::string(999, 'a')));
  }
  std::vector<int> open;
  // Settled once every request is either cut or waiting for its last byte.
  ASSERT_TRUE(eventually([&] {
    open.clear();
    for (int fd : fds)
      if (!closedByPeer(fd)) open.push_back(fd);
    return s.srv->bodyWaits() == open.size();
  }));
  EXPECT_EQ(open.size(), 2u);
  for (int fd : open) {
    ASSERT_TRUE(sendAll(fd, "z"));
    EXPECT_NE(readFor(fd, 3000ms, "got 1000").find("got 1000"), std::string::npos);
  }
  for (int f : fds) ::close(f);
}

TEST(HttpServer, ConnectionHandlingTable) {
  ServerOptions o;
  o.maxHeaderBytes = 4096;
  TestServer s(echo, o);
  struct Case {
    std::string name, send, wantStart;
    bool wantClose;
    std::string wantText;
  } cases[] = {
      {"http10 closes", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true, "GET:"},
      {"http10 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200 OK", false, "Connection: keep-alive"},
      {"close asked", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", true, "Connection: close"},
      {"keep-alive", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false, "Content-Length: 4"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true, ""},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"pipelined", "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false,
       "X-Path: /2"},
      {"unread big body closes", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", "HTTP/1.1 200 OK", true,
       "Connection: close"},
  };
  for (auto& k : cases) {
    int fd = dial(s.port);
    ASSERT_TRUE(sendAll(fd, k.send));
    bool closed = false;
    std::string got = readFor(fd, k.wantClose ? 3000ms : 400ms, {}, &closed);
    EXPECT_TRUE(startsWith(got, k.wantStart)) << k.name << ": " << got.substr(0, 200);
    EXPECT_EQ(closed, k.wantClose) << k.name;
    EXPECT_NE(got.find(k.wantText), std::string::npos) << k.name << ": " << got.substr(0, 300);
    ::close(fd);
  }
}

TEST(HttpServer, SmallUnreadBodyIsDrainedForTheNextRequest) {
  TestServer s([](ServerRequest& r, ResponseWriter& w) { w.write("seen " + r.path); });
  int fd = dial(s.port);
  ASSERT_TRUE(sendAll(fd, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
                          "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = readFor(fd, 2000ms, "seen /b");
  EXPECT_NE(got.find("seen /a"), std::string::npos) << got;
  EXPECT_NE(got.find("seen /b"), std::string::npos) << got;
  ::close(fd);
}

// A chunked body whose end comes in pieces, each read by the server on its own (the last chunk
// first, then a byte at a time): read by the handler or left to be drained, the body is taken
// whole and the connection serves its next request.
TEST(HttpServer, ChunkedBodyEndingInPiecesIsTakenWhole) {
  TestServer s([](ServerRequest& r, ResponseWriter& w) {
    std::string body = r.path == "/read" ? r.readBody(1 << 10).valueOr("?") : "";
    w.write("seen " + r.path + " [" + body + "]");
  });
  struct Case {
    std::string name, path;
    std::vector<std::string> pieces;  // after the head
    std::string body;
  } cases[] = {
      {"only the last chunk, left to be drained", "/drain", {"0\r\n", "\r", "\n"}, ""},
      {"only the last chunk, read by the handler", "/read", {"0\r\n", "\r", "\n"}, ""},
      {"a trailer after it", "/drain", {"0", "\r\n", "X", ": y\r\n", "\r", "\n"}, ""},
      {"a chunk before it", "/read", {"2\r\nab\r\n0\r\n", "\r", "\n"}, "ab"},
      {"a chunk in pieces", "/read", {"5\r\nhe", "l", "lo\r\n0\r\n\r", "\n"}, "hello"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(s.port);
    Finally closeFd{[fd] { ::close(fd); }};
    ASSERT_TRUE(sendAll(fd, "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    for (auto& p : c.pieces) {
      ASSERT_TRUE(peerHasRead(fd, scaled(5s)));
      ASSERT_TRUE(sendAll(fd, p));
    }
    ASSERT_TRUE(sendAll(fd, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = readFor(fd, scaled(5s), "seen /next []");
    EXPECT_NE(got.find("seen " + c.path + " [" + c.body + "]"), std::string::npos) << got;
    EXPECT_NE(got.find("seen /next []"), std::string::npos) << got;
  }
}

// A body that trickles in, each byte well within the limit, gets one deadline for a piece of
// it and one for the drain of all of it, however many reads its bytes take: a chunk header, its
// data byte and the next header, a byte at a time, hold no request for longer. A handler whose
// read ran out can still answer.
TEST(HttpServer, TricklingBodyMeetsItsDeadline) {
  const auto limit = scaled(400ms);
  const auto gap = limit * 3 / 5;
  // Before its first body byte is given to the handler, the server reads the first 8 of these.
  const std::string trickle = "1\r\nx\r\n1\r\n";
  struct Case {
    std::string name, path;
    bool drained;  // answered before the body is read
  } cases[] = {
      {"left to be drained", "/drain", true},
      {"read by the handler", "/read", false},
  };
  ServerOptions o;
  o.drainTimeout = limit;
  o.idleTimeout = limit;
  TestServer s(
      [](ServerRequest& r, ResponseWriter& w) {
        if (r.path == "/read") (void)r.readBody(1 << 10);
        w.write("seen " + r.path);
      },
      o);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(s.port);
    Finally closeFd{[fd] { ::close(fd); }};
    ASSERT_TRUE(sendAll(fd, "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    if (c.drained) {
      ASSERT_NE(readFor(fd, scaled(5s), "seen /drain").find("seen /drain"), std::string::npos);
    }
    // Bytes the server read before its end closed: a send fails, or the byte is never read.
    size_t read = 0;
    for (; read < trickle.size(); read++) {
      std::this_thread::sleep_for(gap);
      if (!sendAll(fd, trickle.substr(read, 1)) || !peerHasRead(fd, scaled(5s))) break;
    }
    EXPECT_LE(read, trickle.size() / 2) << "the server went on reading past its deadline";
    // A handler whose read ran out still answers on its own connection.
    bool closed = false;
    std::string got = readFor(fd, scaled(5s), {}, &closed);
    EXPECT_TRUE(closed);
    if (!c.drained) {
      EXPECT_NE(got.find("seen /read"), std::string::npos) << got;
    }
  }
}

TEST(HttpServer, ExpectContinue) {
  TestServer s(echo);
  HttpClient c;
  ClientRequest r;
  r.method = "POST";
  r.url = s.url();
  r.body = std::string(5000, 'e');
  r.headers.set("Expect", "100-continue");
  auto t0 = Clock::now();
  auto res = c.Do(r);
  ASSERT_TRUE(res.ok()) << res.error().msg;
  EXPECT_EQ(res->body, "POST:" + r.body);
  EXPECT_LT(Clock::now() - t0, 900ms);  // curl gives up waiting for 100 after 1 s
}

TEST(HttpServer, RequestContextEndsWhenClientLeavesOrAtShutdown) {
  std::atomic<int> ended{0};
  std::atomic<int> started{0};
  auto srv = std::make_unique<TestServer>([&](ServerRequest& r, ResponseWriter& w) {
    started++;
    r.ctx.waitFor(10s);
    if (r.ctx.done()) ended++;
  });
  // The client goes away: the long poll ends.
  {
    int fd = dial(srv->port);
    sendAll(fd, "GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 200 && started < 1; i++) std::this_thread::sleep_for(5ms);
    ::close(fd);
  }
  for (int i = 0; i < 200 && ended < 1; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ended.load(), 1);

  // Shutdown ends the rest and joins them.
  HttpClient c;
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; i++)
    clients.emplace_back([&] {
      ClientRequest r;
      r.url = srv->url("/poll");
      (void)c.Do(r);
    });
  for (int i = 0; i < 400 && started < 4; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started.load(), 4);
  auto t0 = Clock::now();
  srv->srv->shutdown();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(srv->srv->openConnections(), 0u);
  for (auto& t : clients) t.join();
}

TEST(HttpServer, ManyConcurrentConnectionsAndLimit) {
  TestServer s(echo);
  HttpClient shared;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 40; i++)
    ts.emplace_back([&, i] {
      ClientOptions o;
      o.shared = i % 2 == 0;
      HttpClient own(o);
      for (int j = 0; j < 5; j++) {
        ClientRequest r;
        r.method = "POST";
        r.url = s.url("/c");
        r.body = std::to_string(i * 100 + j);
        auto res = (i % 4 == 0 ? shared : own).Do(r);
        if (res.ok() && res->body == "POST:" + r.body) good++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 200);

  ServerOptions o;
  o.maxConnections = 2;
  TestServer small(echo, o);
  int a = dial(small.port), b = dial(small.port);
  for (int i = 0; i < 200 && small.srv->openConnections() < 2; i++) std::this_thread::sleep_for(5ms);
  // Full: the connection that waited longest makes room, and the new one is served.
  int extra = dial(small.port);
  bool closed = false;
  readFor(a, 1000ms, {}, &closed);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(sendAll(extra, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(readFor(extra, 1000ms, "GET:").find("200 OK"), std::string::npos);
  // A connection busy in its handler is never cut.
  ServerOptions o2;
  o2.maxConnections = 1;
  std::atomic<bool> release{false};
  TestServer busy(
      [&](ServerRequest&, ResponseWriter& w) {
        while (!release) std::this_thread::sleep_for(5ms);
        w.write("done");
      },
      o2);
  int held = dial(busy.port);
  ASSERT_TRUE(sendAll(held, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 200 && busy.srv->openConnections() < 1; i++) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  int refused = dial(busy.port);
  closed = false;
  readFor(refused, 1000ms, {}, &closed);
  EXPECT_TRUE(closed);
  release = true;
  EXPECT_NE(readFor(held, 1000ms, "done").find("done"), std::string::npos);
  ::close(refused);
  ::close(held);
  ::close(extra);
  ::close(a);
  ::close(b);
}

// Unfinished heads share one budget, whether a head begins a connection or follows an
// answer on a kept-alive one: the longest-waiting are cut, and whole requests are served.
TEST(HttpServer, UnfinishedHeadsShareOneBudget) {
  ServerOptions o;
  o.maxHeaderBytes = 1 << 20;
  o.maxHeadBytesTotal = 4 << 20;
  TestServer s(echo, o);
  const std::string part = "GET /big HTTP/1.1\r\nX-Pad: " + std::string(1000 * 1000, 'a');
  std::vector<int> fds;
  for (int i = 0; i < 16; i++) {
    int fd = dial(s.port);
    if (i % 2) {
      ASSERT_TRUE(sendAll(fd, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_NE(readFor(fd, 2000ms, "GET:").find("200 OK"), std::string::npos) << i;
    }
    (void)sendAll(fd, part);  // may find its connection already cut
    fds.push_back(fd);
    EXPECT_LE(s.srv->headBytes(), o.maxHeadBytesTotal) << i;
  }
  // At most four such heads fit; the rest of the 16 MB was cut, not held.
  for (int i = 0; i < 500 && s.srv->openConnections() > 4; i++) std::this_thread::sleep_for(10ms);
  EXPECT_LE(s.srv->openConnections(), 4u);
  EXPECT_LE(s.srv->headBytes(), o.maxHeadBytesTotal);
  bool closed = false;
  readFor(fds[0], 2000ms, {}, &closed);
  EXPECT_TRUE(closed);
  int fd = dial(s.port);
  ASSERT_TRUE(sendAll(fd, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(readFor(fd, 2000ms, "GET:").find("200 OK"), std::string::npos);
  ::close(fd);
  for (int f : fds) ::close(f);
}

TEST(HttpServer, KeptAliveConnectionWaitsAndIsCutWhenIdle) {
  ServerOptions o;
  o.idleTimeout = 1000ms;
  o.readHeaderTimeout = 600ms;
  TestServer s(echo, o);
  int fd = dial(s.port);
  // A pause longer than a thread lingers: the connection waits without one and is served again.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(sendAll(fd, "GET /k" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(readFor(fd, 2000ms, "GET:").find("200 OK"), std::string::npos) << i;
    std::this_thread::sleep_for(60ms);
  }
  // The next head has its own deadline from its first byte, not from the answer before.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(sendAll(fd, "GET /late HTTP/1.1\r\n"));
  std::this_thread::sleep_for(350ms);
  ASSERT_TRUE(sendAll(fd, "Host: x\r\n\r\n"));
  EXPECT_NE(readFor(fd, 2000ms, "GET:").find("200 OK"), std::string::npos);
  // Idle past the limit: cut.
  auto t0 = Clock::now();
  bool closed = false;
  readFor(fd, 4000ms, {}, &closed);
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - t0, 900ms);
  ::close(fd);
}

TEST(HttpServer, ConnectionsBackFromWaitingAreServedByTheThreadsThereAre) {
  // Each answer names the thread that made it.
  TestServer s([](ServerRequest&, ResponseWriter& w) { w.write("tid=" + std::to_string(::gettid()) + "#"); });
  auto tidOf = [](const std::string& answer) {
    auto at = answer.find("tid=");
    return at == std::string::npos ? std::string() : answer.substr(at, answer.find('#', at) - at);
  };
  int fd = dial(s.port);
  std::set<std::string> tids;
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(sendAll(fd, "GET /t HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string tid = tidOf(readFor(fd, 2000ms, "#"));
    ASSERT_FALSE(tid.empty()) << i;
    tids.insert(tid);
    // Longer than a thread lingers: the connection goes back to wait without one.
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_EQ(tids.size(), 1u) << "a thread was started for a connection while one was free";
  ::close(fd);
}

// Kept-alive connections between requests hold no thread: one client going round many of
// them, one request at a time, is served by a few threads, not by a thread per connection.
TEST(HttpServer, ManyKeptAliveConnectionsShareFewThreads) {
  TestServer s([](ServerRequest&, ResponseWriter& w) { w.write("tid=" + std::to_string(::gettid()) + "#"); });
  std::vector<int> fds;
  for (int i = 0; i < 16; i++) fds.push_back(dial(s.port));
  std::set<std::string> tids;
  for (int round = 0; round < 5; round++) {
    for (int fd : fds) {
      ASSERT_TRUE(sendAll(fd, "GET /t HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string got = readFor(fd, 2000ms, "#");
      auto at = got.find("tid=");
      ASSERT_NE(at, std::string::npos) << got;
      tids.insert(got.substr(at, got.find('#', at) - at));
    }
  }
  EXPECT_LT(tids.size(), fds.size() / 2);
  for (int fd : fds) ::close(fd);
}

// A handler that blocks holds up no other connection, whether that one waits between
// requests in the shared set or comes back from the waiting room.
TEST(HttpServer, BlockedHandlerDoesNotHoldUpOthers) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> blocked{false};
  TestServer s([&](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/block") {
      blocked = true;
      blocked.notify_all();
      open.wait();
    }
    w.write("done " + r.path + "#");
  });
  bool opened = false;
  auto release = [&] {
    if (!opened) gate.set_value();
    opened = true;
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{release};
  int other = dial(s.port), held = dial(s.port);
  ASSERT_TRUE(sendAll(other, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(readFor(other, 2000ms, "#").find("done /first"), std::string::npos);
  ASSERT_TRUE(sendAll(held, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  blocked.wait(false);
  ASSERT_TRUE(sendAll(other, "GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(readFor(other, 3000ms, "#").find("done /second"), std::string::npos);
  int fresh = dial(s.port);
  ASSERT_TRUE(sendAll(fresh, "GET /third HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(readFor(fresh, 3000ms, "#").find("done /third"), std::string::npos);
  release();
  EXPECT_NE(readFor(held, 3000ms, "#").find("done /block"), std::string::npos);
  for (int fd : {other, held, fresh}) ::close(fd);
}

TEST(HttpServer, EveryBlockedHandlerGetsItsOwnThread) {
  // Requests on kept-alive and on new connections at once, every one of them held: each must
  // reach a handler, though a thread counted free for one may take another.
  std::atomic<int> in{0};
  std::atomic<bool> open{false};
  TestServer s([&](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/block") {
      in++;
      while (!open && !r.ctx.waitFor(2ms)) {
      }
    }
    w.write("done " + r.path + "#");
  });
  constexpr int kKept = 8, kFresh = 8;
  std::vector<int> kept;
  for (int i = 0; i < kKept; i++) {
    kept.push_back(dial(s.port));
    ASSERT_TRUE(sendAll(kept.back(), "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(readFor(kept.back(), 2000ms, "#").find("done /first"), std::string::npos);
  }
  for (int round = 0; round < 5; round++) {
    in = 0;
    open = false;
    std::vector<int> fresh;
    for (int i = 0; i < kKept + kFresh; i++) {
      int fd = i % 2 ? kept[size_t(i / 2)] : fresh.emplace_back(dial(s.port));
      ASSERT_TRUE(sendAll(fd, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    EXPECT_TRUE(eventually([&] { return in == kKept + kFresh; }, 10s)) << "round " << round << ": " << in;
    open = true;
    for (int fd : kept) EXPECT_NE(readFor(fd, 3000ms, "#").find("done /block"), std::string::npos);
    for (int fd : fresh) {
      EXPECT_NE(readFor(fd, 3000ms, "#").find("done /block"), std::string::npos);
      ::close(fd);
    }
    if (HasFailure()) break;
  }
  open = true;
  for (int fd : kept) ::close(fd);
}

TEST(HttpServer, ListenErrorsReadLikeGo) {
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = "127.0.0.1:" + std::to_string(l->port());
  auto again = listenTCP(addr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().msg, "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(again.error().code, EADDRINUSE);
  EXPECT_FALSE(listenTCP("no-port").ok());
}

TEST(FakeService, ScriptsRoutesAndLogsRequests) {
  FakeService svc;
  svc.onJSON("POST /v1/auth/login", {{"token", "t1"}});
  svc.on("GET /slow", [](const FakeRequest& r) {
    FakeReply rep;
    rep.body = "q=" + r.query;
    rep.delay = 50ms;
    rep.headers.set("X-Fake", "1");
    return rep;
  });
  HttpClient c;
  ClientRequest r;
  r.method = "POST";
  r.url = svc.url() + "/v1/auth/login";
  r.body = R"({"user":"a"})";
  r.headers.set("Content-Type", "application/json");
  auto res = c.Do(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(jstr(parseJSON(res->body).value(), "token"), "t1");

  ClientRequest g;
  g.url = svc.url() + "/slow?x=1";
  auto slow = c.Do(g);
  EXPECT_EQ(slow->body, "q=x=1");
  EXPECT_EQ(slow->headers.get("X-Fake"), "1");

  g.url = svc.url() + "/nowhere";
  auto missing = c.Do(g);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(parseJSON(missing->body).value(), json({{"error", "not found"}}));

  EXPECT_TRUE(svc.waitFor("POST /v1/auth/login", 1, 1s));
  EXPECT_EQ(svc.count("POST /v1/auth/login"), 1u);
  auto last = svc.last("POST /v1/auth/login");
  ASSERT_TRUE(last);
  EXPECT_EQ(jstr(last->jsonBody(), "user"), "a");
  EXPECT_EQ(last->headers.get("content-type"), "application/json");
  EXPECT_EQ(svc.count(), 3u);
  EXPECT_FALSE(svc.waitFor("GET /never", 1, 50ms));
}

// ---- health of pooled connections: TCP keep-alive closes one whose peer went silent -------

#include <fstream>
#include <sstream>

#include "fakes/fake_h2.h"
#include "netns.h"

namespace {

// Whether a connection to the port is established, as the network of the calling thread sees it.
bool establishedTo(int port) {
  std::ifstream f("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(f, line);  // the column names
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    auto colon = remote.find(':');
    if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port &&
        state == "01")
      return true;
  }
  return false;
}

}  // namespace

TEST(HttpHealth, AnIdleConnectionWhosePeerStopsAnsweringIsClosed) {
  // The server's answers are dropped by a firewall rule, which needs a network of its own.
  test::LoopNetns ns("qka");
  if (!ns.ok) GTEST_SKIP() << "no network namespaces here (" << ns.err << ")";
  test::inNetns(ns.name, [&] {
    test::FakeH2 srv;
    ClientOptions o;
    o.caFile = srv.caFile();
    o.keepAliveIdle = std::chrono::seconds(1);
    o.keepAliveInterval = std::chrono::seconds(1);
    o.keepAliveProbes = 1;
    HttpClient c(o);
    ClientRequest r;
    r.url = srv.url("/");
    auto first = c.Do(r);
    ASSERT_TRUE(first.ok()) << first.error().msg;
    EXPECT_EQ(first->proto, "HTTP/2");
    ASSERT_EQ(srv.open(), 1);
    ASSERT_TRUE(establishedTo(srv.port()));

    // From here the server's side sends nothing that arrives, not even its kernel's
    // acknowledgements: the client's probes (or its last bytes) go unanswered and it gives
    // the connection up.
    std::string port = std::to_string(srv.port());
    std::vector<std::string> rule = {"OUTPUT", "-p", "tcp", "--sport", port, "-j", "DROP"};
    auto fw = [&](const char* op) {
      std::vector<std::string> argv = {"ip", "netns", "exec", ns.name, "iptables", op};
      argv.insert(argv.end(), rule.begin(), rule.end());
      return test::sh(argv);
    };
    ASSERT_EQ(fw("-A"), 0);
    EXPECT_TRUE(eventually([&] { return !establishedTo(srv.port()); }, 30s))
        << "the silent connection was given up";
    ASSERT_EQ(fw("-D"), 0);

    auto next = c.Do(r);
    ASSERT_TRUE(next.ok()) << next.error().msg;
    EXPECT_EQ(next->connects, 1) << "the dead connection is not reused";
    EXPECT_EQ(srv.connections(), 2);
  });
}
