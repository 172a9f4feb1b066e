/*
 * Runs a small HTTP server through which containers reach other members' relays, the peer list of
 * a model and the files of their job. URL starts the server on first use, AddJob registers a job's
 * file names and key, and serve checks the caller's address before choosing a route. jobFile
 * streams one file between the container and the service, adding the node's own bearer token on
 * the way out. mu_ guards the server, its base address and the jobs; peerMu_ guards the cached
 * proxy addresses.
 */
#include "gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/util.h"
#include "config.h"
#include "peers.h"

namespace q {

namespace {

constexpr Duration kHeaderWait{300000};

void plain(ResponseWriter& w, int status, std::string_view text) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(std::string(text) + "\n");
}

// An absent name, a name without "=" and a value that does not decode all give "", so callers
// cannot tell them apart. With "k=x&k=y" the first, x, wins.
std::string firstQuery(const std::string& query, std::string_view name) {
  for (auto& part : split(query, '&')) {
    auto eq = part.find('=');
    std::string k, v;
    if (!percentDecode(part.substr(0, eq), k, true)) continue;
    if (k != name) continue;
    if (eq == std::string::npos) return "";
    if (!percentDecode(part.substr(eq + 1), v, true)) return "";
    return v;
  }
  return "";
}

// "ip:port" or "[ip]:port" -> ip; empty when it does not parse.
std::string remoteIP(const std::string& addr) {
  std::string host = addr;
  if (startsWith(host, "[")) {
    auto e = host.find(']');
    if (e == std::string::npos) return "";
    host = host.substr(1, e - 1);
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    host = host.substr(0, c);
  }
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) return host;
  return "";
}

// The bridge address may not exist yet: the runtime makes its bridge only once a container
// is attached, so the socket is bound freely and starts receiving when the address appears.
Result<Listener> listenOn(const std::string& host, int port) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return Error("gateway: " + host + " is not an IPv4 address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("socket: " + sysText(errno), errno);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr = a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error(fmt::format("listen tcp {}:{}: {}", host, port, sysText(e)), e);
  }
  return Listener(fd);
}

}  // namespace

bool sameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both, so the lengths must agree first; its time does
  // not depend on where the bytes differ. Two empty strings do not match, so an unset secret opens
  // nothing.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Gateway::Gateway(GatewayHooks h, GatewayOptions o)
    : h_(std::move(h)),
      o_(o),
      token_(randToken() + randToken()),
      client_(ClientOptions{.followRedirects = false, .http2 = false, .shared = true}) {}

Gateway::~Gateway() {
  std::unique_ptr<HttpServer> s;
  {
    // Only the move happens under mu_: handlers still running take that lock, and a shutdown that
    // waited for them while holding it would hang.
    std::lock_guard lk(mu_);
    s = std::move(srv_);
  }
  if (s) s->shutdown();
}

Result<std::string> Gateway::URL() {
  // Held to the end, so parallel callers start one server, and a /peers request that arrives right
  // after start waits until base_ is set. A failure stores nothing, so the next call tries again.
  std::lock_guard lk(mu_);
  if (!base_.empty()) return base_;
  auto [ok, kind] = h_.runtime ? h_.runtime() : std::pair<bool, std::string>{false, ""};
  if (!ok) return Error("no container runtime");
  auto host = h_.listenHost(kind);
  if (!host.ok()) return host.error();
  auto l = listenOn(*host, o_.port);
  if (!l.ok()) l = listenOn(*host, 0);
  if (!l.ok()) return l.error();
  int port = l->port();
  auto srv = std::make_unique<HttpServer>(ServerOptions{
      .handler = [this](ServerRequest& rq, ResponseWriter& w) { serve(rq, w); },
      .readHeaderTimeout = Duration(10000)});
  srv->start(std::move(*l));
  srv_ = std::move(srv);
  std::string listening = *host + ":" + std::to_string(port);
  base_ = "http://" + listening;
  logf("gateway: containers reach the relay at {} (listening on {})", base_, listening);
  return base_;
}

std::pair<std::string, std::function<void()>> Gateway::AddJob(const std::string& job, const jobArtifacts& files) {
  auto e = std::make_shared<gatewayJob>();
  e->key = randToken() + randToken();
  for (auto& f : files.in) e->in.insert(f.name);
  for (auto& f : files.out) e->out.insert(f.name);
  {
    std::lock_guard lk(mu_);
    jobs_[job] = e;
  }
  std::weak_ptr<gatewayJob> mine = e;
  auto remove = [this, job, mine] {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(job);
    // Adding the same job again replaces its entry, and the first remove must then leave the
    // second entry alone. The weak pointer compares identity without keeping a replaced entry
    // alive.
    if (it != jobs_.end() && it->second == mine.lock()) jobs_.erase(it);
  };
  return {e->key, remove};
}

bool Gateway::allowed(const ServerRequest& req) {
  std::string ip = remoteIP(req.remoteAddr);
  if (ip.empty() || !h_.proxyAddrs) return false;
  std::lock_guard lk(peerMu_);
  // An address in a fresh list passes at once. Any other leads to a new read, but not within
  // peerRefresh of the last, so repeated refusals do not cost a read each.
  bool fresh = proxyRead_ && Clock::now() - *proxyRead_ < o_.peerMaxAge;
  if (fresh && proxy_.count(ip)) return true;
  // The proxy may have been started again with another address since the last read.
  if (proxyRead_ && Clock::now() - *proxyRead_ < o_.peerRefresh) return false;
  proxyRead_ = Clock::now();
  proxy_ = h_.proxyAddrs();
  return proxy_.count(ip) > 0;
}

void Gateway::serve(ServerRequest& req, ResponseWriter& w) {
  bool tokenOK = sameSecret(req.headers.get(kGatewayHeader), token_);
  if (!allowed(req)) return plain(w, 403, "forbidden");
  // Job files go ahead without requiring the token, because jobFile also accepts the job's own
  // key.
  if (startsWith(req.path, "/jobfiles/")) return jobFile(req, w, tokenOK);
  if (!tokenOK) return plain(w, 403, "forbidden");
  if (startsWith(req.path, "/relay/")) {
    req.headers.del(kGatewayHeader);  // the token never travels to another member
    if (!h_.relay) return plain(w, 503, "no relay");
    return h_.relay(req, w);
  }
  if (req.path == "/peers") {
    if (!h_.peers) return plain(w, 502, "no container group");
    auto sp = h_.peers(firstQuery(req.query, "model"));
    if (!sp.ok()) return plain(w, 502, sp.error().msg);
    std::string base;
    {
      std::lock_guard lk(mu_);
      base = base_;
    }
    json urls = json::array();
    for (auto& id : sp->peers) urls.push_back(base + "/relay/" + id);
    json out = {{"self", h_.selfID ? h_.selfID() : ""},
                {"peers", urls},
                {"peerIds", sp->peers},
                {"networkKey", sp->networkKey}};
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(dumpJSON(out) + "\n");
    return;
  }
  plain(w, 404, "404 page not found");
}

void Gateway::jobFile(ServerRequest& req, ResponseWriter& w, bool tokenOK) {
  std::string rest = req.path.substr(std::string_view("/jobfiles/").size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) return plain(w, 403, "forbidden");
  std::string job = rest.substr(0, slash), name = rest.substr(slash + 1);
  // This second owner keeps the entry alive after mu_ is released, even if the job is removed
  // meanwhile.
  std::shared_ptr<gatewayJob> e;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(job);
    if (it != jobs_.end()) e = it->second;
  }
  // An unknown job and a wrong key below get the same answer, so a caller does not learn which
  // jobs exist.
  if (!e) return plain(w, 403, "forbidden");
  if (!tokenOK && !sameSecret(firstQuery(req.query, "k"), e->key)) return plain(w, 403, "forbidden");
  bool get = req.method == "GET", put = req.method == "PUT";
  if (!get && !put) return plain(w, 405, "method not allowed");
  if (!validArtifactName(name) || !(get ? e->in : e->out).count(name)) return plain(w, 404, "not a file of this job");
  if (put && req.contentLength > kGatewayFileMax) return plain(w, 413, "file too large");

  std::string api = h_.api ? h_.api() : "";
  while (endsWith(api, "/")) api.pop_back();
  if (!startsWith(api, "http://") && !startsWith(api, "https://")) return plain(w, 400, "bad request");
  ClientRequest rq;
  rq.method = req.method;
  rq.url = api + "/v1/node/jobs/" + percentEncode(job) + "/files/" + percentEncode(name);
  rq.headers.set("Authorization", "Bearer " + (h_.nodeToken ? h_.nodeToken() : ""));
  int64_t up = 0;
  bool upTooLarge = false;
  std::string piece;
  if (put) {
    for (const char* hn : {"Content-Type", "X-Content-Sha256"})
      if (req.headers.has(hn)) rq.headers.set(hn, req.headers.get(hn));
    rq.bodySize = req.contentLength;
    rq.hasBody = true;
    rq.bodySource = [&](char* buf, size_t max) -> long {
      // Bytes that did not fit the last buffer stay in piece, and a new read happens only once it
      // is empty. 0 ends the body, -1 gives the upload up.
      if (piece.empty() && !req.readSome(piece, std::min<size_t>(max, 1 << 16))) return 0;
      size_t n = std::min(max, piece.size());
      // The declared length was checked above, but only this count covers a body sent without one.
      if (up + int64_t(n) > kGatewayFileMax) {
        upTooLarge = true;
        return -1;
      }
      std::memcpy(buf, piece.data(), n);
      piece.erase(0, n);
      up += int64_t(n);
      return long(n);
    };
  }
  bool started = false, downTooLarge = false;
  int64_t down = 0;
  rq.onHeaders = [&](int status, const Headers& h) {
    // -1 stands for no declared length and passes the test below; onData then enforces the limit
    // while the bytes arrive.
    long long cl = h.has("Content-Length") ? std::strtoll(h.get("Content-Length").c_str(), nullptr, 10) : -1;
    if (get && cl > kGatewayFileMax) {
      downTooLarge = true;
      return false;
    }
    for (const char* hn : {"Content-Type", "Content-Length", "X-Content-Sha256"})
      if (h.has(hn)) w.headers().set(hn, h.get(hn));
    w.writeHeader(status);
    started = true;
    return true;
  };
  rq.onData = [&](const char* p, size_t n) {
    if (down + int64_t(n) > kGatewayFileMax) return false;
    down += int64_t(n);
    return w.write(std::string_view(p, n));
  };
  // The answer's head may take long (the service checks a whole upload), but not forever.
  // A deadline watches it, not a thread of its own per request: a flood of requests must not
  // need a thread each to be refused. The watch holds only what outlives this call.
  Ctx call = Ctx::withCancel(req.ctx);
  auto headed = std::make_shared<std::atomic<bool>>(false);
  Ctx headWait = Ctx::withTimeout(call, kHeaderWait);
  CancelHook watch(headWait, [call, headed] {
    if (!*headed) call.cancel();
  });
  // Wrapped to raise headed before the answer's head is handled: from then on the deadline no
  // longer cancels, so a long body may take longer than kHeaderWait.
  auto prevHeaders = rq.onHeaders;
  rq.onHeaders = [&, headed](int status, const Headers& h) {
    *headed = true;
    return prevHeaders(status, h);
  };
  auto r = client_.Do(call, rq);
  call.cancel();
  // Once the head is sent the status cannot change, so a failed transfer is shown by aborting the
  // answer; a plain end could pass for a complete file.
  if (started) {
    if (!r.ok()) w.abort();
    return;
  }
  if (upTooLarge) return plain(w, 413, "file too large");
  if (downTooLarge) return plain(w, 502, "file too large");
  plain(w, 502, "the network did not answer");
}

}  // namespace q
