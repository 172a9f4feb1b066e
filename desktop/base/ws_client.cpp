#include "base/ws_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/string_sink.h"
#include "base/task.h"
#include "base/util.h"

namespace q {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

struct WsURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

Result<WsURL> parseURL(std::string_view url) {
  WsURL u;
  std::string_view rest;
  if (startsWith(lower(url.substr(0, 6)), "wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else if (startsWith(lower(url.substr(0, 5)), "ws://")) {
    rest = url.substr(5);
  } else {
    return Error("malformed ws or wss URL");
  }
  auto slash = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target[0] == '?') u.target = "/" + u.target;
  if (auth.find('@') != std::string_view::npos) return Error("malformed ws or wss URL");
  std::string_view portPart;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return Error("malformed ws or wss URL");
    u.host = std::string(auth.substr(1, close - 1));
    auto after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error("malformed ws or wss URL");
      portPart = after.substr(1);
    }
  } else {
    auto colon = auth.rfind(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) portPart = auth.substr(colon + 1);
  }
  if (u.host.empty()) return Error("malformed ws or wss URL: no host");
  for (char c : portPart)
    if (c < '0' || c > '9') return Error("malformed ws or wss URL: bad port");
  u.port = portPart.empty() ? (u.tls ? "443" : "80") : std::string(portPart);
  u.hostHeader = std::string(auth);
  return u;
}

std::string secondsText(Duration d) {
  char s[32];
  std::snprintf(s, sizeof s, "%g s", double(d.count()) / 1000);
  return s;
}

std::string closeText(const websocket::close_reason& r) {
  std::string s = "websocket: close " + std::to_string(r.code);
  if (!r.reason.empty()) s += " (" + std::string(r.reason.data(), r.reason.size()) + ")";
  return s;
}

}  // namespace

// The stream-independent face of a connection; Session<Stream> implements it. The I/O thread
// reads ahead of read() and writes queued messages back to back, so a caller hands over its
// message and prepares the next one while this one is on the wire: no thread waits for
// another per message. Both sides are bounded, so a slow peer or caller still holds the other
// end back.
struct WsConn::Impl {
  static constexpr size_t kReadAhead = 1u << 20;   // bytes held read before read() takes them
  static constexpr size_t kWriteAhead = 2u << 20;  // bytes queued before write() waits for room

  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread th;
  std::atomic<bool>* closedFlag = nullptr;

  std::mutex rmu;
  std::condition_variable rcv;
  std::deque<WsMessage> in;
  size_t inBytes = 0;
  bool reading = false;  // a read is in flight or about to be
  std::optional<beast::error_code> readEnd;
  websocket::close_reason endReason;

  struct Out {
    bool close = false;  // a close frame with `code` and the reason in `data`
    bool binary = false;
    int code = 0;
    std::string data;
    Clock::time_point deadline;
  };
  std::mutex wmu;
  std::condition_variable wcv;
  std::deque<Out> out;
  size_t outBytes = 0;
  uint64_t queued = 0, done = 0;  // messages handed over / finished (written or dropped)
  bool writing = false;           // the I/O thread owns the head of `out`
  // Callers waiting for room are woken once half the queue is out, not after every message:
  // at full flow that was a wake-up, and a thread switch, for each message sent. While one
  // waits, a newcomer waits too, so others cannot keep the queue above half until its deadline.
  int roomWaiters = 0, doneWaiters = 0;
  bool timedOut = false;
  std::optional<beast::error_code> writeEnd;
  // The write deadline: one timer for the message in flight, armed when none is and moved
  // only for an earlier deadline; at its expiry the message then in flight is checked and the
  // timer set again for it. Re-arming it for every message cost the I/O thread a system call
  // per message. I/O thread only.
  net::steady_timer wtimer{ioc};
  uint64_t timerGen = 0;  // a replaced expiry must not act
  bool timerArmed = false;
  Clock::time_point timerAt{};

  // The silence watch, on the I/O thread: the kernel's time of the last data received tells
  // how long the peer has said nothing, so reading costs nothing per message; it wakes once
  // per quiet pingIdle, or not at all on a busy connection until then.
  Duration pingIdle{0}, silenceLimit{0};
  net::steady_timer stimer{ioc};
  Clock::time_point notBefore{};  // silence counts from here at the earliest
  Clock::time_point pingedAt{};   // when the last ping went out
  bool pingInFlight = false;
  std::atomic<bool> silenced{false};

  virtual ~Impl() = default;
  // These run on the I/O thread.
  virtual void asyncRead(std::function<void(beast::error_code, std::string, bool)> done) = 0;
  virtual void asyncWrite(bool binary, net::const_buffer b, std::function<void(beast::error_code)> done) = 0;
  virtual void asyncClose(int code, const std::string& reason, std::function<void(beast::error_code)> done) = 0;
  virtual void closeSocket() = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual void asyncPing(std::function<void(beast::error_code)> done) = 0;
  virtual int nativeFd() = 0;

  Status startThread() {
    work.emplace(ioc.get_executor());
    auto st = q::startThread(th, [this] { ioc.run(); });
    if (!st.ok()) work.reset();
    return st;
  }
  void stopThread() {
    net::post(ioc, [this] {
      closeSocket();
      wtimer.cancel();
      stimer.cancel();
    });
    work.reset();
    if (th.joinable()) th.join();
  }
  // Runs fn on the I/O thread; used for every operation on the stream.
  template <class F>
  void post(F&& fn) {
    net::post(ioc, std::forward<F>(fn));
  }

  void readNext() {
    asyncRead([this](beast::error_code ec, std::string data, bool binary) {
      bool more;
      {
        std::lock_guard lk(rmu);
        if (ec) {
          readEnd = ec;
          endReason = reason();
        } else {
          // The read buffer is reserved for a tunnel piece: a small message keeps only what it
          // needs, and what is held is counted by capacity, so a hub that sends many small
          // messages cannot make the read-ahead hold 80 KiB for each.
          if (data.capacity() > 2 * data.size() + 4096) data.shrink_to_fit();
          inBytes += data.capacity();
          in.push_back(WsMessage{binary, std::move(data)});
        }
        more = !ec && inBytes < kReadAhead;
        if (!more) reading = false;
      }
      // Told after the lock is given back, so the woken reader does not block on it at once.
      rcv.notify_all();
      if (more) readNext();
    });
  }

  void watchDeadline(Clock::time_point at) {
    if (timerArmed && timerAt <= at) return;
    timerArmed = true;
    timerAt = at;
    uint64_t gen = ++timerGen;
    wtimer.expires_at(at);
    wtimer.async_wait([this, gen](beast::error_code ec) {
      if (gen != timerGen) return;  // moved to an earlier deadline
      timerArmed = false;
      if (ec) return;
      std::optional<Clock::time_point> due;
      {
        std::lock_guard lk(wmu);
        if (writing && !out.empty()) due = out.front().deadline;
      }
      if (!due) return;  // nothing in flight
      if (Clock::now() < *due) return watchDeadline(*due);
      {
        std::lock_guard lk(wmu);
        timedOut = true;
        *closedFlag = true;  // with timedOut: a writer failed by it finds the connection closed
      }
      closeSocket();
    });
  }

  // When the peer last sent data, as the kernel saw it; now when that cannot be told.
  Clock::time_point lastData(Clock::time_point now) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(nativeFd(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return now;
    return now - std::chrono::milliseconds(ti.tcpi_last_data_recv);
  }

  void watchSilence() {
    if (closedFlag->load()) return;
    auto now = Clock::now();
    bool paused;
    {
      std::lock_guard lk(rmu);
      paused = !reading && !readEnd;
    }
    // While the caller has not taken what was read, nothing more is read: not the peer's silence.
    if (paused) notBefore = now;
    auto since = std::max(lastData(now), notBefore);
    // Data since the last ping (the kernel's clock is coarse: a quick answer may seem a little
    // older than the ping) begins a new silence, which gets a ping of its own.
    bool pinged = since < pingedAt - std::chrono::milliseconds(20);
    auto quiet = now - since;
    Clock::time_point next;
    if (silenceLimit.count() > 0 && quiet >= silenceLimit) {
      silenced = true;
      *closedFlag = true;
      closeSocket();
      return;
    }
    if (pingIdle.count() > 0 && quiet >= pingIdle && !pinged) {
      pinged = true;
      pingedAt = now;
      if (!pingInFlight) {
        pingInFlight = true;
        asyncPing([this](beast::error_code) { pingInFlight = false; });
      }
    }
    if (pingIdle.count() > 0 && !pinged) next = since + pingIdle;
    else if (silenceLimit.count() > 0) next = since + silenceLimit;
    else next = now + pingIdle;  // pings only: look again once more could be due
    if (paused) next = std::min(next, now + std::max(pingIdle, silenceLimit) / 4);
    stimer.expires_at(std::max(next, now + std::chrono::milliseconds(1)));
    stimer.async_wait([this](beast::error_code ec) {
      if (!ec) watchSilence();
    });
  }

  // Hands a message (or the close frame) to the I/O thread; waitDone also waits until it is out.
  Status enqueue(Out&& o, Duration deadline, bool waitDone);

  void writeNext() {
    Out* o;
    {
      std::lock_guard lk(wmu);
      if (out.empty() || writeEnd) {
        writing = false;
        return;
      }
      o = &out.front();  // stays put: the queue only grows at the back meanwhile
    }
    watchDeadline(o->deadline);
    auto finished = [this](beast::error_code ec) {
      {
        std::lock_guard lk(wmu);
        outBytes -= out.front().data.size();
        out.pop_front();
        done++;
        if (ec) {
          writeEnd = ec;
          *closedFlag = true;
          done += out.size();
          out.clear();
          outBytes = 0;
          writing = false;
        }
        if (ec || doneWaiters > 0 || (roomWaiters > 0 && outBytes <= kWriteAhead / 2)) wcv.notify_all();
      }
      if (ec) closeSocket();
      else writeNext();
    };
    if (o->close) asyncClose(o->code, o->data, std::move(finished));
    else asyncWrite(o->binary, net::const_buffer(o->data.data(), o->data.size()), std::move(finished));
  }
};

Status WsConn::Impl::enqueue(Out&& o, Duration deadline, bool waitDone) {
  o.deadline = Clock::now() + deadline;
  const auto until = o.deadline;
  std::unique_lock lk(wmu);
  auto failed = [&] { return writeEnd || timedOut || closedFlag->load(); };
  auto failure = [&]() -> Status {
    if (timedOut) return Error("write: i/o timeout");
    if (writeEnd) return Error("write: " + writeEnd->message());
    return Error("use of closed network connection");
  };
  if (failed()) return Error("use of closed network connection");
  // A close frame never waits for room: it is how a stuck connection ends.
  auto room = [&] { return outBytes <= kWriteAhead / 2 || failed(); };
  bool roomed = true;
  if (!o.close && (outBytes >= kWriteAhead || roomWaiters > 0) && !room()) {
    roomWaiters++;
    roomed = wcv.wait_until(lk, until, room);
    roomWaiters--;
  }
  if (!roomed) {
    timedOut = true;
    lk.unlock();
    *closedFlag = true;
    post([this] { closeSocket(); });
    return Error("write: i/o timeout");
  }
  if (failed()) return failure();
  const uint64_t mine = ++queued;
  outBytes += o.data.size();
  out.push_back(std::move(o));
  if (!writing) {
    writing = true;
    post([this] { writeNext(); });
  }
  if (!waitDone) return okStatus();
  doneWaiters++;
  bool sent = wcv.wait_until(lk, until, [&] { return done >= mine || writeEnd; });
  doneWaiters--;
  if (!sent) return Error("write: i/o timeout");
  return writeEnd ? failure() : okStatus();
}

namespace {

// The layer under a client's WebSocket stream, over its TCP or TLS connection. Beast reads the
// upgrade's answer with its own HTTP read, whose chunked-body parser may not be given a last
// chunk again with less than its whole end behind it (an assertion in builds that keep them),
// which a peer that sends the end a byte at a time brings about. A refusal's body says nothing
// the node uses: so Beast's read is given the answer's head alone, then, after an upgrade, the
// frames behind it, and after a refusal an error; the refusal's status is kept here.
template <class Next>
class AnswerGate {
 public:
  using next_layer_type = Next;
  using executor_type = beast::executor_type<Next>;

  template <class... A>
  explicit AnswerGate(A&&... a) : next_(std::forward<A>(a)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Reads go through the gate from now until the answer's head has come.
  void expectAnswer() { state_ = State::head; }
  // The status of an answer that was not an upgrade, else 0.
  int refusal() const { return refusal_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (state_ == State::open && held_.empty()) {
      next_.async_read_some(b, std::forward<Handler>(h));
      return;
    }
    net::async_compose<Handler, void(beast::error_code, size_t)>(ReadOp<Buffers>{*this, b}, h, next_);
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    next_.async_write_some(b, std::forward<Handler>(h));
  }

 private:
  enum class State { open, head, refused };

  template <class Buffers>
  struct ReadOp {
    AnswerGate& g;
    Buffers b;
    bool reading = false;
    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, size_t n = 0) {
      if (!reading && g.held_.empty() && g.state_ == State::head) {
        reading = true;
        g.next_.async_read_some(net::buffer(g.in_), std::move(self));
        return;
      }
      if (!reading) {  // answered from what is held: not from within the call that asked
        reading = true;
        net::post(g.get_executor(), beast::bind_front_handler(std::move(self), beast::error_code(), size_t(0)));
        return;
      }
      if (ec) return self.complete(ec, 0);
      if (n > 0) g.take(std::string_view(g.in_.data(), n));
      if (!g.held_.empty()) {
        size_t k = net::buffer_copy(b, net::buffer(g.held_));
        g.held_.erase(0, k);
        return self.complete({}, k);
      }
      self.complete(websocket::error::upgrade_declined, 0);
    }
  };

  // Bytes read while the head is awaited: the head's go to Beast; after it, an upgrade's frames
  // too, a refusal's nothing.
  void take(std::string_view d) {
    size_t before = head_.size();
    head_.append(d);
    auto end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
      held_.append(d);
      return;
    }
    end += 4;
    held_.append(d.substr(0, end - before));
    namespace http = beast::http;
    http::response_parser<http::empty_body> p;
    beast::error_code ec;
    p.put(net::buffer(head_.data(), end), ec);
    int status = p.is_header_done() ? int(p.get().result_int()) : 0;
    if (status == 101) {
      held_.append(d.substr(end - before));
      state_ = State::open;
    } else {
      // A head Beast cannot parse fails its read before it asks for more.
      refusal_ = status;
      state_ = State::refused;
    }
    std::string().swap(head_);
  }

  Next next_;
  State state_ = State::open;
  std::array<char, 4096> in_{};
  std::string head_;  // of the answer, while it comes
  std::string held_;  // read here, not yet taken by Beast
  int refusal_ = 0;
};

// A WebSocket stream closes its connection through these, found by argument lookup.
template <class Next>
void teardown(beast::role_type role, AnswerGate<Next>& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, AnswerGate<Next>& s, Handler&& h) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

template <class Stream>
struct Session : WsConn::Impl {
  Stream ws;
  std::string readBuf;

  template <class... A>
  explicit Session(A&&... a) : ws(ioc, std::forward<A>(a)...) {}
  ~Session() override { stopThread(); }

  auto& lowest() { return beast::get_lowest_layer(ws); }

  void asyncRead(std::function<void(beast::error_code, std::string, bool)> done) override {
    // Room for a typical tunnel piece up front: growing the string in steps copies it each time.
    readBuf.clear();
    readBuf.reserve(80 * 1024);
    auto buf = std::make_shared<StringSink>(readBuf);
    ws.async_read(*buf, [this, buf, done = std::move(done)](beast::error_code ec, size_t) {
      done(ec, std::move(readBuf), ws.got_binary());
    });
  }
  void asyncWrite(bool binary, net::const_buffer b, std::function<void(beast::error_code)> done) override {
    ws.binary(binary);
    ws.async_write(b, [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
  }
  void asyncClose(int code, const std::string& reason, std::function<void(beast::error_code)> done) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws.async_close(cr, [done = std::move(done)](beast::error_code ec) { done(ec); });
  }
  void closeSocket() override {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }
  websocket::close_reason reason() const override { return ws.reason(); }
  void asyncPing(std::function<void(beast::error_code)> done) override {
    ws.async_ping({}, [done = std::move(done)](beast::error_code ec) { done(ec); });
  }
  int nativeFd() override { return lowest().socket().native_handle(); }
};

using PlainStream = websocket::stream<AnswerGate<beast::tcp_stream>>;
using TlsStream = websocket::stream<AnswerGate<beast::ssl_stream<beast::tcp_stream>>>;

// Waits for a callback delivered on the I/O thread.
template <class T>
struct Waiter {
  std::promise<T> p;
  std::future<T> f = p.get_future();
};

// Connects the stream to the first endpoint that answers, or takes over a socket already
// connected (which it then owns: `fd` is cleared).
template <class F>
void connectStream(beast::tcp_stream& s, const std::vector<tcp::endpoint>& eps, int& fd, F done) {
  if (fd < 0) {
    s.async_connect(eps, [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
    return;
  }
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  beast::error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ec.assign(errno, beast::system_category());
  } else {
    s.socket().assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (!ec) fd = -1;
  }
  net::post(s.get_executor(), [done, ec] { done(ec); });
}

}  // namespace

Result<std::shared_ptr<WsConn>> WsConn::dial(const Ctx& ctx, const std::string& url, const WsOptions& o) {
  auto masked = maskURL(url);
  auto fail = [&](const std::string& why, int code = 0) { return Error("dial " + masked + ": " + why, code); };
  auto pu = parseURL(url);
  if (!pu) return fail(pu.error().msg);
  const WsURL u = *pu;

  // The budget covers the whole way from the name to the upgrade's answer.
  const auto until = Clock::now() + o.handshakeTimeout;
  std::vector<tcp::endpoint> eps;
  int dialed = -1;  // a socket the dial hook connected, owned here until the stream takes it
  struct FdCloser {
    int& fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } dialedCloser{dialed};
  {
    beast::error_code ec;
    auto lit = net::ip::make_address(u.host, ec);
    uint16_t port = static_cast<uint16_t>(std::stoul(u.port));
    if (o.dial) {
      // On the caller's thread: the hook may ask the DNS fallback and connect to its
      // addresses one after another.
      Ctx dctx = Ctx::withTimeout(ctx, o.handshakeTimeout);
      auto fd = o.dial(dctx, u.host, port);
      if (!fd) return fail(fd.error().msg);
      dialed = *fd;
    } else if (!ec) {
      eps.emplace_back(lit, port);
    } else {
      net::io_context rio;
      tcp::resolver r(rio);
      auto res = r.resolve(u.host, u.port, ec);
      if (ec) return fail("lookup " + u.host + ": " + ec.message());
      for (auto& e : res) eps.push_back(e.endpoint());
      if (eps.empty()) return fail("lookup " + u.host + ": no addresses");
    }
  }

  std::shared_ptr<WsConn> conn(new WsConn());
  std::shared_ptr<ssl::context> tlsCtx;
  if (u.tls) {
    tlsCtx = std::make_shared<ssl::context>(ssl::context::tls_client);
    tlsCtx->set_default_verify_paths();
    if (!o.caFile.empty()) {
      beast::error_code ec;
      tlsCtx->load_verify_file(o.caFile, ec);
      if (ec) return fail("ca file: " + ec.message());
    }
    tlsCtx->set_verify_mode(ssl::verify_peer);
    conn->impl_ = std::make_unique<Session<TlsStream>>(*tlsCtx);
  } else {
    conn->impl_ = std::make_unique<Session<PlainStream>>();
  }
  Impl* im = conn->impl_.get();
  im->closedFlag = &conn->closed_;
  if (auto st = im->startThread(); !st.ok()) return fail("no thread for the connection: " + st.error().msg);

  struct Outcome {
    beast::error_code ec;
    std::string step;
    int status = 0;
  };
  Waiter<Outcome> w;
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<net::steady_timer>(im->ioc);

  auto handshakeWs = [&, timer](auto& ws, auto finish) {
    // Messages are whole when written: holding a small one back for an ACK only delays it.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([h = o.headers](websocket::request_type& req) {
      for (auto& [k, v] : h.entries()) req.set(k, v);
    }));
    ws.read_message_max(o.readLimit);
    ws.auto_fragment(false);
    // Room for a whole 256 KiB body piece and its header, so masking never splits a message.
    ws.write_buffer_bytes(320 * 1024);
    ws.next_layer().expectAnswer();
    ws.async_handshake(u.hostHeader, u.target, [finish, &ws](beast::error_code ec) mutable {
      int status = ec == websocket::error::upgrade_declined ? ws.next_layer().refusal() : 0;
      finish(ec, "handshake", status);
    });
  };

  im->post([&, im, timer, timedOut] {
    timer->expires_at(until);
    timer->async_wait([im, timedOut](beast::error_code ec) {
      if (ec) return;
      *timedOut = true;
      im->closeSocket();
    });
    auto finish = [&w, timer](beast::error_code ec, std::string step, int status) {
      timer->cancel();
      w.p.set_value(Outcome{ec, std::move(step), status});
    };
    if (u.tls) {
      auto* ws = &static_cast<Session<TlsStream>*>(im)->ws;
      auto& tls = ws->next_layer().next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
        return finish(beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()), "tls", 0);
      tls.set_verify_callback(ssl::host_name_verification(u.host));
      connectStream(beast::get_lowest_layer(*ws), eps, dialed, [ws, &tls, finish, handshakeWs](beast::error_code ec) {
        if (ec) return finish(ec, "connect", 0);
        tls.async_handshake(ssl::stream_base::client, [ws, finish, handshakeWs](beast::error_code ec) {
          if (ec) return finish(ec, "tls handshake", 0);
          handshakeWs(*ws, finish);
        });
      });
    } else {
      auto* ws = &static_cast<Session<PlainStream>*>(im)->ws;
      connectStream(beast::get_lowest_layer(*ws), eps, dialed, [ws, finish, handshakeWs](beast::error_code ec) {
        if (ec) return finish(ec, "connect", 0);
        handshakeWs(*ws, finish);
      });
    }
  });

  Outcome out;
  {
    CancelHook hook(ctx, [im] { im->post([im] { im->closeSocket(); }); });
    out = w.f.get();
  }
  if (out.ec) {
    conn->closed_ = true;
    if (out.status) return fail("bad handshake: " + statusText(out.status), out.status);
    if (ctx.done()) return fail(ctx.err());
    if (*timedOut) return fail(out.step + ": i/o timeout");
    return fail(out.step + ": " + out.ec.message());
  }
  im->reading = true;
  im->pingIdle = o.pingIdle;
  im->silenceLimit = o.silenceLimit;
  im->post([im] {
    im->readNext();
    if (im->pingIdle.count() > 0 || im->silenceLimit.count() > 0) {
      im->notBefore = Clock::now();  // the handshake's answer was the last thing read
      im->watchSilence();
    }
  });
  return conn;
}

WsConn::~WsConn() {
  closed_ = true;
  impl_.reset();  // closes the socket and joins the I/O thread
}

Result<WsMessage> WsConn::read() {
  Impl* im = impl_.get();
  std::unique_lock lk(im->rmu);
  im->rcv.wait(lk, [&] { return !im->in.empty() || im->readEnd; });
  if (!im->in.empty()) {
    im->inBytes -= im->in.front().data.capacity();
    WsMessage m = std::move(im->in.front());
    im->in.pop_front();
    // Reading goes on once half the read-ahead is taken, not at the first message taken.
    bool resume = !im->reading && !im->readEnd && im->inBytes <= Impl::kReadAhead / 2;
    if (resume) im->reading = true;
    lk.unlock();
    if (resume)
      im->post([im] {
        im->notBefore = Clock::now();  // the time the reading was held is not the peer's silence
        im->readNext();
      });
    return m;
  }
  beast::error_code ec = *im->readEnd;
  websocket::close_reason r = im->endReason;
  lk.unlock();
  closed_ = true;
  if (im->silenced) return Error("websocket: nothing read from the peer for " + secondsText(im->silenceLimit));
  if (ec == websocket::error::closed) return Error(closeText(r), r.code);
  if (ec == websocket::error::message_too_big) return Error("websocket: read limit exceeded");
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return Error("use of closed network connection");
  return Error(ec.message());
}

Status WsConn::write(bool binary, std::string data, Duration deadline) {
  Impl::Out o;
  o.binary = binary;
  o.data = std::move(data);
  return impl_->enqueue(std::move(o), deadline, false);
}

void WsConn::close(int code, const std::string& reason, Duration deadline) {
  Impl::Out o;
  o.close = true;
  o.code = code;
  o.data = reason;
  (void)impl_->enqueue(std::move(o), deadline, true);
  shutdown();
}

void WsConn::shutdown() {
  closed_ = true;
  Impl* im = impl_.get();
  im->post([im] { im->closeSocket(); });
}

}  // namespace q
