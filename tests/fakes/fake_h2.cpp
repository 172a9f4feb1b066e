/*
 * Speaks enough HTTP/2 over TLS to answer finished requests with status 200 and one shared body,
 * while counting connections and answers. One thread accepts, and each connection runs serve() and
 * then session() on its own thread, where the decrypted bytes are cut into frames. The counters
 * and the body are guarded by mu, and cv wakes tests that wait for a count. Idle loops wait at
 * most 50 ms at a time, so they notice the stop flag soon and the destructor can join them.
 */
#include "fakes/fake_h2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fakes/fake_hub.h"

namespace q::test {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum : uint8_t { kData = 0, kHeaders = 1, kSettings = 4, kPing = 6, kGoaway = 7, kContinuation = 9 };
// End-of-stream and acknowledgement share a bit; the frame type decides which one is meant.
enum : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };

// Puts the nine-byte header before the payload: 24-bit length, type, flags and 32-bit stream, high
// byte first. A final DATA frame with "ok" on stream 1 is 00 00 02, 00, 01, 00 00 00 01, then the
// two letters.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  size_t n = payload.size();
  f.push_back(char(n >> 16));
  f.push_back(char(n >> 8));
  f.push_back(char(n));
  f.push_back(char(type));
  f.push_back(char(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(char((stream >> shift) & 0xff));
  f.append(payload);
  return f;
}

// ALPN names carry a length byte in front, hence the 2. A client whose list lacks "h2" fails the
// handshake instead of going on with another protocol.
int alpnH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void*) {
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct FakeH2::Impl {
  TestCert cert = TestCert::make();
  SSL_CTX* ctx = nullptr;
  int lfd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string body = "ok";
  int connections = 0, open = 0, requests = 0;
  std::thread acceptor;
  std::vector<std::thread> conns;

  void bump(int& v, int by) {
    {
      std::lock_guard lk(mu);
      v += by;
    }
    cv.notify_all();
  }

  void acceptLoop() {
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Held until the thread is in conns. The new thread needs mu to lower open, so its decrement
      // cannot come before this increment.
      std::lock_guard lk(mu);
      connections++;
      open++;
      conns.emplace_back([this, fd] { serve(fd); });
    }
  }

  // One connection, on its own thread: the SSL object is never shared.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A connection whose handshake fails still counts as accepted, and open drops again below.
    if (SSL_accept(ssl) == 1) session(fd, ssl);
    SSL_free(ssl);
    ::close(fd);
    // Lowered after the close, so a test that sees zero open knows the sockets are closed on this
    // side.
    bump(open, -1);
  }

  void session(int fd, SSL* ssl) {
    auto send = [&](const std::string& f) {
      return SSL_write(ssl, f.data(), int(f.size())) == int(f.size());
    };
    // The server's first frame has to be SETTINGS; an empty one keeps the protocol's defaults.
    if (!send(frame(kSettings, 0, 0, ""))) return;
    std::string in;
    bool preface = false;
    std::map<uint32_t, bool> ended;  // stream -> request complete, waiting for END_HEADERS
    char buf[16384];
    while (!stop) {
      // Decrypted bytes may already wait inside the SSL object, where poll cannot see them, so
      // polling then could stall on data that has arrived.
      if (SSL_pending(ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;  // closed by the client (or broken)
      in.append(buf, size_t(n));
      if (!preface) {
        // A read can end anywhere, so bytes gather in the buffer until the 24-byte preface is
        // complete; frames below are handled the same way.
        if (in.size() < kPreface.size()) continue;
        if (in.compare(0, kPreface.size(), kPreface) != 0) return;
        in.erase(0, kPreface.size());
        preface = true;
      }
      while (in.size() >= 9) {
        size_t len = (size_t(uint8_t(in[0])) << 16) | (size_t(uint8_t(in[1])) << 8) | uint8_t(in[2]);
        if (in.size() < 9 + len) break;
        uint8_t type = uint8_t(in[3]), flags = uint8_t(in[4]);
        // The top bit is reserved and not part of the stream number.
        uint32_t stream = ((uint32_t(uint8_t(in[5])) & 0x7f) << 24) | (uint32_t(uint8_t(in[6])) << 16) |
                          (uint32_t(uint8_t(in[7])) << 8) | uint8_t(in[8]);
        std::string payload = in.substr(9, len);
        in.erase(0, 9 + len);
        bool respond = false;
        switch (type) {
          case kSettings:
            // An acknowledgement gets no reply, or the two sides would answer each other forever.
            if (!(flags & kAck) && !send(frame(kSettings, kAck, 0, ""))) return;
            break;
          case kPing:
            if (!(flags & kAck) && !send(frame(kPing, kAck, 0, payload))) return;
            break;
          case kGoaway:
            return;
          case kHeaders:
          case kContinuation:
            // END_STREAM comes on HEADERS, but END_HEADERS may come on a later CONTINUATION, so
            // the first is remembered. Flags 0x5 answer at once; 0x1 followed by a CONTINUATION
            // with 0x4 answers on the second frame; 0x4 alone waits for a DATA frame that ends the
            // stream.
            if (type == kHeaders) ended[stream] = flags & kEndStream;
            respond = (flags & kEndHeaders) && ended[stream];
            break;
          case kData:
            respond = flags & kEndStream;
            break;
          default:
            break;
        }
        if (respond) {
          ended.erase(stream);
          std::string b;
          {
            std::lock_guard lk(mu);
            // Copied so that the lock is not held during a network write.
            b = body;
          }
          // 0x88: ":status: 200" from the static table.
          if (!send(frame(kHeaders, kEndHeaders, stream, "\x88") + frame(kData, kEndStream, stream, b)))
            return;
          bump(requests, 1);
        }
      }
    }
  }

  // The predicate runs with mu held, so it reads the counters directly and must not lock again. On
  // timeout its last result is returned.
  bool waitFor(Duration d, const std::function<bool()>& ok) const {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, ok);
  }
};

FakeH2::FakeH2() : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(m.ctx, m.cert.certFile.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(m.ctx, m.cert.keyFile.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_alpn_select_cb(m.ctx, alpnH2, nullptr);
  m.lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (::bind(m.lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m.lfd, 64) != 0 ||
      ::getsockname(m.lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    throw std::runtime_error("fake h2: listen");
  m.port = ntohs(a.sin_port);
  m.acceptor = std::thread([this] { impl_->acceptLoop(); });
}

FakeH2::~FakeH2() {
  impl_->stop = true;
  impl_->acceptor.join();
  for (auto& t : impl_->conns) t.join();  // the acceptor is gone: nobody adds to the list
  ::close(impl_->lfd);
  SSL_CTX_free(impl_->ctx);
}

std::string FakeH2::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}
std::string FakeH2::caFile() const { return impl_->cert.certFile; }
int FakeH2::port() const { return impl_->port; }
void FakeH2::setBody(std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->body = std::move(body);
}

int FakeH2::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}
int FakeH2::open() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open;
}
int FakeH2::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}
bool FakeH2::waitOpen(int n, Duration d) const {
  return impl_->waitFor(d, [&] { return impl_->open == n; });
}

}  // namespace q::test
