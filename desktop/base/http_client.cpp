#include "base/http_client.h"

#include <arpa/inet.h>
#include <dlfcn.h>
// The functions are called through the table below, which the type-checking macros would hide.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/util.h"

namespace q {

namespace {

// libcurl is loaded at the first request, not linked: with it come a dozen libraries (its
// TLS, Kerberos, LDAP, SSH and IDN stacks) whose start-up code and pages an idle node, signed
// out or with nothing to fetch, would hold for nothing.
#define QUORLIN_CURL_FUNCS(X) \
  X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_strerror) \
  X(curl_free) X(curl_global_init) X(curl_multi_add_handle) X(curl_multi_cleanup) X(curl_multi_info_read) \
  X(curl_multi_init) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_remove_handle) \
  X(curl_multi_strerror) X(curl_multi_wakeup) X(curl_share_cleanup) X(curl_share_init) X(curl_share_setopt) \
  X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set) \
  X(curl_version_info)

struct LibCurl {
#define X(f) decltype(&::f) f = nullptr;
  QUORLIN_CURL_FUNCS(X)
#undef X
};

// The loaded and initialised library, or null when it cannot be loaded.
const LibCurl* loadCurl() {
  static const LibCurl* lib = []() -> const LibCurl* {
    void* h = nullptr;
    for (const char* name : {"libcurl.so.4", "libcurl.so"})
      if ((h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!h) return nullptr;
    static LibCurl l;
    bool ok = true;
#define X(f) ok = ok && (l.f = reinterpret_cast<decltype(&::f)>(::dlsym(h, #f)));
    QUORLIN_CURL_FUNCS(X)
#undef X
    if (!ok || l.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &l;
  }();
  return lib;
}

// Only called once loadCurl() has succeeded.
const LibCurl& cu() { return *loadCurl(); }


// Lets a cancel from another thread end curl_multi_poll at once; the multi handle is
// forgotten under the lock before it goes away.
struct Waker {
  std::mutex mu;
  CURLM* m = nullptr;
  std::atomic<bool> canceled{false};
};

// Bytes of a redirect's own body read before the connection is given up instead.
constexpr size_t kRedirectBodyMax = 64 * 1024;
// Idle multi handles (each with its connection cache) kept per client.
constexpr size_t kIdleMultis = 16;

bool isRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string urlPart(const std::string& url, CURLUPart part) {
  std::string out;
  CURLU* u = cu().curl_url();
  if (cu().curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* p = nullptr;
    if (cu().curl_url_get(u, part, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) out = p;
    cu().curl_free(p);
  }
  cu().curl_url_cleanup(u);
  return out;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// State of one request/answer exchange (one hop of a redirect chain).
struct Hop {
  const ClientRequest* req = nullptr;
  const DialCheck* dialCheck = nullptr;
  const ClientOptions* o = nullptr;
  bool followable = false;  // a redirect answer here will be followed by the caller

  std::vector<Headers::Entry> raw;
  Headers headers;
  int status = 0;
  std::string statusLine, proto;
  bool headersDone = false;
  bool willFollow = false;
  long long total = -1, received = 0;
  size_t discarded = 0;
  std::string body;

  bool redirectCut = false, tooLarge = false, truncated = false, callerAbort = false;
  bool dialRefused = false;
  std::string dialWhy;
};

size_t onHeaderLine(char* b, size_t sz, size_t n, void* u) {
  auto* h = static_cast<Hop*>(u);
  size_t len = sz * n;
  std::string_view line(b, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (startsWith(line, "HTTP/")) {
    // A new answer (after a 1xx or a followed redirect): only the last one counts.
    h->raw.clear();
    h->headersDone = false;
    h->status = 0;
    size_t sp = line.find(' ');
    h->proto = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      auto code = rest.substr(0, sp2);
      int s = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        s = s * 10 + (c - '0');
      }
      h->status = s;
      std::string reason = sp2 == std::string_view::npos ? "" : trim(rest.substr(sp2 + 1));
      h->statusLine = reason.empty() ? statusText(s) : std::string(code) + " " + reason;
    }
    return len;
  }
  if (h->headersDone) return len;  // trailers
  if (line.empty()) {
    if (h->status < 200) return len;  // end of an interim answer
    h->headersDone = true;
    h->headers = Headers();
    for (auto& [k, v] : h->raw) h->headers.add(k, v);
    auto cl = h->headers.get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == 0 && v >= 0) h->total = v;
    }
    h->willFollow = h->followable && isRedirect(h->status) && h->headers.has("Location") &&
                    !((h->status == 307 || h->status == 308) && h->req->bodySource);
    if (!h->willFollow && h->req->onHeaders && !h->req->onHeaders(h->status, h->headers)) {
      h->callerAbort = true;
      return 0;
    }
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !h->raw.empty()) {
    // Appended piece by piece: `" " + text` sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
    h->raw.back().second += ' ';
    h->raw.back().second += trim(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  h->raw.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return len;
}

size_t onBody(char* p, size_t sz, size_t n, void* u) {
  auto* h = static_cast<Hop*>(u);
  size_t len = sz * n;
  if (h->willFollow) {
    h->discarded += len;
    if (h->discarded > kRedirectBodyMax) {
      h->redirectCut = true;
      return 0;
    }
    return len;
  }
  const auto& r = *h->req;
  size_t keep = len;
  bool stop = false;
  if (r.maxBody && size_t(h->received) + len > r.maxBody) {
    if (r.failOverMax) {
      h->tooLarge = true;
      return 0;
    }
    keep = r.maxBody - size_t(h->received);
    h->truncated = true;
    stop = true;  // the rest would be dropped anyway: stop reading it
  }
  if (r.onData) {
    if (keep && !r.onData(p, keep)) {
      h->callerAbort = true;
      return 0;
    }
  } else {
    h->body.append(p, keep);
  }
  h->received += keep;
  if (r.onProgress) r.onProgress(h->received, h->total);
  return stop ? 0 : len;
}

size_t onUpload(char* buf, size_t sz, size_t n, void* u) {
  auto* h = static_cast<Hop*>(u);
  long got = h->req->bodySource(buf, sz * n);
  if (got < 0) return CURL_READFUNC_ABORT;
  return size_t(got);
}

curl_socket_t onOpenSocket(void* u, curlsocktype, curl_sockaddr* a) {
  auto* h = static_cast<Hop*>(u);
  if (h->dialCheck && *h->dialCheck) {
    std::string why;
    if (!(*h->dialCheck)(&a->addr, socklen_t(a->addrlen), &why)) {
      h->dialRefused = true;
      h->dialWhy = why.empty() ? "address refused" : why;
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec: the node starts child processes that must not inherit connections.
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (h->o && h->o->keepAliveIdle.count() > 0 && a->socktype == SOCK_STREAM) {
    int on = 1, idle = int(h->o->keepAliveIdle.count()),
        intvl = int(std::max<long long>(1, h->o->keepAliveInterval.count())),
        cnt = std::max(1, h->o->keepAliveProbes);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    // Bytes that go unacknowledged hold the probes off; they get the same time.
    unsigned timeoutMs = unsigned(idle + intvl * cnt) * 1000u;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof timeoutMs);
  }
  return fd;
}

// libcurl 7.88 sends HTTP/2 pings only from curl_easy_upkeep, and only on the connections cached
// by that easy handle's own curl_easy_perform, never those of a multi handle or a share, where
// ours live. Even there it queues the ping of an idle connection and sends it with the
// connection's next request, and nothing waits for the answer.
std::string healthOffWhy(const ClientOptions& o) {
  const curl_version_info_data* v = cu().curl_version_info(CURLVERSION_NOW);
  std::string lib = std::string("libcurl ") + (v && v->version ? v->version : "");
  if (!v || !(v->features & CURL_VERSION_HTTP2)) return lib + " has no HTTP/2";
  std::string why = lib + " sends no HTTP/2 pings on idle connections";
  if (o.keepAliveIdle.count() > 0) why += "; TCP keep-alive probes them instead";
  return why;
}

void shareLock(CURL*, curl_lock_data d, curl_lock_access, void* u);
void shareUnlock(CURL*, curl_lock_data d, void* u);

}  // namespace

struct HttpClient::Impl {
  ClientOptions* o = nullptr;
  std::once_flag ready;
  CURLSH* share = nullptr;  // set once by prepare()
  std::mutex locks[CURL_LOCK_DATA_LAST];

  std::mutex mu;
  Resolver resolver;
  // Connections live in multi handles, each used by one thread at a time. libcurl's
  // shared connection cache is not safe across threads, so the share holds only DNS
  // and TLS sessions, and a call borrows a multi handle (with its pooled connections).
  struct Idle {
    CURLM* m;
    Clock::time_point at;
  };
  std::vector<Idle> idle;

  CURLM* take() {
    std::vector<CURLM*> old;
    CURLM* m = nullptr;
    {
      std::lock_guard lk(mu);
      auto limit = Clock::now() - std::chrono::seconds(o->maxIdleSeconds);
      std::erase_if(idle, [&](const Idle& i) {
        if (i.at >= limit) return false;
        old.push_back(i.m);
        return true;
      });
      if (!idle.empty()) {
        m = idle.back().m;
        idle.pop_back();
      }
    }
    for (auto* x : old) cu().curl_multi_cleanup(x);
    return m ? m : cu().curl_multi_init();
  }

  void give(CURLM* m) {
    {
      std::lock_guard lk(mu);
      if (idle.size() < kIdleMultis) {
        idle.push_back({m, Clock::now()});
        return;
      }
    }
    cu().curl_multi_cleanup(m);
  }

  struct HopResult {
    Status st;
    long connects = 0;
    std::string effectiveURL, redirectURL, primaryIP;
  };
  HopResult run(const Ctx& ctx, Hop& h, const std::string& url, const std::string& method, const Headers& headers,
                bool withBody, std::optional<Clock::time_point> deadline);
  void prepare();
};

namespace {
void shareLock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
  static_cast<HttpClient::Impl*>(u)->locks[d].lock();
}
void shareUnlock(CURL*, curl_lock_data d, void* u) { static_cast<HttpClient::Impl*>(u)->locks[d].unlock(); }
}  // namespace

HttpClient::HttpClient(ClientOptions o) : o_(std::move(o)), impl_(std::make_unique<Impl>()) {
  impl_->o = &o_;
  impl_->resolver = o_.resolver;
}

// libcurl, and OpenSSL under it, wait for the first call: initialised they hold about 2 MB,
// and an idle node (signed out, or with nothing to fetch) may never call.
void HttpClient::Impl::prepare() {
  std::call_once(ready, [this] {
    if (!loadCurl()) return;
    if (o->http2 && o->healthOff) o->healthOff(healthOffWhy(*o));
    if (!o->shared) return;
    share = cu().curl_share_init();
    cu().curl_share_setopt(share, CURLSHOPT_LOCKFUNC, shareLock);
    cu().curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, shareUnlock);
    cu().curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    cu().curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    cu().curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  });
}

HttpClient::~HttpClient() {
  for (auto& i : impl_->idle) cu().curl_multi_cleanup(i.m);
  impl_->idle.clear();
  if (impl_->share) cu().curl_share_cleanup(impl_->share);
}

void HttpClient::closeIdle() {
  std::vector<Impl::Idle> old;
  {
    std::lock_guard lk(impl_->mu);
    old.swap(impl_->idle);
  }
  for (auto& i : old) cu().curl_multi_cleanup(i.m);
}

void HttpClient::setResolver(Resolver r) {
  std::lock_guard lk(impl_->mu);
  impl_->resolver = std::move(r);
}

HttpClient::Impl::HopResult HttpClient::Impl::run(const Ctx& ctx, Hop& h, const std::string& url,
                                                  const std::string& method, const Headers& headers, bool withBody,
                                                  std::optional<Clock::time_point> deadline) {
  HopResult out;
  const ClientRequest& req = *h.req;
  CURL* e = cu().curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {0};
  cu().curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  cu().curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  cu().curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  cu().curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  cu().curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  cu().curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop, under our rules
  // Environment proxies would move the dial check onto the proxy's address.
  cu().curl_easy_setopt(e, CURLOPT_PROXY, "");
  cu().curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o->http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  cu().curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, o->maxIdleSeconds);
  cu().curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(o->connectTimeout.count()));
  if (deadline) {
    auto left = std::chrono::duration_cast<Duration>(*deadline - Clock::now()).count();
    cu().curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<long long>(left, 1)));
  }
  if (share) cu().curl_easy_setopt(e, CURLOPT_SHARE, share);
  else cu().curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (!o->caFile.empty()) cu().curl_easy_setopt(e, CURLOPT_CAINFO, o->caFile.c_str());
  if (o->decodeGzip) cu().curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (o->receiveBuffer > 0) cu().curl_easy_setopt(e, CURLOPT_BUFFERSIZE, o->receiveBuffer);
  cu().curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  cu().curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &h);
  cu().curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  cu().curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
  cu().curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  cu().curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);

  if (method == "HEAD") {
    cu().curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (withBody && req.bodySource) {
    cu().curl_easy_setopt(e, CURLOPT_POST, 1L);
    cu().curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
    cu().curl_easy_setopt(e, CURLOPT_READDATA, &h);
    cu().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.bodySize));  // -1: chunked
  } else if (withBody && (req.hasBody || !req.body.empty() || method == "POST")) {
    // A POST always carries a body, empty when none was given.
    cu().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    cu().curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    cu().curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (method != "GET" && method != "HEAD" && method != "POST")
    cu().curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  else if (method == "GET" && withBody && (req.bodySource || req.hasBody || !req.body.empty()))
    cu().curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");

  curl_slist* hl = nullptr;
  for (auto& [k, v] : headers.entries())
    hl = cu().curl_slist_append(hl, (v.empty() ? k + ";" : k + ": " + v).c_str());
  // curl's own defaults: a form Content-Type on POST and a 1 s wait on "Expect: 100-continue".
  if (!headers.has("Content-Type")) hl = cu().curl_slist_append(hl, "Content-Type:");
  if (!headers.has("Expect")) hl = cu().curl_slist_append(hl, "Expect:");
  cu().curl_easy_setopt(e, CURLOPT_HTTPHEADER, hl);

  curl_slist* resolve = nullptr;
  Resolver r;
  {
    std::lock_guard lk(mu);
    r = resolver;
  }
  if (r) {
    std::string host = urlPart(url, CURLUPART_HOST), port = urlPart(url, CURLUPART_PORT);
    if (!host.empty() && !isIPLiteral(host))
      for (auto& entry : r(host, std::atoi(port.c_str()))) {
        resolve = cu().curl_slist_append(resolve, entry.c_str());
        // Addresses the resolver hands over (the DNS fallback) get 5 s each, not the whole
        // connect time-out.
        long each = 5000L * long(1 + std::count(entry.begin(), entry.end(), ','));
        cu().curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(each, long(o->connectTimeout.count())));
      }
    if (resolve) cu().curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  }

  CURLM* m = share ? take() : cu().curl_multi_init();
  cu().curl_multi_add_handle(m, e);
  auto w = std::make_shared<Waker>();
  w->m = m;
  CURLcode rc = CURLE_OK;
  bool finished = false;
  long long handed = 0;  // body bytes received when onWait last ran
  std::string multiErr;
  {
    CancelHook hook(ctx, [w] {
      std::lock_guard lk(w->mu);
      w->canceled = true;
      if (w->m) cu().curl_multi_wakeup(w->m);
    });
    while (!w->canceled) {
      int running = 0;
      CURLMcode mc = cu().curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multiErr = cu().curl_multi_strerror(mc);
        break;
      }
      int left = 0;
      while (CURLMsg* msg = cu().curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          rc = msg->data.result;
          finished = true;
        }
      if (finished) break;
      if (w->canceled) break;
      if (req.onWait && h.received > handed) {
        handed = h.received;
        if (!req.onWait()) {
          h.callerAbort = true;
          rc = CURLE_ABORTED_BY_CALLBACK;
          break;
        }
      }
      cu().curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    std::lock_guard lk(w->mu);
    w->m = nullptr;
  }

  long connects = 0;
  cu().curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  out.connects = connects;
  char* s = nullptr;
  if (cu().curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &s) == CURLE_OK && s) out.effectiveURL = s;
  s = nullptr;
  if (cu().curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &s) == CURLE_OK && s) out.redirectURL = s;
  s = nullptr;
  if (cu().curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &s) == CURLE_OK && s) out.primaryIP = s;

  cu().curl_multi_remove_handle(m, e);
  cu().curl_easy_cleanup(e);
  cu().curl_slist_free_all(hl);
  cu().curl_slist_free_all(resolve);
  if (share) give(m);
  else cu().curl_multi_cleanup(m);

  if (w->canceled && !finished) {
    std::string why = ctx.err();
    out.st = Error(why.empty() ? "context canceled" : why, 0, "canceled");
  } else if (!multiErr.empty()) {
    out.st = Error(multiErr, 0, "transport");
  } else if (h.tooLarge) {
    out.st = Error("answer too large", 0, "too_large");
  } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (h.truncated || h.redirectCut))) {
    // success
  } else if (h.callerAbort) {
    out.st = Error("transfer aborted", rc, "transport");
  } else if (h.dialRefused) {
    out.st = Error(h.dialWhy, 0, "dial");
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    out.st = Error("timeout", rc, "timeout");
  } else {
    out.st = Error(errbuf[0] ? std::string(errbuf) : std::string(cu().curl_easy_strerror(rc)), rc, "transport");
  }
  return out;
}

Result<ClientResponse> HttpClient::Do(const Ctx& ctx, const ClientRequest& req) {
  if (ctx.done()) return Error(ctx.err().empty() ? "context canceled" : ctx.err(), 0, "canceled");
  impl_->prepare();
  if (!loadCurl()) return Error("http: libcurl (libcurl.so.4) is not installed", 0, "transport");
  std::string scheme = lower(urlPart(req.url, CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return Error(scheme.empty() ? "invalid url" : "unsupported protocol scheme \"" + scheme + "\"", 0, "transport");

  // libcurl writes header lines as given: a line break in one would add headers or a request.
  if (std::string bad = badHeader(req.headers); !bad.empty()) return Error(bad, 0, "header");
  if (!httpToken(req.method.empty() ? "GET" : req.method)) return Error("invalid method", 0, "header");

  Duration to = req.timeout.count() ? req.timeout : o_.timeout;
  std::optional<Clock::time_point> deadline;
  if (to.count() > 0) deadline = Clock::now() + to;

  std::string url = req.url;
  std::string method = req.method.empty() ? "GET" : req.method;
  Headers headers = req.headers;
  bool withBody = true;
  long connects = 0;
  for (int hops = 0;; hops++) {
    Hop h;
    h.req = &req;
    h.dialCheck = &o_.dialCheck;
    h.o = &o_;
    h.followable = o_.followRedirects;
    auto r = impl_->run(ctx, h, url, method, headers, withBody, deadline);
    connects += r.connects;
    if (!r.st) return r.st.error();

    if (h.willFollow && !r.redirectURL.empty()) {
      if (hops >= o_.maxRedirects)
        return Error("stopped after " + std::to_string(o_.maxRedirects) + " redirects", 0, "transport");
      std::string next = r.redirectURL;
      std::string nextScheme = lower(urlPart(next, CURLUPART_SCHEME));
      if (nextScheme != "http" && nextScheme != "https")
        return Error("redirect to unsupported protocol scheme \"" + nextScheme + "\"", 0, "transport");
      if (lower(urlPart(url, CURLUPART_SCHEME)) == "https" && nextScheme == "http")
        return Error("redirect from https to http refused", 0, "transport");
      if ((h.status == 303 && method != "HEAD") || ((h.status == 301 || h.status == 302) && method == "POST")) {
        method = "GET";
        withBody = false;
      }
      // Credentials stay with the host they were meant for.
      if (lower(urlPart(next, CURLUPART_HOST)) != lower(urlPart(url, CURLUPART_HOST))) {
        headers.del("Authorization");
        headers.del("Cookie");
      }
      url = next;
      continue;
    }

    ClientResponse out;
    out.status = h.status;
    out.statusLine = h.statusLine;
    out.proto = h.proto;
    out.headers = std::move(h.headers);
    out.body = std::move(h.body);
    out.truncated = h.truncated;
    out.effectiveURL = r.effectiveURL;
    out.redirectURL = r.redirectURL;
    out.connects = connects;
    out.primaryIP = r.primaryIP;
    return out;
  }
}

}  // namespace q
