// HTTP requests and TCP tunnels performed for the hub: the bandwidth members share.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "base/alloc.h"
#include "base/log.h"
#include "base/util.h"
#include "base/ws_client.h"
#include "netguard.h"
#include "node.h"

namespace q {

namespace {

constexpr size_t kBodyPiece = 256 * 1024;   // answer body bytes per binary message
constexpr size_t kTunnelPiece = 64 * 1024;  // tunnel bytes per read from the host
constexpr size_t kTunnelQueue = 256;        // pieces from the hub waiting for the host
constexpr const char* kBrowserUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 "
    "Safari/537.36";

bool hopHeader(std::string_view name) {
  static const char* hop[] = {"host", "connection", "keep-alive", "accept-encoding", "proxy-connection",
                              "te",   "trailer",    "transfer-encoding", "upgrade", "content-length"};
  std::string l = lower(name);
  for (auto* h : hop)
    if (l == h) return true;
  return false;
}

bool tunnelPort(int64_t p) { return p == 80 || p == 443 || p == 8080 || p == 8443; }

// "content-type" -> "Content-Type", as header names read on the wire from HTTP/1.1 sites.
std::string canonicalKey(std::string_view k) {
  if (!httpToken(k)) return std::string(k);
  std::string out(k);
  bool up = true;
  for (auto& c : out) {
    c = up ? char(std::toupper((unsigned char)c)) : char(std::tolower((unsigned char)c));
    up = c == '-';
  }
  return out;
}

std::string idPrefix(uint32_t id) {
  std::string s(4, '\0');
  s[0] = char(id >> 24);
  s[1] = char(id >> 16);
  s[2] = char(id >> 8);
  s[3] = char(id);
  return s;
}

// A piece of tunnel data from the hub: the whole frame, written from `off` on.
struct Piece {
  std::string buf;
  size_t off = 0;
};

// Sends what the socket takes now, from `off` on; false on a failure other than a full socket.
bool sendNow(int fd, const std::string& buf, size_t& off) {
  while (off < buf.size()) {
    ssize_t n = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

struct Node::Request {
  Ctx ctx;
  ConnPtr conn;
};

// The pieces waiting for the host, and who writes to it: the writer task, or the hub's reading
// task itself while nothing waits (claim/release), which spares a hand-off between threads for
// each piece while the host keeps up. The writer blocks on pop; push waits for room up to its
// limit.
class PieceQueue {
 public:
  explicit PieceQueue(size_t cap) : cap_(cap) {}
  enum class Push { ok, full, closed };
  Push push(Piece&& p, Duration wait) {
    std::unique_lock lk(mu_);
    auto room = [&] { return closed_ || q_.size() < cap_; };
    if (!room()) {
      roomWaiters_++;
      bool ok = room_.wait_for(lk, wait, room);
      roomWaiters_--;
      if (!ok) return Push::full;
    }
    if (closed_) return Push::closed;
    q_.push_back(std::move(p));
    // Told after the lock is given back, so the woken side does not block on it at once.
    lk.unlock();
    ready_.notify_one();
    return Push::ok;
  }
  // The next piece, which the caller then owns the host's socket for until done().
  std::optional<Piece> pop() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [&] { return closed_ || (!q_.empty() && !writing_); });
    if (closed_) return std::nullopt;
    Piece p = std::move(q_.front());
    q_.pop_front();
    writing_ = true;
    // The pusher is the hub's reading task, which holds all hub traffic while it waits: it
    // goes on at the first piece of room.
    bool wake = roomWaiters_ > 0;
    lk.unlock();
    if (wake) room_.notify_all();
    return p;
  }
  void done() {
    std::lock_guard lk(mu_);
    writing_ = false;
  }
  // True when nothing waits and nobody writes: the caller may write to the host itself, then
  // must release, handing back what the socket did not take to go first.
  bool claim() {
    std::lock_guard lk(mu_);
    if (closed_ || writing_ || !q_.empty()) return false;
    writing_ = true;
    return true;
  }
  void release(std::optional<Piece> rest) {
    {
      std::lock_guard lk(mu_);
      writing_ = false;
      if (!rest || closed_) return;
      q_.push_front(std::move(*rest));
    }
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Piece> q_;
  size_t cap_;
  int roomWaiters_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

struct Node::Tunnel {
  uint32_t id = 0;
  int fd = -1;
  ConnPtr conn;
  PieceQueue in{kTunnelQueue};
  std::once_flag once;
  // The descriptor is released only when no task uses it any more, so it cannot be reused
  // under a reader or writer.
  ~Tunnel() {
    if (fd >= 0) ::close(fd);
  }
};

ClientOptions Node::fetchOptions(bool decodeGzip) const {
  ClientOptions co;
  co.timeout = o_.fetchTimeout;
  co.connectTimeout = o_.tunnelDialTimeout;
  co.followRedirects = false;
  co.dialCheck = o_.dialCheck ? o_.dialCheck : safeDialCheck();
  co.maxIdleSeconds = 60;
  co.http2 = true;
  co.decodeGzip = decodeGzip;
  co.shared = true;
  // A whole body piece per read: curl's 16 KiB would make sixteen hub messages of each.
  co.receiveBuffer = long(kBodyPiece);
  if (o_.lookup) {
    auto lookup = o_.lookup;
    co.resolver = [lookup](const std::string& host, int port) {
      std::vector<std::string> out;
      auto ips = lookup(host);
      if (!ips || ips->empty()) return out;
      std::vector<std::string> parts;
      for (auto& ip : *ips) parts.push_back(ip.find(':') != std::string::npos ? "[" + ip + "]" : ip);
      out.push_back(host + ":" + std::to_string(port) + ":" + join(parts, ","));
      return out;
    };
  }
  return co;
}

bool Node::takeSlot(std::atomic<int>& busy, int max) {
  int cur = busy.load();
  while (cur < max)
    if (busy.compare_exchange_weak(cur, cur + 1)) return true;
  return false;
}

void Node::collectWork(const ConnPtr& c, std::vector<std::shared_ptr<Request>>& rs,
                       std::vector<std::shared_ptr<Tunnel>>& ts) {
  std::lock_guard lk(rmu_);
  for (auto& [id, r] : reqs_)
    if (r->conn == c) rs.push_back(r);
  for (auto& [id, t] : tunnels_)
    if (t->conn == c) ts.push_back(t);
}

void Node::cancelRequest(const std::shared_ptr<Request>& r) { r->ctx.cancel(); }

void Node::cancelRequestFrom(const ConnPtr& c, uint32_t id) {
  std::shared_ptr<Request> r;
  {
    std::lock_guard lk(rmu_);
    auto it = reqs_.find(id);
    if (it != reqs_.end() && it->second->conn == c) r = it->second;
  }
  if (r) cancelRequest(r);
}

void Node::handleRequest(ConnPtr c, json msg) {
  uint32_t id = msg.value("id", 0u);
  if (!takeSlot(reqBusy_, o_.maxRequests)) {
    (void)sendOn(c, {{"t", "err"}, {"id", id}, {"msg", "node busy"}});
    return;
  }
  auto r = std::make_shared<Request>();
  r->ctx = Ctx::withCancel(life_);
  r->conn = c;
  {
    std::lock_guard lk(rmu_);
    reqs_[id] = r;
  }
  requests_++;
  q::Status st = msg.value("render", false) ? q::Status(Error("page rendering is not available on this node"))
                                            : fetch(r->ctx, c, id, msg);
  if (!st.ok() && !r->ctx.done()) {
    failures_++;
    (void)sendOn(c, {{"t", "err"}, {"id", id}, {"msg", st.error().msg}});
  }
  r->ctx.cancel();
  {
    std::lock_guard lk(rmu_);
    auto it = reqs_.find(id);
    if (it != reqs_.end() && it->second == r) reqs_.erase(it);
  }
  reqBusy_--;
}

q::Status Node::fetch(const Ctx& ctx, const ConnPtr& c, uint32_t id, const json& msg) {
  std::string method = msg.value("method", "");
  if (method.empty()) method = "GET";
  if (!httpToken(method)) return Error("net/http: invalid method \"" + method + "\"");
  ClientRequest req;
  req.method = method;
  std::string b64 = msg.value("body", "");
  if (!b64.empty() && method != "GET" && method != "HEAD") {
    auto body = base64Decode(b64);
    if (!body) return body.error();
    req.body = std::move(*body);
    req.hasBody = true;
  }
  std::string url = msg.value("url", "");
  auto colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return Error("unsupported protocol scheme \"" + scheme + "\"");
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f) return Error("parse \"" + maskURL(url) + "\": invalid character in URL");
  if (url.size() <= colon + 3 || url[colon + 3] == '/') return Error("http: no Host in request URL");
  req.url = url;
  for (auto& pair : msg.value("headers", json::array())) {
    std::string k = pair[0].get<std::string>(), v = pair[1].get<std::string>();
    if (hopHeader(k)) continue;
    if (!httpToken(k)) return Error("net/http: invalid header field name \"" + k + "\"");
    if (!httpFieldValue(v)) return Error("net/http: invalid header field value for \"" + k + "\"");
    req.headers.add(k, v);
  }
  if (!req.headers.has("User-Agent")) req.headers.set("User-Agent", kBrowserUA);
  // gzip is asked for on the node's own account, as a browser would, except where the answer
  // must stay byte-exact (HEAD, ranges).
  bool gzip = method != "HEAD" && !req.headers.has("Range");
  if (gzip) req.headers.set("Accept-Encoding", "gzip");
  req.timeout = o_.fetchTimeout;

  std::optional<Error> sendErr;
  req.onHeaders = [&](int status, const Headers& h) {
    std::string ce = lower(trim(h.get("Content-Encoding")));
    bool decoded = gzip && (ce == "gzip" || ce == "x-gzip");
    json hs = json::array();
    for (auto& [k, v] : h.entries()) {
      if (decoded && (iequals(k, "Content-Encoding") || iequals(k, "Content-Length"))) continue;
      hs.push_back({canonicalKey(k), v});
    }
    auto st = sendOn(c, {{"t", "head"}, {"id", id}, {"status", status}, {"headers", std::move(hs)}});
    if (!st.ok()) sendErr = st.error();
    return st.ok();
  };
  // curl hands the body over 16 KiB at a time; it goes to the hub in pieces of up to
  // kBodyPiece, each sent once it is full or curl has nothing more for now.
  const std::string prefix = idPrefix(id);
  std::string piece = prefix;
  auto send = [&] {
    size_t n = piece.size() - 4;
    if (n == 0) return true;
    auto st = writeOn(c, true, std::exchange(piece, prefix));
    if (!st.ok()) {
      sendErr = st.error();
      return false;
    }
    bytes_ += int64_t(n);
    return true;
  };
  req.onData = [&](const char* p, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, 4 + kBodyPiece - piece.size());
      piece.append(p, k);
      p += k;
      n -= k;
      if (piece.size() == 4 + kBodyPiece && !send()) return false;
    }
    return true;
  };
  req.onWait = send;
  auto res = (gzip ? fetchClient_ : rawClient_)->Do(ctx, req);
  if (sendErr) return *sendErr;
  if (!res) return res.error();
  if (!send()) return *sendErr;
  return sendOn(c, {{"t", "end"}, {"id", id}});
}

void Node::openTunnel(ConnPtr c, uint32_t id, std::string host, int64_t port) {
  if (!tunnelPort(port) || host.empty() || host.size() > 253) {
    (void)sendOn(c, {{"t", "close"}, {"id", id}, {"msg", "port not allowed"}});
    return;
  }
  if (!takeSlot(tunBusy_, o_.maxTunnels)) {
    (void)sendOn(c, {{"t", "close"}, {"id", id}, {"msg", "node busy"}});
    return;
  }
  Ctx dialCtx = Ctx::withTimeout(life_, o_.tunnelDialTimeout);
  Result<int> fd = Error("dial");
  if (o_.tunnelDial) {
    fd = o_.tunnelDial(dialCtx, host, int(port));
  } else {
    DialOptions dopt;
    dopt.timeout = o_.tunnelDialTimeout;
    dopt.check = o_.dialCheck ? o_.dialCheck : safeDialCheck();
    dopt.keepAlive = 30000ms;
    fd = dialTCP(dialCtx, host, int(port), dopt);
  }
  if (!fd) {
    tunBusy_--;
    failures_++;
    std::string msg = fd.error().msg;
    if (!startsWith(msg, "dial ")) {
      std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                             : host + ":" + std::to_string(port);
      msg = "dial tcp " + addr + ": " + msg;
    }
    (void)sendOn(c, {{"t", "close"}, {"id", id}, {"msg", msg}});
    return;
  }
  auto t = std::make_shared<Tunnel>();
  t->id = id;
  t->fd = *fd;
  t->conn = c;
  std::shared_ptr<Tunnel> old;
  {
    std::lock_guard lk(rmu_);
    auto& slot = tunnels_[id];
    old = std::move(slot);
    slot = t;
  }
  tunnelsOpened_++;
  openNow_++;
  if (old) closeTunnel(old, false);  // the hub reused an open id: the old one is gone for it
  // A connection that ended meanwhile did not see this tunnel in its clean-up.
  if (c->isClosed() || !sendOn(c, {{"t", "opened"}, {"id", id}}).ok()) {
    closeTunnel(t, false);
    return;
  }
  // Without both of its tasks the tunnel cannot work: the hub hears it closed.
  if (!spawn("a tunnel", [this, t] { tunnelWriter(t); }) || !spawn("a tunnel", [this, t] { tunnelReader(t); }))
    closeTunnel(t, true);
}

void Node::tunnelData(const ConnPtr& c, uint32_t id, std::string&& frame) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lk(rmu_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end() || it->second->conn != c) return;
    t = it->second;
  }
  bytes_ += int64_t(frame.size() - 4);
  if (t->in.claim()) {
    size_t off = 4;
    if (!sendNow(t->fd, frame, off)) {
      t->in.release(std::nullopt);
      closeTunnel(t, true);
      return;
    }
    // What the host did not take yet goes to the writer, ahead of anything after it.
    if (off < frame.size()) t->in.release(Piece{std::move(frame), off});
    else t->in.release(std::nullopt);
    return;
  }
  // A full queue holds the hub's reading task: the only flow control between hub and host.
  if (t->in.push(Piece{std::move(frame), 4}, o_.queueWait) == PieceQueue::Push::full) closeTunnel(t, true);
}

void Node::closeTunnelFrom(const ConnPtr& c, uint32_t id) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lk(rmu_);
    auto it = tunnels_.find(id);
    if (it != tunnels_.end() && it->second->conn == c) t = it->second;
  }
  if (t) closeTunnel(t, false);
}

void Node::closeTunnel(const std::shared_ptr<Tunnel>& t, bool notify) {
  {
    std::lock_guard lk(rmu_);
    auto it = tunnels_.find(t->id);
    if (it != tunnels_.end() && it->second == t) tunnels_.erase(it);
  }
  std::call_once(t->once, [&] {
    ::shutdown(t->fd, SHUT_RDWR);  // ends the reader's and writer's waits at once
    t->in.close();
    tunBusy_--;
    openNow_--;
    if (notify) (void)sendOn(t->conn, {{"t", "close"}, {"id", t->id}});
  });
}

void Node::tunnelWriter(std::shared_ptr<Tunnel> t) {
  while (auto p = t->in.pop()) {
    auto until = Clock::now() + o_.tunnelWriteTimeout;
    bool ok;
    while ((ok = sendNow(t->fd, p->buf, p->off)) && p->off < p->buf.size()) {
      auto ms = std::chrono::duration_cast<Duration>(until - Clock::now()).count();
      pollfd pf{t->fd, POLLOUT, 0};
      if (ms > 0) ::poll(&pf, 1, int(ms));
      if (ms <= 0 || (pf.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        ok = false;
        break;
      }
    }
    t->in.done();
    if (!ok) {
      closeTunnel(t, true);
      return;
    }
  }
}

void Node::tunnelReader(std::shared_ptr<Tunnel> t) {
  const std::string prefix = idPrefix(t->id);
  // Read straight behind the id: the message to the hub is the read buffer itself.
  std::string msg;
  bool full = false;  // the last read filled a whole piece: more is most likely waiting
  for (;;) {
    // Wait first unless the host is in full flow, and without a buffer, so an idle tunnel
    // holds none.
    if (!full) {
      pollfd pf{t->fd, POLLIN, 0};
      int pr;
      do {
        pr = ::poll(&pf, 1, int(o_.tunnelReadTimeout.count()));
      } while (pr < 0 && errno == EINTR);
      if (pr <= 0) break;  // 300 s without data from the host
    }
    msg.assign(prefix);
    ssize_t n = ::recv(t->fd, growUnfilled(msg, kTunnelPiece), kTunnelPiece, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      full = false;
      continue;
    }
    if (n <= 0) break;
    full = size_t(n) == kTunnelPiece;
    msg.resize(4 + size_t(n));
    if (!writeOn(t->conn, true, std::move(msg)).ok()) {
      closeTunnel(t, false);
      return;
    }
    bytes_ += n;
  }
  closeTunnel(t, true);
}

}  // namespace q
