#include "base/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "base/util.h"

namespace q {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Answer bytes gathered before the head goes out and the body streams (chunked).
constexpr size_t kWriteBuffer = 64 * 1024;
// An unread request body up to this size is read and dropped to keep the connection.
constexpr size_t kDrainMax = 256 * 1024;
// A peer that takes no bytes for this long has gone.
constexpr Duration kWriteTimeout{60000};
// After an answer a connection waits in the shared set, where any free request thread takes
// it when its next request comes; quiet this long, it goes back to the waiting room at the
// next sweep. Busy clients send theirs well within it.
constexpr Duration kLinger{5};
// A request thread with no connection to serve for this long ends.
constexpr Duration kThreadIdle{10000};
// A request that has waited this long with every thread busy gets one more thread.
constexpr Duration kBusyGrace{1};
// A handler running this long has its client watched for hang-up.
constexpr Duration kWatchAfter{10};
// How often waiting connections are checked against their deadlines.
constexpr Duration kSweep{50};
constexpr uint64_t kListenTag = 0, kWakeTag = 1, kSharedTag = 2;
// The shortest end of a chunked body: the last chunk and the empty trailer.
constexpr std::string_view kChunkedEnd = "0\r\n\r\n";
constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
    "Connection: close\r\n\r\nforbidden\n";

// Whether the head in s has ended, looking from byte from on.
bool headEnds(std::string_view s, size_t from) {
  return s.find("\r\n\r\n", from) != std::string_view::npos || s.find("\n\n", from) != std::string_view::npos;
}

// Threads that sleep on the shared set at once: one for each CPU the process may run on. Each
// arriving request wakes a sleeping one, even when a thread finishing an answer would take it a
// moment later; so no more sleep there, and the rest take what is ready without sleeping, or park.
size_t maxSleepers() {
  static const size_t n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int c = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    return size_t(std::max(c, 1));
  }();
  return n;
}

// Thousands of waiting clients need descriptors: take the hard limit, as servers do.
void raiseFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
      r.rlim_cur = r.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &r);
    }
  });
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  // Formatted once a second per thread, into a plain buffer: a thread-local string's heap block
  // outlives a short connection thread and reads as a leak to leak checkers.
  thread_local std::time_t lastT = 0;
  thread_local char last[40];
  if (t == lastT) return last;
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(last, sizeof last, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  lastT = t;
  return last;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Header text from a handler may not break the answer's framing.
void appendClean(std::string& o, std::string_view s) {
  if (s.find_first_of("\r\n") == std::string_view::npos) {
    o.append(s);
    return;
  }
  for (char c : s)
    if (c != '\r' && c != '\n') o.push_back(c);
}

// Lines about what the server drops under load.
void logDrop(const std::string& line) {
  static DropLog drops;
  drops.note("http: " + line);
}

constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\n"
    "Connection: close\r\n\r\nserver busy, retry\r\n";

std::string addrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace

struct ResponseWriter::Conn {
  ServerRequest::Conn* c = nullptr;
  bool headSent = false;
  long long contentLength = -1;  // from the handler's header, or known at the end
  bool closeAfter = false;
};

struct ServerRequest::Conn {
  HttpServer::Impl* srv = nullptr;
  uint64_t id = 0;
  int fd = -1;
  std::string remoteAddr;
  net::io_context ioc{1};
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  bool http10 = false;
  bool keepAlive = true;
  bool expectContinue = false;
  bool sentContinue = false;
  bool mustClose = false;
  bool bodyFailed = false;
  bool bodyCut = false;                // cut for a newer body wait (under the server's bodyMu)
  Clock::time_point headDeadline{};    // for the head the connection came with, set in the waiting room
  bool v6 = false;
  bool handBack = false;               // the socket returns to the waiting room
  bool unreadBody = false;             // closed with body bytes still coming: linger, or the answer is lost to a reset
  bool linger = false;                 // waits in the shared set for its next request
  bool lingering = false;              // in the shared set, no thread on it (under the server's mu)
  bool inShared = false;               // registered in the shared set
  Clock::time_point lingerSince{};
  std::string partHead;                // with the bytes of a head that has begun
  Ctx connCtx;  // a child of the server's; each request's is a child of it
  Ctx ctx;
  ResponseWriter::Conn w;

  net::steady_timer timer{ioc};

  // Runs one async operation to its end on this thread's own io_context, by the deadline. A
  // late one is cancelled, never closed as the stream's own time-out would: the descriptor
  // stays this connection's, which the raw calls on it (the answer's writes, a cut, the
  // hang-up watch) rely on, until the connection ends.
  template <class Start>
  beast::error_code run(Clock::time_point until, Start start, size_t* bytes = nullptr) {
    beast::error_code ec;
    bool late = false, armed = until != Clock::time_point::max();
    if (armed) {
      timer.expires_at(until);
      timer.async_wait([&](beast::error_code e) {
        if (e) return;
        late = true;
        beast::error_code ignored;
        stream.socket().cancel(ignored);
      });
    }
    start([&](beast::error_code e, size_t n) {
      ec = e;
      if (bytes) *bytes = n;
      if (armed) timer.cancel();
    });
    ioc.restart();
    ioc.run();
    if (late && ec == net::error::operation_aborted) ec = beast::error::timeout;
    return ec;
  }

  // Sends head and then body with one call where the socket takes both, so a small answer is
  // one packet without first being copied behind its head.
  bool writeAll(std::string_view head, std::string_view body) {
    while (!head.empty()) {
      iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = body.empty() ? 1 : 2;
      ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // the rest goes the waiting way, which reports a failure
      size_t sent = size_t(n);
      size_t fromHead = std::min(sent, head.size());
      head.remove_prefix(fromHead);
      body.remove_prefix(sent - fromHead);
    }
    return writeAll(head) && writeAll(body);
  }

  bool writeAll(std::string_view data) {
    // What the socket takes at once needs no timer; only the rest waits under the deadline.
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      mustClose = true;
      ctx.cancel();
      return false;
    }
    if (data.empty()) return true;
    auto ec = run(Clock::now() + kWriteTimeout, [&](auto h) { net::async_write(stream, net::buffer(data.data(), data.size()), h); });
    if (ec) {
      mustClose = true;
      ctx.cancel();  // the peer is gone: a long handler should end
      return false;
    }
    return true;
  }

  // Reads the next piece of the body into p by the deadline, however its bytes come; 0 bytes
  // with true means the body ended.
  bool readPart(char* p, size_t max, size_t& got, Clock::time_point until);

  // Reads from the socket until buf holds n bytes.
  beast::error_code fill(size_t n, Clock::time_point until) {
    beast::error_code ec;
    while (!ec && buf.size() < n) {
      size_t got = 0;
      auto b = buf.prepare(16 * 1024);
      ec = run(
          until, [&](auto h) { stream.async_read_some(b, h); }, &got);
      buf.commit(got);
    }
    return ec;
  }
};

struct HttpServer::Impl {
  ServerOptions o;
  Ctx ctx = Ctx::withCancel(Ctx::background());  // every request's ctx is a child

  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> closing{false};  // set under mu; read without it
  bool serving = false;
  int wakeFd = -1;  // ends the accept loop's poll
  uint64_t nextId = 1;
  std::map<uint64_t, ServerRequest::Conn*> conns;
  // Request threads, by their own number: each serves connections whose head is ready or whose
  // next request has come, one after another, taking them from one shared epoll set of kept-alive
  // connections and the ready queue; a thread that ends an answer takes the next ready one without
  // sleeping. A thread ends after kThreadIdle without one, so a busy server starts none.
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;
  std::deque<ServerRequest::Conn*> ready;
  size_t freeThreads = 0;  // sleeping on sharedEp
  size_t parked = 0;       // free threads beyond maxSleepers(), woken only to help
  size_t promoted = 0;     // parked threads asked to help, not yet up
  std::condition_variable parkCv;
  size_t lingerCount = 0;  // connections in the shared set with no thread on them
  // While no thread sleeps on the shared set, the serve loop watches it (one-shot in epfd): a
  // request left there for kBusyGrace brings up a parked thread or starts one.
  bool sharedWatched = false;
  bool busyCheck = false;  // the serve loop's: a grace is running
  Clock::time_point busySince{};
  void watchShared();  // under mu
  bool addThread() {  // under mu; false when no thread could be had
    if (parked > promoted) {
      promoted++;
      parkCv.notify_one();
      return true;
    }
    return spawnThread();
  }
  uint64_t nextThread = 1;
  // Kept-alive connections between requests (one-shot, tagged by connection id), and readyEv,
  // a semaphore counting connections put on the ready queue for a free thread.
  int sharedEp = -1;
  int readyEv = -1;
  static constexpr uint64_t kReadyTag = 0;  // connection ids start at 1
  bool spawnThread() {  // under mu
    uint64_t tid = nextThread++;
    std::thread th;
    if (auto st = startThread(th, [this, tid] { requestThread(tid); }); !st.ok()) {
      logDrop("no thread for a request: " + st.error().msg);
      return false;
    }
    threads.emplace(tid, std::move(th));
    return true;
  }

  // Requests waiting for body bytes, oldest first; past maxBodyWaits the oldest is cut, so
  // clients that trickle their bodies cannot hold a thread each without bound.
  mutable std::mutex bodyMu;
  std::map<uint64_t, ServerRequest::Conn*> bodyWaiting;
  uint64_t nextBodyWait = 0;
  // False when c was cut since its last wait.
  bool beginBodyWait(ServerRequest::Conn* c, uint64_t& id) {
    std::lock_guard lk(bodyMu);
    if (c->bodyCut) return false;
    if (bodyWaiting.size() >= std::max<size_t>(o.maxBodyWaits, 1)) {
      auto oldest = bodyWaiting.begin();
      // Its thread is in its read, which fails at once unless bytes already buffered answer it;
      // then its next wait fails instead. The descriptor stays its to close.
      oldest->second->bodyCut = true;
      ::shutdown(oldest->second->fd, SHUT_RDWR);
      logDrop("request body from " + oldest->second->remoteAddr + " cut: too many bodies arriving at once");
      bodyWaiting.erase(oldest);
    }
    id = nextBodyWait++;
    bodyWaiting.emplace(id, c);
    return true;
  }
  void endBodyWait(uint64_t id) {
    std::lock_guard lk(bodyMu);
    bodyWaiting.erase(id);
  }
  // Puts a connection that has answered into the shared set (under mu); false when it cannot
  // wait there.
  bool lingerConn(ServerRequest::Conn* c);
  // Connections quiet in the shared set for kLinger go back to the waiting room.
  void expireLingering(Clock::time_point now);
  std::thread serveThread;

  // Connections between requests, and those whose head has not fully arrived, wait here
  // without a thread: idle or slow clients cost a socket, not a thread. Keyed by the order
  // they came in, so the oldest is cut first when the server is full.
  struct Waiting {
    int fd = -1;
    std::string remote;
    Clock::time_point deadline;
    bool fresh = true;  // no request yet: its head deadline runs from the accept
    std::string head;   // bytes of a head that has begun
    bool v6 = false;
    bool refused = false;  // answered with an error: closed gently so the answer is read
  };
  std::map<uint64_t, Waiting> waiting;     // the serve loop's own
  std::vector<Waiting> handedBack;         // under mu: kept-alive connections going idle
  std::atomic<size_t> waitingCount{0};     // waiting.size(), for openConnections
  // Bytes held for heads that have begun (their strings' capacity), the serve loop's own,
  // and the same figure for others, published once it fits maxHeadBytesTotal again.
  size_t headHeld = 0;
  std::atomic<size_t> headBytes{0};
  static size_t held(const Waiting& w) { return w.head.empty() ? 0 : w.head.capacity(); }
  void publishHeads() {
    if (headHeld <= o.maxHeadBytesTotal) headBytes = headHeld;
  }
  uint64_t nextSeq = 3;  // after the listener, wake and shared-set tags
  int epfd = -1;

  // Peers that close while a handler runs: one thread watches for their hang-up. Handlers
  // that end quickly never reach its epoll set; those still running after kWatchAfter do.
  struct Watch {
    int fd;
    Ctx ctx;
    Clock::time_point since;
    bool added = false;
  };
  // Sharded by connection id, so request threads seldom meet on one lock.
  struct WatchShard {
    std::mutex mu;
    std::map<uint64_t, Watch> watched;
  };
  static constexpr size_t kWatchShards = 16;
  WatchShard shards[kWatchShards];
  WatchShard& shard(uint64_t id) { return shards[id % kWatchShards]; }
  int watchWake = -1;
  int watchEp = -1;
  std::thread watcher;
  Retry watcherStart, serveStart;  // while the system gives no thread for them
  std::atomic<bool> watcherStop{false};
  std::atomic<int> unwatched{0};  // handlers not yet in the epoll set; the watcher sleeps at 0

  void watchLoop() {
    epoll_event evs[64];
    while (!watcherStop) {
      int n = ::epoll_wait(watchEp, evs, 64, unwatched > 0 ? int(kWatchAfter.count()) : -1);
      if (n < 0 && errno != EINTR) return;
      std::vector<Ctx> gone;
      for (int i = 0; i < n; i++) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) {
          uint64_t v;
          (void)!::read(watchWake, &v, sizeof v);
          continue;
        }
        auto& sh = shard(id);
        std::lock_guard lk(sh.mu);
        auto it = sh.watched.find(id);
        if (it == sh.watched.end()) continue;  // the handler ended meanwhile
        ::epoll_ctl(watchEp, EPOLL_CTL_DEL, it->second.fd, nullptr);
        if (!it->second.added) unwatched--;
        gone.push_back(it->second.ctx);
        sh.watched.erase(it);
      }
      for (auto& c : gone) c.cancel();
      auto old = Clock::now() - kWatchAfter;
      for (auto& sh : shards) {
        std::lock_guard lk(sh.mu);
        for (auto& [id, w] : sh.watched) {
          if (w.added || w.since > old) continue;
          epoll_event ev{};
          ev.events = EPOLLRDHUP;
          ev.data.u64 = id;
          ::epoll_ctl(watchEp, EPOLL_CTL_ADD, w.fd, &ev);
          w.added = true;
          unwatched--;
        }
      }
    }
  }
  void poke(int fd) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void watch(uint64_t id, int fd, const Ctx& c) {
    auto& sh = shard(id);
    std::lock_guard lk(sh.mu);
    sh.watched[id] = Watch{fd, c, Clock::now()};
    if (unwatched++ == 0) poke(watchWake);
  }
  void unwatch(uint64_t id) {
    auto& sh = shard(id);
    std::lock_guard lk(sh.mu);
    auto it = sh.watched.find(id);
    if (it == sh.watched.end()) return;
    if (it->second.added) ::epoll_ctl(watchEp, EPOLL_CTL_DEL, it->second.fd, nullptr);
    else unwatched--;
    sh.watched.erase(it);
  }

  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      for (auto id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }

  // When the next piece of a body being read must have come; none for a zero idle limit.
  Clock::time_point pieceDeadline() const {
    return o.idleTimeout.count() > 0 ? Clock::now() + o.idleTimeout : Clock::time_point::max();
  }

  void serveConn(ServerRequest::Conn& c, bool resumed);
  void handleOne(ServerRequest::Conn& c);

  void addWaiting(Waiting w);
  void closeWaiting(std::map<uint64_t, Waiting>::iterator it);
  // Cuts the longest-waiting unfinished heads until all fit maxHeadBytesTotal; false when
  // the one at seq was among them.
  bool fitHeads(uint64_t seq);
  // Takes a waiting connection out for a thread.
  Waiting takeWaiting(std::map<uint64_t, Waiting>::iterator it);
  // Reads what the client sent; true when its head is complete and a thread should take it.
  bool readWaiting(uint64_t seq, Waiting& w, bool& drop);
  void startConn(Waiting w);
  void requestThread(uint64_t tid);
  // Serves a connection's requests until it must wait for the next one or close.
  void runConn(ServerRequest::Conn* c, bool resumed);
  // Hands a connection that cannot linger back to the waiting room, or closes it.
  void finishConn(ServerRequest::Conn* c);
};

bool ServerRequest::Conn::readPart(char* p, size_t max, size_t& got, Clock::time_point until) {
  got = 0;
  if (!parser || parser->is_done()) return true;
  if (expectContinue && !sentContinue) {
    sentContinue = true;
    if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  while (got == 0 && !parser->is_done()) {
    auto& body = parser->get().body();
    body.data = p;
    body.size = max;
    uint64_t wait = 0;
    beast::error_code ec = net::error::operation_aborted;
    if (srv->beginBodyWait(this, wait)) {
      // Beast's parser, once it has seen a body's last chunk without the end behind it, may
      // not be given that chunk again with a single byte more (an assertion in builds that
      // keep them): a chunked body goes to it in no fewer bytes than its end takes, which
      // every unfinished one still has to come.
      ec = parser->chunked() ? fill(kChunkedEnd.size(), until) : beast::error_code();
      if (!ec) ec = run(until, [&](auto h) { bhttp::async_read_some(stream, buf, *parser, h); });
      srv->endBodyWait(wait);
    }
    got = max - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      bodyFailed = true;
      mustClose = true;
      return false;
    }
  }
  return true;
}

namespace {

// Closing a socket with unread bytes makes the kernel send a reset, which can destroy an
// error answer still on its way; so the write side is shut, what the client still sends
// is read and dropped for a moment, and only then is it closed. Few at a time: past that
// a flood of bad clients is simply cut.
constexpr int kMaxLingering = 16;
constexpr Duration kRefusedLinger{1000};
std::atomic<int> lingering{0};

void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  if (lingering.fetch_add(1) >= kMaxLingering) {
    lingering--;
    ::close(fd);
    return;
  }
  auto drain = [fd] {
    auto until = Clock::now() + kRefusedLinger;
    char buf[16 * 1024];
    size_t dropped = 0;
    while (dropped < (8u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, int(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      dropped += size_t(n);
    }
    ::close(fd);
    lingering--;
  };
  if (!go(drain).ok()) {
    lingering--;
    ::close(fd);  // no thread to be had: the answer may be lost to a reset, the server goes on
  }
}

// Sends the head now, or appends it to `out` to go with the body; framing is chosen from
// what is known at this point.
bool sendHead(ResponseWriter& rw, bool finishing, std::string* out = nullptr) {
  auto& w = *rw.conn;
  auto& c = *w.c;
  if (!rw.wrote_) rw.writeHeader(200);
  w.headSent = true;
  int st = rw.status_;
  auto cl = rw.h_.get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end && *end == 0 && v >= 0) w.contentLength = v;
    else rw.h_.del("Content-Length");
  }
  rw.h_.del("Transfer-Encoding");
  if (iequals(rw.h_.get("Connection"), "close")) c.mustClose = true;
  rw.h_.del("Connection");

  if (!bodyAllowed(st)) {
    rw.h_.del("Content-Length");
    w.contentLength = -1;
  } else if (w.contentLength < 0) {
    if (finishing) {
      w.contentLength = rw.headOnly_ ? rw.bodyBytes_ : (long long)rw.buf_.size();
      if (!rw.headOnly_ || rw.bodyBytes_ > 0) rw.h_.set("Content-Length", std::to_string(w.contentLength));
    } else if (!c.http10) {
      rw.chunked_ = !rw.headOnly_;
      if (rw.chunked_) rw.h_.set("Transfer-Encoding", "chunked");
    } else {
      c.mustClose = true;  // an HTTP/1.0 body of unknown length ends with the connection
    }
  }
  if (!c.keepAlive) c.mustClose = true;
  bool date = !rw.h_.has("Date");
  std::string mine;
  std::string& head = out ? *out : mine;
  head.reserve(head.size() + 512);
  head += "HTTP/1.1 ";
  head += statusText(st);
  head += "\r\n";
  for (auto& [k, v] : rw.h_.entries()) {
    appendClean(head, k);
    head += ": ";
    appendClean(head, v);
    head += "\r\n";
  }
  if (date) {
    head += "Date: ";
    head += httpDate();
    head += "\r\n";
  }
  if (c.mustClose) head += "Connection: close\r\n";
  else if (c.http10) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  if (out) return true;
  return c.writeAll(head);
}

bool sendBuffered(ResponseWriter& rw) {
  auto& c = *rw.conn->c;
  if (rw.buf_.empty() || rw.headOnly_) {
    rw.buf_.clear();
    return true;
  }
  bool ok;
  if (rw.chunked_) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", rw.buf_.size());
    rw.buf_.insert(0, size);
    rw.buf_ += "\r\n";
  }
  ok = c.writeAll(rw.buf_);
  rw.buf_.clear();
  return ok;
}

}  // namespace

void ResponseWriter::writeHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  status_ = status;
}

bool ResponseWriter::write(std::string_view data) {
  if (failed_) return false;
  if (!wrote_) writeHeader(200);
  if (!bodyAllowed(status_)) return false;
  if (!conn->headSent) {
    auto cl = h_.get("Content-Length");
    if (!cl.empty()) conn->contentLength = std::strtoll(cl.c_str(), nullptr, 10);
  }
  if (conn->contentLength >= 0 && bodyBytes_ + (long long)data.size() > conn->contentLength) {
    return false;  // more than the announced length
  }
  bodyBytes_ += (long long)data.size();
  if (headOnly_) return true;
  if (data.size() >= kWriteBuffer) {
    // A large piece goes to the socket from where it lies: copying it first would cost as
    // much as sending it.
    if (!flush()) return false;
    auto& c = *conn->c;
    bool ok;
    if (chunked_) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      ok = c.writeAll(size) && c.writeAll(data) && c.writeAll("\r\n");
    } else {
      ok = c.writeAll(data);
    }
    if (!ok) failed_ = true;
    return ok;
  }
  buf_.append(data);
  if (buf_.size() >= kWriteBuffer) return flush();
  return true;
}

bool ResponseWriter::flush() {
  if (failed_) return false;
  if (!conn->headSent && !sendHead(*this, false)) {
    failed_ = true;
    return false;
  }
  if (!sendBuffered(*this)) {
    failed_ = true;
    return false;
  }
  return true;
}

void ResponseWriter::abort() {
  failed_ = true;
  conn->c->mustClose = true;
  ::shutdown(conn->c->fd, SHUT_RDWR);  // the raw call: abort may come from another thread
}

Result<std::string> ServerRequest::readBody(size_t limit) {
  if (bodyRead_) {
    if (bodyRead_->size() > limit) return Error("http: request body too large");
    return *bodyRead_;
  }
  std::string out;
  if (contentLength > 0 && (unsigned long long)contentLength > limit) {
    conn->mustClose = true;  // the body stays unread: the close lingers, or the refusal is lost
    conn->unreadBody = true;
    return Error("http: request body too large");
  }
  std::string piece;
  while (out.size() <= limit) {
    size_t want = std::min<size_t>(limit + 1 - out.size(), 64 * 1024);
    piece.resize(want);
    size_t got = 0;
    if (!conn->readPart(piece.data(), want, got, conn->srv->pieceDeadline())) return Error("http: unexpected end of request body");
    if (got == 0) {
      bodyRead_ = out;
      return out;
    }
    out.append(piece.data(), got);
  }
  conn->mustClose = true;
  conn->unreadBody = true;
  return Error("http: request body too large");
}

bool ServerRequest::readSome(std::string& out, size_t max) {
  out.clear();
  if (max == 0) return false;
  out.resize(max);
  size_t got = 0;
  bool ok = conn->readPart(out.data(), max, got, conn->srv->pieceDeadline());
  out.resize(got);
  return ok && got > 0;
}

void HttpServer::Impl::handleOne(ServerRequest::Conn& c) {
  auto& p = c.parser->get();
  ServerRequest req;
  req.conn = &c;
  req.method = std::string(p.method_string());
  req.target = std::string(p.target());
  for (auto& f : p) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  std::string_view origin = req.target;
  // An absolute-form target names the host itself; its Host header is to be ignored.
  std::string_view scheme = origin.substr(0, std::min<size_t>(origin.find("://"), origin.size()));
  if (origin.size() > scheme.size() && (iequals(scheme, "http") || iequals(scheme, "https"))) {
    std::string_view rest = origin.substr(scheme.size() + 3);
    auto end = rest.find_first_of("/?");
    req.headers.set("Host", std::string(rest.substr(0, end)));
    origin = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  }
  std::string path(origin);
  if (!path.empty() && path[0] == '?') path.insert(0, "/");
  auto q = path.find('?');
  req.rawPath = path.substr(0, q);
  if (q != std::string::npos) req.query = path.substr(q + 1);
  if (!percentDecode(req.rawPath, req.path)) {
    req.badPath = true;
    req.path = req.rawPath;
  }
  req.host = req.headers.get("Host");
  c.http10 = p.version() < 11;
  c.keepAlive = p.keep_alive();
  c.expectContinue = !c.http10 && iequals(req.headers.get("Expect"), "100-continue");
  c.sentContinue = false;
  c.bodyFailed = false;
  if (c.parser->chunked()) req.contentLength = -1;
  else if (auto n = c.parser->content_length()) req.contentLength = (long long)*n;
  else req.contentLength = 0;
  req.remoteAddr = c.remoteAddr;
  c.ctx = Ctx::withCancel(c.connCtx);
  req.ctx = c.ctx;

  ResponseWriter rw;
  c.w = ResponseWriter::Conn{};
  c.w.c = &c;
  rw.conn = &c.w;
  rw.headOnly_ = req.method == "HEAD";

  watch(c.id, c.fd, c.ctx);
  try {
    o.handler(req, rw);
  } catch (const std::exception& e) {
    logf("http: panic serving {}: {}", req.remoteAddr, e.what());
    if (!c.w.headSent) {
      rw = ResponseWriter();
      rw.conn = &c.w;
      rw.writeHeader(500);
    } else {
      rw.failed_ = true;
      c.mustClose = true;
    }
  }
  unwatch(c.id);

  if (!rw.failed_) {
    if (!c.w.headSent) {
      // A whole answer goes out in one write: one packet for a small one.
      std::string head;
      sendHead(rw, true, &head);
      std::string_view body;
      if (!rw.headOnly_ && !rw.chunked_) body = rw.buf_;
      if (!c.writeAll(head, body)) rw.failed_ = true;
      rw.buf_.clear();
    }
    if (!rw.failed_ && !sendBuffered(rw)) rw.failed_ = true;
    if (!rw.failed_ && rw.chunked_ && !c.writeAll("0\r\n\r\n")) rw.failed_ = true;
    if (!rw.headOnly_ && c.w.contentLength >= 0 && rw.bodyBytes_ < c.w.contentLength && bodyAllowed(rw.status_))
      c.mustClose = true;  // the answer is shorter than announced
  }
  if (rw.failed_) c.mustClose = true;
  c.ctx.cancel();
  if (c.mustClose || !c.keepAlive) return;

  // The next request must not start inside this one's unread body.
  if (!c.parser->is_done()) {
    if (c.expectContinue && !c.sentContinue) {
      c.mustClose = true;  // the client has not sent it
      return;
    }
    if (req.contentLength > (long long)kDrainMax) {
      c.mustClose = true;
      c.unreadBody = true;
      return;
    }
    std::string sink(16 * 1024, '\0');
    size_t total = 0;
    auto until = Clock::now() + o.drainTimeout;
    while (!c.parser->is_done()) {
      size_t got = 0;
      if (Clock::now() >= until || !c.readPart(sink.data(), sink.size(), got, until)) {
        c.mustClose = true;
        return;
      }
      total += got;
      if (total > kDrainMax) {
        c.mustClose = true;
        c.unreadBody = true;
        return;
      }
    }
  }
}

void HttpServer::Impl::serveConn(ServerRequest::Conn& c, bool resumed) {
  bool first = !resumed;
  while (!c.mustClose) {
    if (closing) break;
    // Take what has arrived straight into the buffer; the parser then rarely waits. Between
    // requests, a connection with nothing to read waits in the shared set without a thread.
    if (c.buf.size() == 0) {
      auto b = c.buf.prepare(16 * 1024);
      ssize_t n = ::recv(c.fd, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) {
        c.buf.commit(size_t(n));
      } else if (!first) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          c.linger = true;
          return;
        }
        break;  // the client closed, or the socket failed
      }
    }
    // The next head waits in the waiting room until whole, where all unfinished heads share
    // one budget; a thread never sits on one.
    if (!first) {
      std::string_view have(static_cast<const char*>(c.buf.data().data()), c.buf.size());
      if (!headEnds(have, 0)) {
        c.partHead.assign(have);
        c.handBack = true;
        return;
      }
    }
    // The head the connection came with has had its deadline since its first byte; one that
    // follows an answer, from now. Only a head still arriving waits for it.
    auto until = first ? c.headDeadline : Clock::now() + o.readHeaderTimeout;
    first = false;
    c.parser.emplace();
    c.parser->header_limit(std::uint32_t(std::min<size_t>(o.maxHeaderBytes, UINT32_MAX)));
    c.parser->body_limit(boost::none);
    // A head that has arrived whole is parsed where it lies: no timer, no trip through the I/O
    // loop. Only a head still arriving is read under the deadline.
    beast::error_code ec;
    size_t used = c.buf.size() ? c.parser->put(c.buf.data(), ec) : 0;
    if (!ec && c.parser->is_header_done()) c.buf.consume(used);
    else if (!ec || ec == bhttp::error::need_more)
      ec = c.run(until, [&](auto h) { bhttp::async_read_header(c.stream, c.buf, *c.parser, h); });
    if (ec == bhttp::error::header_limit) {
      c.writeAll(kTooLarge);
      beast::error_code rel;
      int fd = c.stream.socket().release(rel);
      if (!rel) {
        lingerClose(fd);
        return;
      }
      break;
    }
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      break;
    }
    if (ec) {
      c.writeAll(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
          "400 Bad Request");
      break;
    }
    handleOne(c);
    // A client that waits for each answer has not sent its next request yet: straight to the
    // shared set rather than a read that finds nothing (a one-shot arm fires at once on bytes).
    if (!c.mustClose && c.buf.size() == 0 && !closing) {
      c.linger = true;
      return;
    }
  }
  beast::error_code ignore;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
}

void HttpServer::Impl::addWaiting(Waiting w) {
  uint64_t seq = nextSeq++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = seq;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, w.fd, &ev) != 0) {
    ::close(w.fd);
    return;
  }
  headHeld += held(w);
  waiting.emplace(seq, std::move(w));
  waitingCount = waiting.size();
  if (!fitHeads(seq)) closeWaiting(waiting.find(seq));
  publishHeads();
}

void HttpServer::Impl::closeWaiting(std::map<uint64_t, Waiting>::iterator it) {
  ::epoll_ctl(epfd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  if (it->second.refused) lingerClose(it->second.fd);
  else ::close(it->second.fd);
  headHeld -= held(it->second);
  publishHeads();
  waiting.erase(it);
  waitingCount = waiting.size();
}

HttpServer::Impl::Waiting HttpServer::Impl::takeWaiting(std::map<uint64_t, Waiting>::iterator it) {
  ::epoll_ctl(epfd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  headHeld -= held(it->second);
  publishHeads();
  Waiting w = std::move(it->second);
  waiting.erase(it);
  waitingCount = waiting.size();
  return w;
}

bool HttpServer::Impl::fitHeads(uint64_t seq) {
  // Oldest first: waiting is keyed by arrival.
  for (auto it = waiting.begin(); headHeld > o.maxHeadBytesTotal && it != waiting.end();) {
    auto cur = it++;
    if (held(cur->second) == 0) continue;
    if (cur->first == seq) return false;
    closeWaiting(cur);
  }
  return true;
}

bool HttpServer::Impl::readWaiting(uint64_t seq, Waiting& w, bool& drop) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(w.fd, buf, sizeof buf, 0);
    if (n > 0) {
      // Between requests the head deadline runs from its first byte.
      if (!w.fresh && w.head.empty()) w.deadline = Clock::now() + o.readHeaderTimeout;
      size_t from = w.head.size() >= 3 ? w.head.size() - 3 : 0;
      size_t had = held(w);
      w.head.append(buf, size_t(n));
      headHeld += held(w) - had;
      if (headEnds(w.head, from)) return true;
      if (w.head.size() > o.maxHeaderBytes) {
        (void)!::send(w.fd, kTooLarge.data(), kTooLarge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        w.refused = true;
        drop = true;
        return false;
      }
      if (!fitHeads(seq)) {
        drop = true;
        return false;
      }
      publishHeads();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    drop = true;  // the client left, or the socket failed
    return false;
  }
}

void HttpServer::Impl::startConn(Waiting w) {
  auto* c = new ServerRequest::Conn();
  c->srv = this;
  c->fd = w.fd;
  c->remoteAddr = std::move(w.remote);
  c->headDeadline = w.deadline;
  c->connCtx = Ctx::withCancel(ctx);
  beast::error_code ec;
  c->stream.socket().assign(w.v6 ? tcp::v6() : tcp::v4(), w.fd, ec);
  if (ec) {
    ::close(w.fd);
    delete c;
    return;
  }
  if (!w.head.empty()) {
    auto b = c->buf.prepare(w.head.size());
    std::memcpy(b.data(), w.head.data(), w.head.size());
    c->buf.commit(w.head.size());
  }
  c->v6 = w.v6;
  {
    std::lock_guard lk(mu);
    c->id = nextId++;
    conns[c->id] = c;
    ready.push_back(c);
    // A sleeping thread takes it; another comes up only when too few sleep.
    if (ready.size() <= freeThreads) {
      poke(readyEv);
      return;
    }
    if (addThread()) return;
    // No thread for it: it is answered at once rather than left waiting for one.
    ready.pop_back();
    conns.erase(c->id);
  }
  (void)!::send(c->fd, kUnavailable.data(), kUnavailable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  beast::error_code rel;
  int fd = c->stream.socket().release(rel);
  if (!rel) lingerClose(fd);
  delete c;
}

void HttpServer::Impl::requestThread(uint64_t tid) {
  std::unique_lock lk(mu);
  while (!closing) {
    ServerRequest::Conn* c = nullptr;
    bool resumed = false;
    if (!ready.empty()) {
      c = ready.front();
      ready.pop_front();
    } else {
      // Whatever is ready is taken without sleeping; only a few threads sleep on the set.
      bool sleep = freeThreads < maxSleepers();
      if (sleep) freeThreads++;
      lk.unlock();
      epoll_event ev{};
      int n = ::epoll_wait(sharedEp, &ev, 1, sleep ? int(kThreadIdle.count()) : 0);
      int err = errno;
      lk.lock();
      if (sleep) freeThreads--;
      if (closing) break;
      if (n < 0 && err == EINTR) continue;
      if (n < 0) break;
      if (n == 0 && sleep) {
        // Idle: end, unless this is the last thread sleeping on connections that may come back.
        if (ready.empty() && (lingerCount == 0 || freeThreads > 0)) break;
        continue;
      }
      if (n == 0) {
        parked++;
        bool woke = parkCv.wait_for(lk, kThreadIdle, [&] { return closing || promoted > 0 || !ready.empty(); });
        parked--;
        if (promoted > 0) promoted--;
        else if (!woke) break;
        continue;
      }
      uint64_t id = ev.data.u64;  // a copy: epoll_event is packed, its field misaligned
      if (id == kReadyTag) {
        uint64_t v;
        (void)!::read(readyEv, &v, sizeof v);
        continue;
      }
      auto it = conns.find(id);
      if (it == conns.end() || !it->second->lingering) continue;  // gone back to the waiting room
      c = it->second;
      c->lingering = false;
      lingerCount--;
      resumed = true;
    }
    // A handler may block. A thread counted free may have taken a kept-alive connection rather
    // than the ready one it was counted for: whoever goes busy makes sure the ready queue has a
    // thread for each of its connections, and with no thread sleeping on the set, the serve loop
    // watches it.
    if (ready.size() > freeThreads) addThread();
    if (freeThreads == 0 && lingerCount > 0) watchShared();
    lk.unlock();
    runConn(c, resumed);
    lk.lock();
    // Armed in the same hold of mu that goes on to the next: one lock per kept-alive answer.
    if (c->linger && lingerConn(c)) continue;  // c may belong to another thread now
    lk.unlock();
    finishConn(c);
    lk.lock();
  }
  if (closing) poke(readyEv);  // the semaphore stays readable: the next sleeping thread sees it too
  finished.push_back(tid);
  poke(wakeFd);  // to be joined
}

void HttpServer::Impl::watchShared() {
  if (sharedWatched || busyCheck || !serving || closing || epfd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kSharedTag;
  if (::epoll_ctl(epfd, EPOLL_CTL_MOD, sharedEp, &ev) == 0) sharedWatched = true;
}

bool HttpServer::Impl::lingerConn(ServerRequest::Conn* c) {
  if (closing) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->id;
  // Armed under mu: once armed another thread may take it, and the sweep may not expire it first.
  if (::epoll_ctl(sharedEp, c->inShared ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) != 0) return false;
  c->inShared = true;
  c->lingering = true;
  c->lingerSince = Clock::now();
  lingerCount++;
  return true;
}

void HttpServer::Impl::expireLingering(Clock::time_point now) {
  std::vector<ServerRequest::Conn*> quiet;
  {
    std::lock_guard lk(mu);
    if (lingerCount == 0 || closing) return;
    for (auto it = conns.begin(); it != conns.end();) {
      auto* c = it->second;
      if (!c->lingering || now - c->lingerSince < kLinger) {
        ++it;
        continue;
      }
      ::epoll_ctl(sharedEp, EPOLL_CTL_DEL, c->fd, nullptr);
      c->lingering = false;
      lingerCount--;
      it = conns.erase(it);
      quiet.push_back(c);
    }
  }
  for (auto* c : quiet) {
    beast::error_code e;
    int fd = c->stream.socket().release(e);
    if (!e) addWaiting(Waiting{fd, c->remoteAddr, now + o.idleTimeout, false, {}, c->v6});
    delete c;
  }
}

void HttpServer::Impl::runConn(ServerRequest::Conn* c, bool resumed) {
  c->linger = false;
  try {
    serveConn(*c, resumed);
  } catch (const std::exception& e) {
    logf("http: connection error: {}", e.what());
    c->handBack = false;
    c->linger = false;
  }
}

void HttpServer::Impl::finishConn(ServerRequest::Conn* c) {
  std::optional<Waiting> back;
  if (c->handBack) {
    if (c->inShared) ::epoll_ctl(sharedEp, EPOLL_CTL_DEL, c->fd, nullptr);
    beast::error_code e;
    int fd = c->stream.socket().release(e);
    // A head that has begun has its deadline from now; an idle connection, the idle one.
    auto deadline = Clock::now() + (c->partHead.empty() ? o.idleTimeout : o.readHeaderTimeout);
    if (!e) back = Waiting{fd, c->remoteAddr, deadline, false, std::move(c->partHead), c->v6};
  }
  {
    std::lock_guard lk(mu);
    conns.erase(c->id);
    if (back) {
      if (closing) {
        ::close(back->fd);
      } else {
        handedBack.push_back(std::move(*back));
        poke(wakeFd);
      }
    }
  }
  if (c->unreadBody && !c->handBack) {
    beast::error_code e;
    int fd = c->stream.socket().release(e);
    if (!e) lingerClose(fd);
  }
  delete c;  // closes a socket that was not handed back, now that no one can shut it down
  cv.notify_all();
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int Listener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Result<Listener> listenTCP(const std::string& hostPort) {
  std::string prefix = "listen tcp " + hostPort + ": ";
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return Error(prefix + "missing port in address", EINVAL);
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (gai != 0) return Error(prefix + lower(gai_strerror(gai)), EINVAL);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) return Error(prefix + "socket: " + sysText(errno), errno);
  Listener l(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) return Error(prefix + "bind: " + sysText(errno), errno);
  if (::listen(fd, 1024) != 0) return Error(prefix + "listen: " + sysText(errno), errno);
  return l;
}

HttpServer::HttpServer(ServerOptions o) : impl_(std::make_unique<Impl>()) {
  impl_->o = std::move(o);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->watchWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->watchEp = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->sharedEp = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->readyEv = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(impl_->watchEp, EPOLL_CTL_ADD, impl_->watchWake, &ev);
  ev.data.u64 = Impl::kReadyTag;
  ::epoll_ctl(impl_->sharedEp, EPOLL_CTL_ADD, impl_->readyEv, &ev);
  // Watches armed before it runs wait in its set.
  impl_->watcherStart.arm("local server: time-out watch",
                          [this] { return startThread(impl_->watcher, [this] { impl_->watchLoop(); }); });
}

HttpServer::~HttpServer() {
  shutdown();
  impl_->watcherStart.disarm();  // no start runs after this: the watcher is ours to join
  impl_->watcherStop = true;
  impl_->poke(impl_->watchWake);
  if (impl_->watcher.joinable()) impl_->watcher.join();
  ::close(impl_->wakeFd);
  ::close(impl_->watchWake);
  ::close(impl_->watchEp);
  ::close(impl_->sharedEp);
  ::close(impl_->readyEv);
}

Status HttpServer::serve(Listener l) {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.closing) return Error("http: Server closed", 0, "closed");
    s.serving = true;
  }
  raiseFileLimit();
  Status result = Error("http: Server closed", 0, "closed");
  {
    std::lock_guard lk(s.mu);  // request threads arm their watch in it
    s.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ::fcntl(l.fd(), F_SETFL, ::fcntl(l.fd(), F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, l.fd(), &ev);
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.wakeFd, &ev);
  ev.events = EPOLLONESHOT;  // armed by the last thread to stop sleeping on it
  ev.data.u64 = kSharedTag;
  ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.sharedEp, &ev);
  auto nextSweep = Clock::now();
  std::vector<epoll_event> evs(256);
  for (;;) {
    // An idle server sleeps until a client or a finishing thread wakes it; connections held by
    // threads or waiting in the shared set are swept too.
    bool idle;
    {
      std::lock_guard lk(s.mu);
      idle = s.waiting.empty() && s.conns.empty();
    }
    int timeout = s.busyCheck ? int(kBusyGrace.count()) : idle ? -1 : int(kSweep.count());
    int n = ::epoll_wait(s.epfd, evs.data(), int(evs.size()), timeout);
    // Drained before closing is looked at, so a poke from shutdown is never swallowed.
    for (int i = 0; i < n; i++) {
      if (evs[i].data.u64 != kWakeTag) continue;
      uint64_t v;
      (void)!::read(s.wakeFd, &v, sizeof v);
    }
    s.reap();
    std::vector<Impl::Waiting> back;
    {
      std::lock_guard lk(s.mu);
      if (s.closing) break;
      back.swap(s.handedBack);
    }
    for (auto& w : back) s.addWaiting(std::move(w));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error("accept: " + sysText(errno), errno);
      break;
    }
    bool failed = false;
    for (int i = 0; i < n && !failed; i++) {
      uint64_t tag = evs[i].data.u64;
      if (tag == kWakeTag) continue;
      if (tag == kSharedTag) {
        std::lock_guard lk(s.mu);
        s.sharedWatched = false;
        s.busyCheck = true;
        s.busySince = Clock::now();
        continue;
      }
      if (tag == kListenTag) {
        for (int k = 0; k < 64; k++) {
          sockaddr_storage ss{};
          socklen_t len = sizeof ss;
          int fd = ::accept4(l.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ENOMEM) break;
            if (errno == EMFILE || errno == ENFILE) {
              // Out of descriptors: the longest-waiting connection makes room.
              if (!s.waiting.empty()) s.closeWaiting(s.waiting.begin());
              else std::this_thread::sleep_for(10ms);
              break;
            }
            result = Error("accept: " + sysText(errno), errno);
            failed = true;
            break;
          }
          size_t active;
          {
            std::lock_guard lk(s.mu);
            active = s.conns.size();
          }
          if (active + s.waiting.size() >= s.o.maxConnections) {
            // Full: the connection that has waited longest is cut; busy ones are never cut.
            if (s.waiting.empty()) {
              ::close(fd);
              continue;
            }
            s.closeWaiting(s.waiting.begin());
          }
          if (s.o.admit && !s.o.admit(fd)) {
            (void)!::send(fd, kForbidden.data(), kForbidden.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            lingerClose(fd);
            continue;
          }
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          s.addWaiting(Impl::Waiting{fd, addrText(reinterpret_cast<sockaddr*>(&ss)),
                                     Clock::now() + s.o.readHeaderTimeout, true, {}, ss.ss_family == AF_INET6});
        }
        continue;
      }
      auto it = s.waiting.find(tag);
      if (it == s.waiting.end()) continue;
      bool drop = false;
      bool ready = s.readWaiting(tag, it->second, drop);
      if (drop) s.closeWaiting(it);
      else if (ready) s.startConn(s.takeWaiting(it));
    }
    if (failed) break;
    auto now = Clock::now();
    if (s.busyCheck && now - s.busySince >= kBusyGrace) {
      std::lock_guard lk(s.mu);
      s.busyCheck = false;
      // Still no thread sleeping on the set and a request waiting there: every thread is busy.
      if (s.freeThreads == 0 && !s.closing) {
        pollfd p{s.sharedEp, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) s.addThread();
        s.watchShared();
      }
    }
    if (now >= nextSweep) {
      nextSweep = now + kSweep;
      s.expireLingering(now);
      for (auto it = s.waiting.begin(); it != s.waiting.end();) {
        auto cur = it++;
        if (cur->second.deadline <= now) s.closeWaiting(cur);
      }
    }
  }
  for (auto it = s.waiting.begin(); it != s.waiting.end();) s.closeWaiting(it++);
  {
    std::lock_guard lk(s.mu);
    for (auto& w : s.handedBack) ::close(w.fd);
    s.handedBack.clear();
    s.serving = false;
    ::close(s.epfd);
    s.epfd = -1;
  }
  s.cv.notify_all();
  return result;
}

void HttpServer::start(Listener l) {
  auto fd = std::make_shared<Listener>(std::move(l));
  // Armed outside mu: the start runs under the retry thread's lock and takes mu.
  impl_->serveStart.arm("local server", [this, fd] {
    std::lock_guard lk(impl_->mu);
    return startThread(impl_->serveThread, [this, fd] { (void)serve(std::move(*fd)); });
  });
}

void HttpServer::shutdown() {
  auto& s = *impl_;
  s.serveStart.disarm();
  std::thread st;
  {
    std::lock_guard lk(s.mu);
    s.closing = true;
    s.poke(s.wakeFd);
    s.poke(s.readyEv);
    s.parkCv.notify_all();
    // Unblocks every connection's read or write; the socket itself is closed by its thread.
    for (auto& [id, c] : s.conns) ::shutdown(c->fd, SHUT_RDWR);
    st = std::move(s.serveThread);
  }
  s.ctx.cancel();
  if (st.joinable()) st.join();
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return !s.serving; });
  }
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard lk(s.mu);
    all.swap(s.threads);
    s.finished.clear();
  }
  for (auto& [id, t] : all) t.join();
  // What no thread took: connections waiting in the shared set or on the ready queue.
  std::vector<ServerRequest::Conn*> left;
  {
    std::lock_guard lk(s.mu);
    for (auto& [id, c] : s.conns) left.push_back(c);
    s.conns.clear();
    s.ready.clear();
    s.lingerCount = 0;
  }
  for (auto* c : left) delete c;
}

size_t HttpServer::headBytes() const { return impl_->headBytes.load(); }

size_t HttpServer::bodyWaits() const {
  std::lock_guard lk(impl_->bodyMu);
  return impl_->bodyWaiting.size();
}

size_t HttpServer::openConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size() + impl_->waitingCount + impl_->handedBack.size();
}

}  // namespace q
