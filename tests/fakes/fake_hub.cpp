/*
 * Runs a scripted WebSocket server on one I/O thread while tests drive and query it from their
 * own. A connection goes from the acceptor through an optional TLS handshake and an HTTP request
 * read by hand to a refusal or an upgrade; then a read loop sinks, forwards or records each
 * message. Test calls reach a session as work posted to the I/O thread, so streams and write
 * queues need no lock. Recorded frames and session maps sit in one Impl under one mutex, whose
 * condition variable wakes waiting calls. Sending, closing and pausing act on the session upgraded
 * last.
 */
#include "fakes/fake_hub.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/string_sink.h"
#include "base/util.h"

namespace q::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

TestCert TestCert::make() {
  TestCert c;
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/quorlin-cert-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  c.dir = tmpl;
  c.certFile = c.dir + "/cert.pem";
  c.keyFile = c.dir + "/key.pem";
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 versions count from zero: 2 means v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day ahead; the hour back leaves room for a clock that is
  // slightly off.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is a copy of the subject, so the name entry must be added before this.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Clients check the address against the alternative names, and CA:TRUE lets the same file serve
  // as their trust root through caFile().
  for (auto [nid, val] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                          std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, val);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stored a duplicate, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields and extensions set above, so signing comes last.
  X509_sign(x, key, EVP_sha256());
  FILE* f = fopen(c.certFile.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(c.keyFile.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

TestCert::~TestCert() {
  // The move constructor clears the source's dir, so a moved-from certificate does not delete the
  // folder its successor still uses.
  if (!dir.empty()) (void)removeAll(dir);
}

json HubFrame::msg() const {
  // A binary frame yields null without a parse attempt, and text that is not JSON yields null as
  // well, so callers test the result instead of catching.
  if (binary) return nullptr;
  auto j = json::parse(data, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

namespace {

// Hides whether a session runs over plain TCP or TLS, so that Impl can keep both kinds in the same
// maps. The overrides only post work to the I/O thread, which is why any thread may call them,
// even with mu held.
struct SessionBase {
  virtual ~SessionBase() = default;
  // `times` copies of the message go out back to back from one buffer.
  virtual void send(bool binary, std::string data, int64_t times = 1) = 0;
  virtual void closeWith(int code, std::string reason) = 0;
  virtual void drop() = 0;
  virtual void setPaused(bool p) = 0;
  virtual void goSilent() = 0;
  // Set after the upgrade and cleared once in finish(), both under mu, so waits on cv do not miss
  // the change. It is atomic because the I/O thread also reads it without the lock.
  std::atomic<bool> open{false};
  // Stays 0 unless the read loop ends with the peer's close frame; a dropped connection leaves it
  // alone.
  std::atomic<int> peerCode{0};
  std::string peerReason;
  std::string member;  // with relay forwarding: who this session is
};

// Builds four 0xFF bytes, the id's length as two bytes with the high one first, then the id:
// "n-001" gives FF FF FF FF 00 05 and its five characters, 11 bytes. Alone it is the offline
// notice; with a payload appended it is a forwarded frame.
std::string relayNotice(const std::string& member) {
  std::string f = "\xFF\xFF\xFF\xFF";
  f.push_back(char(member.size() >> 8));
  f.push_back(char(member.size()));
  return f + member;
}

}  // namespace

struct FakeHub::Impl {
  bool tls = false;
  std::optional<TestCert> cert;
  ssl::context sslctx{ssl::context::tls_server};
  net::io_context ioc{1};
  tcp::acceptor acc{ioc};
  std::thread th;

  // Not recursive: sendTo(), record() and ended() take it themselves, so they must be called
  // without it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<int> refusals;
  int attempts = 0, sessions = 0;
  std::vector<Clock::time_point> attemptTimes;
  std::vector<std::string> tokens;
  Headers lastHeaders;
  std::deque<HubFrame> frames;
  std::shared_ptr<SessionBase> current;
  // Raised by the sender before the message is posted, and lowered once it is written or thrown
  // away, so messages still on their way to the I/O thread count too. A repeated message counts
  // its size once.
  size_t queued = 0;  // bytes waiting to be written to the node
  bool forwarding = false;
  std::map<std::string, std::string> memberOfToken;
  // The latest session of each member; a reconnect replaces the entry even if the old session has
  // not ended yet.
  std::map<std::string, std::shared_ptr<SessionBase>> byMember;
  std::map<std::string, std::set<std::string>> sentTo;  // member -> who sent to it
  bool holding = false;
  // Frames kept back by holdRelay, each with the session it was resolved to on arrival.
  std::vector<std::pair<std::shared_ptr<SessionBase>, std::string>> held;
  FakeHub::Forwarded fwd;

  void accept();
  // A relay frame from a member's session; true when it was forwarded or answered.
  bool forward(const std::shared_ptr<SessionBase>& from, std::string& data);
  void ended(const std::shared_ptr<SessionBase>& s);
  void sendTo(const std::shared_ptr<SessionBase>& s, std::string data) {
    {
      std::lock_guard lk(mu);
      queued += data.size();
    }
    s->send(true, std::move(data));
  }
  std::atomic<int> pings{0};
  // Data frames counted and dropped on the I/O thread, for the benchmarks (sinkBinary).
  std::atomic<int64_t> sinkLeft{0};
  // Takes the message when a sink is active, it has at least four bytes and it does not start with
  // the relay mark; false sends it down the normal path. The first four bytes are not counted:
  // with 100 left, a 64-byte message leaves 40, and a second one ends the sink at -20.
  bool sink(const std::string& data) {
    if (sinkLeft.load(std::memory_order_relaxed) <= 0 || data.size() < 4 || data.compare(0, 4, "\xFF\xFF\xFF\xFF") == 0)
      return false;
    // fetch_sub returns the value before the subtraction, so this holds when the message brings
    // the count to zero or below.
    if (sinkLeft.fetch_sub(int64_t(data.size() - 4)) <= int64_t(data.size() - 4)) {
      // The count is atomic, but the lock is still needed: without it the notify could fall
      // between waitSunk's check and its sleep and be lost.
      std::lock_guard lk(mu);
      cv.notify_all();
    }
    return true;
  }
  void record(HubFrame f) {
    std::lock_guard lk(mu);
    frames.push_back(std::move(f));
    cv.notify_all();
  }
};

namespace {

// One connection, from handshake to end. Each pending handler holds a shared_ptr to the session,
// so it lives as long as work is outstanding or Impl refers to it. At most one read and one write
// run at a time, which Beast requires.
template <class Stream>
struct Session : SessionBase, std::enable_shared_from_this<Session<Stream>> {
  FakeHub::Impl* hub;
  Stream ws;
  beast::flat_buffer buf;
  std::string msgBuf;  // a message is read straight into the string that gets recorded
  http::request<http::string_body> req;
  struct Out {
    bool binary = false;
    std::string data;
    int64_t times = 1;
  };
  std::deque<Out> outq;
  // `writing` and `reading` mean that an operation is in flight; send() and setPaused() check them
  // before they start another.
  bool writing = false, paused = false, reading = false, silent = false;
  int id = 0;
  std::string token;

  template <class... A>
  Session(FakeHub::Impl* h, tcp::socket s, A&&... a) : hub(h), ws(std::move(s), std::forward<A>(a)...) {}

  auto self() { return this->shared_from_this(); }
  auto& lowest() { return beast::get_lowest_layer(ws); }

  void start() {
    beast::error_code ignored;
    lowest().socket().set_option(tcp::no_delay(true), ignored);  // as a real hub: frames leave at once
    if constexpr (std::is_same_v<Stream, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      // On a failed handshake the handler lets go of the last reference, which destroys the
      // session and closes its socket.
      ws.next_layer().async_handshake(ssl::stream_base::server, [s = self()](beast::error_code ec) {
        if (!ec) s->readRequest();
      });
    } else {
      readRequest();
    }
  }

  void readRequest() {
    // Reads from the layer below the WebSocket stream, so the request can be logged and refused
    // before any upgrade starts.
    http::async_read(ws.next_layer(), buf, req, [s = self()](beast::error_code ec, size_t) {
      if (ec) return;
      s->onRequest();
    });
  }

  // Logs the handshake under the lock, then either sends the scripted refusal or upgrades. Refused
  // attempts are logged too, so attempts, times and tokens stay in step.
  void onRequest() {
    int refuse = 0;
    {
      std::lock_guard lk(hub->mu);
      hub->attempts++;
      hub->attemptTimes.push_back(Clock::now());
      std::string target(req.target());
      std::string token;
      auto qpos = target.find("token=");
      // Skips the six characters of "token=" and takes all the rest of the target, so the token
      // must be the last query parameter. Without one an empty token is logged.
      if (qpos != std::string::npos) percentDecode(target.substr(qpos + 6), token, true);
      hub->tokens.push_back(token);
      this->token = token;
      Headers h;
      for (auto& f : req) h.add(std::string(f.name_string()), std::string(f.value()));
      hub->lastHeaders = h;
      // Each handshake uses up one scripted refusal, oldest first. `refuse` stays 0 when none is
      // left, and 0 means upgrade.
      if (!hub->refusals.empty()) {
        refuse = hub->refusals.front();
        hub->refusals.pop_front();
      }
      hub->cv.notify_all();
    }
    if (refuse) {
      // 11 stands for HTTP/1.1. The handler below shares ownership because the response must
      // outlive the asynchronous write.
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(refuse), 11);
      res->body() = "refused";
      res->prepare_payload();
      res->keep_alive(false);
      http::async_write(ws.next_layer(), *res, [s = self(), res](beast::error_code, size_t) {
        beast::error_code ec;
        s->lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        s->lowest().socket().close(ec);
      });
      return;
    }
    // Each message leaves as a single frame, whatever its size.
    ws.auto_fragment(false);
    // 64 MiB; a longer message makes the read fail, which ends the session.
    ws.read_message_max(64u << 20);
    // Runs from within a read, so pings count only while one is outstanding. It captures the hub
    // and not self(), since a stream holding its own session would never be freed.
    ws.control_callback([h = hub](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) h->pings++;
    });
    ws.async_accept(req, [s = self()](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lk(s->hub->mu);
        // Ids start at 1. The id, open and current change under one lock, so a test woken by
        // waitSessions finds the new session ready to use.
        s->id = ++s->hub->sessions;
        s->open = true;
        s->hub->current = s;
        if (s->hub->forwarding) {
          // A token that is not in the map gives an empty member name, which ended() skips.
          s->member = s->hub->memberOfToken[s->token];
          s->hub->byMember[s->member] = s;
        }
        s->hub->cv.notify_all();
      }
      s->readLoop();
    });
  }

  // Reads one message, handles it and calls itself again. A pause takes effect between messages: a
  // read already in flight still delivers its message.
  void readLoop() {
    if (paused) {
      reading = false;
      return;
    }
    reading = true;
    msgBuf.clear();
    // Recording moves the string away and its capacity with it, so a new 81920-byte buffer is
    // reserved then; a sunk message leaves the buffer for reuse.
    if (msgBuf.capacity() < 80 * 1024) msgBuf.reserve(80 * 1024);
    // async_read keeps a reference to the buffer, so the handler holds it until the read is over.
    auto dyn = std::make_shared<StringSink>(msgBuf);
    ws.async_read(*dyn, [s = self(), dyn](beast::error_code ec, size_t) {
      // hush() cancelled this read. Going on to finish() would close the socket, but a silent
      // session has to keep its connection.
      if (s->silent) {
        s->reading = false;
        return;
      }
      if (ec) {
        // Only a completed close handshake carries a code and reason. These are stored before
        // finish() wakes waitClosed.
        if (ec == websocket::error::closed) {
          s->peerCode = s->ws.reason().code;
          s->peerReason = std::string(s->ws.reason().reason.data(), s->ws.reason().reason.size());
        }
        s->reading = false;
        s->finish();
        return;
      }
      // The sink comes first so that benchmark data costs neither a HubFrame nor a move.
      if (s->ws.got_binary() && s->hub->sink(s->msgBuf)) return s->readLoop();
      HubFrame f;
      f.session = s->id;
      f.binary = s->ws.got_binary();
      f.data = std::move(s->msgBuf);
      // forward() changes the data only when it returns true, so a frame it turns down is recorded
      // as it came.
      if (!(f.binary && s->hub->forward(s, f.data))) s->hub->record(std::move(f));
      s->readLoop();
    });
  }

  // Ends the session after a read error, a write error or drop(). Several of these can follow each
  // other, as closing the socket fails whatever is in flight; the check of `open` lets only the
  // first do the accounting.
  void finish() {
    beast::error_code ec;
    lowest().socket().close(ec);
    {
      std::lock_guard lk(hub->mu);
      if (!open) return;
      open = false;
      // The message being written is still at the front of outq, so its bytes are given back here
      // too. Its handler then finds the queue empty and returns.
      for (auto& o : outq) hub->queued -= o.data.size();
      outq.clear();
      hub->cv.notify_all();
    }
    // Outside the lock, because ended() takes mu again.
    hub->ended(self());
  }

  // The caller has already added data.size() to queued, so each path from here must take it off
  // exactly once.
  void send(bool binary, std::string data, int64_t times) override {
    net::post(hub->ioc, [s = self(), binary, data = std::move(data), times]() mutable {
      // The session ended between the call and this handler; the bytes are returned so that a
      // waiting sender wakes up.
      if (!s->open) {
        std::lock_guard lk(s->hub->mu);
        s->hub->queued -= data.size();
        s->hub->cv.notify_all();
        return;
      }
      s->outq.push_back(Out{binary, std::move(data), times});
      if (!s->writing) s->writeNext();
    });
  }

  void writeNext() {
    if (outq.empty() || !open) {
      writing = false;
      if (silent) hush();
      return;
    }
    writing = true;
    ws.binary(outq.front().binary);
    // The write refers to the string inside outq. Later push_backs do not move a deque's elements,
    // so the buffer stays put until pop_front.
    ws.async_write(net::buffer(outq.front().data), [s = self()](beast::error_code ec, size_t) {
      if (s->outq.empty()) return;
      // The same buffer goes out again until the count runs out: times = 3 is written at 3, 2 and
      // 1, then reaches 0 and is removed.
      if (!ec && --s->outq.front().times > 0) return s->writeNext();
      {
        std::lock_guard lk(s->hub->mu);
        s->hub->queued -= s->outq.front().data.size();
        s->hub->cv.notify_all();
      }
      s->outq.pop_front();
      if (ec) {
        s->writing = false;
        s->finish();
        return;
      }
      s->writeNext();
    });
  }

  void closeWith(int code, std::string reason) override {
    net::post(hub->ioc, [s = self(), code, reason = std::move(reason)] {
      // The handler is empty because the pending read reports the end of the close handshake and
      // does the cleanup.
      s->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                        [s](beast::error_code) {});
    });
  }
  void drop() override {
    net::post(hub->ioc, [s = self()] { s->finish(); });
  }
  void goSilent() override {
    net::post(hub->ioc, [s = self()] {
      // `paused` goes with `silent` so that the read loop does not start another read.
      s->silent = s->paused = true;
      if (!s->writing) s->hush();  // else once what is queued has gone out
    });
  }
  // Cancelling hits every operation on the socket, writes included, so callers wait until nothing
  // is being written.
  void hush() {
    beast::error_code ec;
    lowest().socket().cancel(ec);  // ends the read that would answer pings
  }
  void setPaused(bool p) override {
    net::post(hub->ioc, [s = self(), p] {
      s->paused = p;
      // A new read starts only if none is in flight; if the pause was too short for the old read
      // to end, the loop simply carries on.
      if (!p && !s->reading && s->open) s->readLoop();
    });
  }
};

}  // namespace

// Resolves the destination and swaps it for the sender under the lock, then delivers without it,
// because sendTo() takes mu. False means that the frame is not relay traffic or forwarding is off.
bool FakeHub::Impl::forward(const std::shared_ptr<SessionBase>& from, std::string& data) {
  if (data.size() < 6 || data.compare(0, 4, "\xFF\xFF\xFF\xFF") != 0) return false;
  std::shared_ptr<SessionBase> to;
  std::string dest;
  {
    std::lock_guard lk(mu);
    if (!forwarding) return false;
    // High byte first: 00 05 is a five-character id, so the payload starts at byte 11.
    size_t n = size_t((unsigned char)data[4]) << 8 | (unsigned char)data[5];
    // The id is cut short; the frame counts as handled and is dropped without being recorded.
    if (data.size() < 6 + n) return true;
    dest = data.substr(6, n);
    // Noted even if the destination is offline now, so the sender also hears about the end of a
    // session that starts later.
    sentTo[dest].insert(from->member);
    if (auto it = byMember.find(dest); it != byMember.end() && it->second->open) to = it->second;
    if (to) {
      // A frame from n-001 to n-002 arrives with n-002 in its header and leaves with n-001, the
      // payload unchanged. The byte count below includes the new header, and held frames are
      // counted at once.
      std::string out = relayNotice(from->member);
      out.append(data, 6 + n, std::string::npos);
      data = std::move(out);
      fwd.frames++;
      fwd.bytes += int64_t(data.size());
    } else {
      fwd.offline++;
    }
  }
  if (to) {
    std::lock_guard lk(mu);
    if (holding) {
      held.emplace_back(to, std::move(data));
      return true;
    }
  }
  if (to) sendTo(to, std::move(data));
  else sendTo(from, relayNotice(dest));
  return true;
}

// The held frames are swapped out under the lock and sent after it, in arrival order, since
// sendTo() locks mu itself.
void FakeHub::holdRelay(bool hold) {
  std::vector<std::pair<std::shared_ptr<SessionBase>, std::string>> out;
  {
    std::lock_guard lk(impl_->mu);
    impl_->holding = hold;
    if (!hold) out.swap(impl_->held);
  }
  for (auto& [to, data] : out) impl_->sendTo(to, std::move(data));
}

void FakeHub::Impl::ended(const std::shared_ptr<SessionBase>& s) {
  std::vector<std::shared_ptr<SessionBase>> tell;
  {
    std::lock_guard lk(mu);
    if (!forwarding || s->member.empty()) return;
    // After a reconnect the entry belongs to the newer session and must stay.
    if (auto it = byMember.find(s->member); it != byMember.end() && it->second == s) byMember.erase(it);
    for (auto& m : sentTo[s->member])
      if (auto it = byMember.find(m); it != byMember.end() && it->second->open) tell.push_back(it->second);
    // Senders are told once; they hear of a later end only if they send to this member again.
    sentTo.erase(s->member);
  }
  for (auto& t : tell) sendTo(t, relayNotice(s->member));
}

FakeHub::Forwarded FakeHub::forwarded() const {
  std::lock_guard lk(impl_->mu);
  return impl_->fwd;
}

bool FakeHub::waitQueuedBelow(size_t bytes, Duration d) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, d, [&] { return impl_->queued < bytes; });
}

size_t FakeHub::queued() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queued;
}

void FakeHub::forwardRelay(std::map<std::string, std::string> memberOfToken) {
  std::lock_guard lk(impl_->mu);
  impl_->forwarding = true;
  impl_->memberOfToken = std::move(memberOfToken);
}

// Accepts one connection and then queues itself again. An error, such as the acceptor being
// closed, ends the chain.
void FakeHub::Impl::accept() {
  acc.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) return;
    if (tls) {
      auto s = std::make_shared<Session<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(this, std::move(sock), sslctx);
      s->start();
    } else {
      auto s = std::make_shared<Session<websocket::stream<beast::tcp_stream>>>(this, std::move(sock));
      s->start();
    }
    accept();
  });
}

// Binds and listens before it returns, so port() and url() work at once and early clients wait in
// the backlog. A port that is taken throws, which FakeNetwork::restartHub relies on for its
// retries.
FakeHub::FakeHub(bool tls, int port) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  if (tls) {
    impl_->cert.emplace(TestCert::make());
    impl_->sslctx.use_certificate_chain_file(impl_->cert->certFile);
    impl_->sslctx.use_private_key_file(impl_->cert->keyFile, ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acc.open(ep.protocol());
  impl_->acc.set_option(net::socket_base::reuse_address(true));
  impl_->acc.bind(ep);
  impl_->acc.listen();
  // Must come before the thread starts: run() returns as soon as there is no pending work.
  impl_->accept();
  impl_->th = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "fake-hub");  // benchmarks count its CPU apart
    impl_->ioc.run();
  });
}

// The acceptor is closed on the I/O thread that uses it. The short sleep gives this and the drop
// time to run before stop() abandons what is left, and the join keeps Impl alive until the thread
// is done.
FakeHub::~FakeHub() {
  net::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acc.close(ec);
  });
  drop();
  std::this_thread::sleep_for(20ms);
  impl_->ioc.stop();
  impl_->th.join();
  impl_->current.reset();
}

// Asks the socket, so it gives the real port when 0 was requested.
int FakeHub::port() const { return impl_->acc.local_endpoint().port(); }
std::string FakeHub::url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/agent";
}
std::string FakeHub::caFile() const { return impl_->cert ? impl_->cert->certFile : ""; }

void FakeHub::refuse(int status, int times) {
  std::lock_guard lk(impl_->mu);
  // Calls add up in order: refuse(503, 2) and then refuse(401) answers 503, 503, 401.
  for (int i = 0; i < times; i++) impl_->refusals.push_back(status);
}
int FakeHub::attempts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->attempts;
}
std::vector<Clock::time_point> FakeHub::attemptTimes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->attemptTimes;
}
int FakeHub::sessions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions;
}
std::vector<std::string> FakeHub::tokens() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tokens;
}
Headers FakeHub::lastHeaders() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastHeaders;
}
bool FakeHub::waitSessions(int n, Duration d) const {
  std::unique_lock lk(impl_->mu);
  // Counts upgrades since the start, so n is a running total and not the number of open sessions.
  return impl_->cv.wait_for(lk, d, [&] { return impl_->sessions >= n; });
}
bool FakeHub::connected() const {
  std::lock_guard lk(impl_->mu);
  return impl_->current && impl_->current->open;
}
bool FakeHub::waitClosed(Duration d) const {
  std::unique_lock lk(impl_->mu);
  // Also true at once when there has been no session yet.
  return impl_->cv.wait_for(lk, d, [&] { return !impl_->current || !impl_->current->open; });
}

void FakeHub::sendText(const std::string& s) {
  std::shared_ptr<SessionBase> cur;
  {
    std::lock_guard lk(impl_->mu);
    cur = impl_->current;
    if (!cur) return;
    impl_->queued += s.size();
  }
  cur->send(false, s);
}
void FakeHub::sendBinary(std::string data) {
  std::shared_ptr<SessionBase> cur;
  {
    std::unique_lock lk(impl_->mu);
    // An ended session also stops the wait, so a bulk sender cannot hang on a dead connection. The
    // new size is added after the check, so one message may go past the mark.
    impl_->cv.wait(lk, [&] { return impl_->queued < (8u << 20) || !impl_->current || !impl_->current->open; });
    cur = impl_->current;
    if (!cur) return;
    impl_->queued += data.size();
  }
  cur->send(true, std::move(data));
}
void FakeHub::sendBinaryRepeated(std::string data, int64_t times) {
  std::shared_ptr<SessionBase> cur;
  {
    std::lock_guard lk(impl_->mu);
    cur = impl_->current;
    if (!cur) return;
    // Added once whatever `times` is, and taken off after the last copy.
    impl_->queued += data.size();
  }
  cur->send(true, std::move(data), times);
}
void FakeHub::sinkBinary(int64_t bytes) { impl_->sinkLeft = bytes; }
bool FakeHub::waitSunk(Duration d) {
  std::unique_lock lk(impl_->mu);
  // True at once if no sink was set, as the count starts at 0.
  return impl_->cv.wait_for(lk, d, [&] { return impl_->sinkLeft.load() <= 0; });
}
void FakeHub::closeWith(int code, const std::string& reason) {
  std::lock_guard lk(impl_->mu);
  // Calling with mu held is fine, as the session only posts the work; finish() takes the lock
  // later on the I/O thread.
  if (impl_->current) impl_->current->closeWith(code, reason);
}
void FakeHub::drop() {
  std::lock_guard lk(impl_->mu);
  if (impl_->current) impl_->current->drop();
}
void FakeHub::goSilent() {
  std::lock_guard lk(impl_->mu);
  if (impl_->current) impl_->current->goSilent();
}
void FakeHub::pauseReading(bool p) {
  std::lock_guard lk(impl_->mu);
  if (impl_->current) impl_->current->setPaused(p);
}

std::optional<HubFrame> FakeHub::next(Duration d) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, d, [&] { return !impl_->frames.empty(); })) return std::nullopt;
  HubFrame f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}
// One deadline covers all the frames looked at. Frames that do not match are removed for good, so
// a later wait cannot find them.
std::optional<HubFrame> FakeHub::waitFor(const std::function<bool(const HubFrame&)>& pred, Duration d) {
  auto until = Clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(until - Clock::now());
    if (left <= Duration::zero()) return std::nullopt;
    auto f = next(left);
    if (!f) return std::nullopt;
    if (pred(*f)) return f;
  }
}
std::optional<json> FakeHub::waitMsg(const std::string& t, Duration d) {
  // Binary frames and broken JSON parse to null; is_object() passes over them before the field is
  // read.
  auto f = waitFor([&](const HubFrame& f) { auto m = f.msg(); return m.is_object() && m.value("t", "") == t; }, d);
  if (!f) return std::nullopt;
  return f->msg();
}
int FakeHub::pings() const { return impl_->pings.load(); }
int FakeHub::peerCloseCode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->current ? impl_->current->peerCode.load() : 0;
}
std::string FakeHub::peerCloseReason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->current ? impl_->current->peerReason : "";
}

}  // namespace q::test
