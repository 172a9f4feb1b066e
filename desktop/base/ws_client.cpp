#include "base/ws_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <mutex>
#include <thread>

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

std::string closeText(const websocket::close_reason& r) {
  std::string s = "websocket: close " + std::to_string(r.code);
  if (!r.reason.empty()) s += " (" + std::string(r.reason.data(), r.reason.size()) + ")";
  return s;
}

}  // namespace

// The stream-independent face of a connection; Session<Stream> implements it.
struct WsConn::Impl {
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread th;
  std::mutex writeMu;  // one write (or close) at a time, so only one is ever in flight
  std::atomic<bool>* closedFlag = nullptr;

  virtual ~Impl() = default;
  virtual void startRead(std::function<void(beast::error_code, std::string, bool)> done) = 0;
  virtual void startWrite(bool binary, net::const_buffer b, std::function<void(beast::error_code)> done) = 0;
  virtual void startClose(int code, std::string reason, std::function<void(beast::error_code)> done) = 0;
  virtual void closeSocket() = 0;
  virtual websocket::close_reason reason() const = 0;

  void startThread() {
    work.emplace(ioc.get_executor());
    th = std::thread([this] { ioc.run(); });
  }
  void stopThread() {
    net::post(ioc, [this] { closeSocket(); });
    work.reset();
    if (th.joinable()) th.join();
  }
  // Runs fn on the I/O thread; used for every operation on the stream.
  template <class F>
  void post(F&& fn) {
    net::post(ioc, std::forward<F>(fn));
  }
};

namespace {

template <class Stream>
struct Session : WsConn::Impl {
  Stream ws;
  std::string readBuf;

  template <class... A>
  explicit Session(A&&... a) : ws(ioc, std::forward<A>(a)...) {}
  ~Session() override { stopThread(); }

  auto& lowest() { return beast::get_lowest_layer(ws); }

  void startRead(std::function<void(beast::error_code, std::string, bool)> done) override {
    post([this, done = std::move(done)]() mutable {
      // Room for a typical tunnel piece up front: growing the string in steps copies it each time.
      readBuf.clear();
      readBuf.reserve(80 * 1024);
      auto buf = std::make_shared<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>>(readBuf);
      ws.async_read(*buf, [this, buf, done = std::move(done)](beast::error_code ec, size_t) {
        done(ec, std::move(readBuf), ws.got_binary());
      });
    });
  }
  void startWrite(bool binary, net::const_buffer b, std::function<void(beast::error_code)> done) override {
    post([this, binary, b, done = std::move(done)]() mutable {
      ws.binary(binary);
      ws.async_write(b, [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
    });
  }
  void startClose(int code, std::string reason, std::function<void(beast::error_code)> done) override {
    post([this, code, reason = std::move(reason), done = std::move(done)]() mutable {
      websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
      ws.async_close(cr, [done = std::move(done)](beast::error_code ec) { done(ec); });
    });
  }
  void closeSocket() override {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }
  websocket::close_reason reason() const override { return ws.reason(); }
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Waits for a callback delivered on the I/O thread.
template <class T>
struct Waiter {
  std::promise<T> p;
  std::future<T> f = p.get_future();
};

}  // namespace

Result<std::shared_ptr<WsConn>> WsConn::dial(const Ctx& ctx, const std::string& url, const WsOptions& o) {
  auto masked = maskURL(url);
  auto fail = [&](const std::string& why, int code = 0) { return Error("dial " + masked + ": " + why, code); };
  auto pu = parseURL(url);
  if (!pu) return fail(pu.error().msg);
  const WsURL u = *pu;

  // Addresses first, on the caller's thread: the resolve hook may be the DNS fallback.
  std::vector<tcp::endpoint> eps;
  {
    beast::error_code ec;
    auto lit = net::ip::make_address(u.host, ec);
    uint16_t port = static_cast<uint16_t>(std::stoul(u.port));
    if (!ec) {
      eps.emplace_back(lit, port);
    } else if (o.resolve) {
      auto addrs = o.resolve(u.host);
      if (!addrs) return fail(addrs.error().msg);
      for (auto& a : *addrs) {
        auto ip = net::ip::make_address(a, ec);
        if (!ec) eps.emplace_back(ip, port);
      }
    } else {
      net::io_context rio;
      tcp::resolver r(rio);
      auto res = r.resolve(u.host, u.port, ec);
      if (ec) return fail("lookup " + u.host + ": " + ec.message());
      for (auto& e : res) eps.push_back(e.endpoint());
    }
    if (eps.empty()) return fail("lookup " + u.host + ": no addresses");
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
  im->startThread();

  struct Outcome {
    beast::error_code ec;
    std::string step;
    int status = 0;
  };
  Waiter<Outcome> w;
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<net::steady_timer>(im->ioc);
  auto res = std::make_shared<websocket::response_type>();

  auto handshakeWs = [&, im, res, timer](auto& ws, auto finish) {
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([h = o.headers](websocket::request_type& req) {
      for (auto& [k, v] : h.entries()) req.set(k, v);
    }));
    ws.read_message_max(o.readLimit);
    ws.auto_fragment(false);
    // Room for a whole 256 KiB body piece and its header, so masking never splits a message.
    ws.write_buffer_bytes(320 * 1024);
    ws.async_handshake(*res, u.hostHeader, u.target, [finish, res](beast::error_code ec) mutable {
      int status = ec == websocket::error::upgrade_declined ? res->result_int() : 0;
      finish(ec, "handshake", status);
    });
  };

  im->post([&, im, timer, timedOut, res] {
    timer->expires_after(o.handshakeTimeout);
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
      if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), u.host.c_str()))
        return finish(beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()), "tls", 0);
      ws->next_layer().set_verify_callback(ssl::host_name_verification(u.host));
      beast::get_lowest_layer(*ws).async_connect(eps, [ws, finish, handshakeWs](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return finish(ec, "connect", 0);
        ws->next_layer().async_handshake(ssl::stream_base::client, [ws, finish, handshakeWs](beast::error_code ec) {
          if (ec) return finish(ec, "tls handshake", 0);
          handshakeWs(*ws, finish);
        });
      });
    } else {
      auto* ws = &static_cast<Session<PlainStream>*>(im)->ws;
      beast::get_lowest_layer(*ws).async_connect(eps, [ws, finish, handshakeWs](beast::error_code ec, const tcp::endpoint&) {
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
  return conn;
}

WsConn::~WsConn() {
  closed_ = true;
  impl_.reset();  // closes the socket and joins the I/O thread
}

Result<WsMessage> WsConn::read() {
  Waiter<std::tuple<beast::error_code, std::string, bool>> w;
  impl_->startRead([&w](beast::error_code ec, std::string data, bool binary) {
    w.p.set_value({ec, std::move(data), binary});
  });
  auto [ec, data, binary] = w.f.get();
  if (!ec) return WsMessage{binary, std::move(data)};
  closed_ = true;
  if (ec == websocket::error::closed) {
    auto r = impl_->reason();
    return Error(closeText(r), r.code);
  }
  if (ec == websocket::error::message_too_big) return Error("websocket: read limit exceeded");
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return Error("use of closed network connection");
  return Error(ec.message());
}

Status WsConn::write(bool binary, std::string_view data, Duration deadline) {
  std::lock_guard lk(impl_->writeMu);
  if (closed_) return Error("use of closed network connection");
  Impl* im = impl_.get();
  auto timer = std::make_shared<net::steady_timer>(im->ioc);
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  Waiter<beast::error_code> w;
  im->post([im, timer, timedOut, deadline] {
    timer->expires_after(deadline);
    timer->async_wait([im, timedOut](beast::error_code ec) {
      if (ec) return;
      *timedOut = true;
      im->closeSocket();
    });
  });
  im->startWrite(binary, net::const_buffer(data.data(), data.size()), [&w, timer](beast::error_code ec) {
    timer->cancel();
    w.p.set_value(ec);
  });
  auto ec = w.f.get();
  if (!ec) return okStatus();
  closed_ = true;
  im->post([im] { im->closeSocket(); });
  if (*timedOut) return Error("write: i/o timeout");
  return Error("write: " + ec.message());
}

void WsConn::close(int code, const std::string& reason, Duration deadline) {
  {
    std::lock_guard lk(impl_->writeMu);
    if (!closed_) {
      Impl* im = impl_.get();
      auto timer = std::make_shared<net::steady_timer>(im->ioc);
      Waiter<beast::error_code> w;
      im->post([im, timer, deadline] {
        timer->expires_after(deadline);
        timer->async_wait([im](beast::error_code ec) {
          if (!ec) im->closeSocket();
        });
      });
      im->startClose(code, reason, [&w, timer](beast::error_code ec) {
        timer->cancel();
        w.p.set_value(ec);
      });
      w.f.get();
    }
  }
  shutdown();
}

void WsConn::shutdown() {
  closed_ = true;
  Impl* im = impl_.get();
  im->post([im] { im->closeSocket(); });
}

}  // namespace q
