/*
 * Serves files over blocking HTTP/1.1, plain or in TLS, on a loopback port, and spoils the answers
 * as the behaviour stored with a file asks. Impl owns the listening socket, one accepting thread
 * and one thread per connection, which handles a single request in serve() and then closes. Those
 * threads and the public methods share the files, the request log, the socket and thread lists and
 * the stopping flag under mu. Destruction sets that flag, shuts the open sockets, wakes the
 * accepting thread and joins them all.
 */
#include "fakes/fake_download_host.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace q::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string pemOf(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The pointer refers to memory owned by the BIO, so the text is copied before the BIO is freed.
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

std::string pemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and the TLS context can load it without
  // a password.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

// Some values are computed from the certificates passed in: "hash" uses the subject's public key
// and "keyid" copies the issuer's key identifier. The issuer must therefore have its own
// identifier before this is called for a certificate it signs. X509_add_ext stores a copy, so the
// extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v;
  X509V3_set_ctx_nodb(&v);
  X509V3_set_ctx(&v, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &v, nid, value);
  if (!ex) throw std::runtime_error("test CA: bad extension");
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Validity starts an hour ago and ends a day from now, so a small clock difference does not
  // reject the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

// A CA and a server certificate for 127.0.0.1 signed by it, made fresh for each host.
struct TestPKI {
  std::string caPem, certPem, keyPem;
  TestPKI() {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = newCert(caKey, "Quorlin test CA", 1);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(ca, ca, NID_subject_key_identifier, "hash");
    // The signature covers the names and extensions, so signing comes after all of them are set.
    X509_sign(ca, caKey, EVP_sha256());
    X509* srv = newCert(key, "127.0.0.1", 2);
    X509_set_issuer_name(srv, X509_get_subject_name(ca));
    addExt(srv, ca, NID_basic_constraints, "critical,CA:FALSE");
    // A client that connects by address checks it against the IP entry here, not against a DNS
    // entry.
    addExt(srv, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExt(srv, ca, NID_ext_key_usage, "serverAuth");
    addExt(srv, ca, NID_authority_key_identifier, "keyid");
    X509_sign(srv, caKey, EVP_sha256());
    caPem = pemOf(ca);
    certPem = pemOf(srv);
    keyPem = pemOf(key);
    X509_free(ca);
    X509_free(srv);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(key);
  }
};

// The body is shared, so serve() can copy a File under the lock cheaply and go on sending the old
// body even if put() replaces the entry meanwhile.
struct File {
  std::shared_ptr<const std::string> body;
  FakeDownloadHost::Behaviour b;
  int served = 0;
};

}  // namespace

struct FakeDownloadHost::Impl {
  bool tls;
  asio::io_context io;
  tcp::acceptor acc{io};
  std::unique_ptr<asio::ssl::context> ssl;
  std::string caPath;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, File> files;
  std::vector<Seen> seen;
  // Accepted sockets are kept here so that the destructor can shut them and unblock threads that
  // are reading or writing.
  std::vector<std::shared_ptr<tcp::socket>> socks;
  std::vector<std::thread> threads;
  std::thread acceptor;

  explicit Impl(bool t) : tls(t) {
    if (tls) {
      TestPKI pki;
      char tmpl[] = "/tmp/quorlin-test-ca-XXXXXX";
      int fd = ::mkstemp(tmpl);
      if (fd < 0) throw std::runtime_error("test CA: mkstemp");
      if (::write(fd, pki.caPem.data(), pki.caPem.size()) != ssize_t(pki.caPem.size()))
        throw std::runtime_error("test CA: write");
      ::close(fd);
      caPath = tmpl;
      ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ssl->use_certificate_chain(asio::buffer(pki.certPem));
      ssl->use_private_key(asio::buffer(pki.keyPem), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc.open(ep.protocol());
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    port = acc.local_endpoint().port();
    // Started last, because the loop uses the acceptor, the TLS context and the members above; the
    // socket already listens, so clients can connect once the constructor returns.
    acceptor = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard lk(mu);
      // Set under the same lock that acceptLoop holds while it checks the flag and records a
      // socket. A connection is thus either in socks already and shut below, or refused
      // afterwards.
      stopping = true;
      boost::system::error_code ec;
      for (auto& s : socks) {
        s->shutdown(tcp::socket::shutdown_both, ec);
        s->close(ec);
      }
    }
    cv.notify_all();
    // A blocking accept is not woken by closing the acceptor: connect to it instead.
    {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)), ec);
      if (acceptor.joinable()) acceptor.join();
    }
    boost::system::error_code ec;
    acc.close(ec);
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu);
      // The threads are joined without holding mu, since each one locks it to close its socket;
      // joining under the lock would deadlock.
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
    if (!caPath.empty()) ::unlink(caPath.c_str());
  }

  void acceptLoop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acc.accept(*s, ec);
      std::lock_guard lk(mu);
      if (stopping) return;
      if (ec) continue;
      socks.push_back(s);
      threads.emplace_back([this, s] {
        // A failed handshake or a client that hangs up throws here. An exception leaving a thread
        // function would end the whole test process, so it stops at this point.
        try {
          if (tls) {
            asio::ssl::stream<tcp::socket&> st(*s, *ssl);
            st.handshake(asio::ssl::stream_base::server);
            serve(st, *s);
          } else {
            serve(*s, *s);
          }
        } catch (...) {
        }
        std::lock_guard lk2(mu);
        boost::system::error_code ec2;
        s->close(ec2);
      });
    }
  }

  // Waits until the host stops (a stalled answer holds its connection open).
  void stall() {
    std::unique_lock lk(mu);
    // The predicate ignores spurious wakeups, and the time limit ends the stall even if the host
    // is kept alive longer.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return stopping; });
  }

  template <class Stream>
  void serve(Stream& st, tcp::socket& raw) {
    asio::streambuf in;
    asio::read_until(st, in, "\r\n\r\n");
    std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    std::string line = head.substr(0, head.find("\r\n"));
    std::string path;
    {
      // The path is what lies between the first and last space: "GET /a.bin HTTP/1.1" gives
      // "/a.bin". With fewer than two spaces it stays empty.
      auto a = line.find(' '), b = line.rfind(' ');
      if (a != std::string::npos && b > a) path = line.substr(a + 1, b - a - 1);
    }
    // Walks the lines after the request line and returns the first value whose name matches in any
    // letter case, without leading spaces, or "" when there is none.
    auto header = [&](const std::string& name) -> std::string {
      size_t pos = 0;
      for (;;) {
        pos = head.find("\r\n", pos);
        if (pos == std::string::npos) return "";
        pos += 2;
        size_t colon = head.find(':', pos);
        size_t end = head.find("\r\n", pos);
        // A colon beyond the line's end belongs to a later line, so this one has no name.
        if (colon == std::string::npos || colon > end) continue;
        std::string k = head.substr(pos, colon - pos);
        if (k.size() == name.size() && strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) {
          std::string v = head.substr(colon + 1, end - colon - 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          return v;
        }
      }
    };
    std::string range = header("Range");
    File f;
    bool found = false;
    {
      std::lock_guard lk(mu);
      // Recorded before the lookup, so requests for unknown paths appear in the log too.
      seen.push_back({path, range, header("User-Agent")});
      auto it = files.find(path);
      if (it != files.end()) {
        found = true;
        // Counted before the copy, so f.served already includes this request and is 1 for the
        // first.
        it->second.served++;
        f = it->second;
      }
    }
    auto send = [&](const std::string& s) { asio::write(st, asio::buffer(s)); };
    if (!found || f.b.status) {
      int code = found ? f.b.status : 404;
      std::string body = "no such file\n";
      send("HTTP/1.1 " + std::to_string(code) + (code == 404 ? " Not Found" : " Status") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    const std::string& body = *f.body;
    int64_t size = int64_t(body.size());
    int64_t from = 0;
    bool partial = false;
    if (!range.empty() && !f.b.ignoreRange) {
      int64_t n = -1;
      // Just the start offset is used: "bytes=100-" gives 100. A suffix form such as "bytes=-5"
      // gives -5, which falls through to a 200 with the whole file.
      if (range.rfind("bytes=", 0) == 0) n = std::strtoll(range.c_str() + 6, nullptr, 10);
      // An offset equal to the size is already out of range, so a file of 1000 bytes answers 416
      // to "bytes=1000-".
      if (f.b.always416 || n >= size) {
        send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (n >= 0) {
        from = n;
        partial = true;
      }
    }
    // With 1000 bytes, a start of 400 and 8 extra bytes, this is 608, while Content-Range still
    // gives the real size of 1000.
    int64_t len = size - from + f.b.extraBytes;
    std::string h = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (partial)
      h += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
           std::to_string(size) + "\r\n";
    if (!f.b.noLength) h += "Content-Length: " + std::to_string(len) + "\r\n";
    h += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    send(h);

    // With dropTimes 2, the first and second requests are cut short and the third gets the full
    // body. A request answered 416 also uses up one of these turns.
    bool drop = f.b.dropAfter >= 0 && (f.b.dropTimes < 0 || f.served <= f.b.dropTimes);
    int64_t limit = len;
    // The limits count body bytes of this answer, not positions in the file. Content-Length still
    // announces len, so the client can tell that the body is short.
    if (drop) limit = std::min(limit, f.b.dropAfter);
    if (f.b.stallAfter >= 0) limit = std::min(limit, f.b.stallAfter);
    // A position in the whole file, so a resumed download that starts beyond it receives no
    // altered byte.
    int64_t mid = size / 2;
    std::string chunk;
    const int64_t step = 1 << 20;
    for (int64_t off = 0; off < limit;) {
      int64_t n = std::min(step, limit - off);
      int64_t at = from + off;
      if (at < size) {
        // Stops the step at the end of the file, so that the filler begins in a step of its own.
        n = std::min(n, size - at);
        if (f.b.wrongBytes && at <= mid && mid < at + n) {
          // The stored body is const and shared, so the byte is flipped in a copy of this step.
          // For 10 bytes sent from offset 4, mid is 5 and the byte at index 1 of the chunk
          // changes.
          chunk.assign(body, size_t(at), size_t(n));
          chunk[size_t(mid - at)] ^= 0x5a;
          asio::write(st, asio::buffer(chunk));
        } else {
          asio::write(st, asio::buffer(body.data() + at, size_t(n)));
        }
      } else {
        chunk.assign(size_t(n), 'X');
        asio::write(st, asio::buffer(chunk));
      }
      off += n;
    }
    // When both are set, a drop wins over a stall.
    if (f.b.stallAfter >= 0 && !drop) {
      stall();
      return;
    }
    // The lock keeps this close apart from the destructor, which works on the same sockets.
    if (drop) {
      // The body ends early: no TLS close, the connection just ends (after what was sent).
      std::lock_guard lk(mu);
      boost::system::error_code ec;
      raw.shutdown(tcp::socket::shutdown_send, ec);
      raw.close(ec);
      return;
    }
    // With no length announced, the end of the connection is what marks the end of the body.
    if (f.b.noLength) {
      std::lock_guard lk(mu);
      boost::system::error_code ec;
      raw.shutdown(tcp::socket::shutdown_send, ec);
    }
  }
};

FakeDownloadHost::FakeDownloadHost(bool tls) : impl_(std::make_unique<Impl>(tls)) {}
FakeDownloadHost::~FakeDownloadHost() = default;

void FakeDownloadHost::put(const std::string& path, std::string body, Behaviour b) {
  std::lock_guard lk(impl_->mu);
  impl_->files[path] = File{std::make_shared<const std::string>(std::move(body)), b, 0};
}

void FakeDownloadHost::putShared(const std::string& path, std::shared_ptr<const std::string> body) {
  std::lock_guard lk(impl_->mu);
  impl_->files[path] = File{std::move(body), {}, 0};
}

// Resets the count, so dropTimes starts afresh. A path that was never put gets an empty body,
// because serve() dereferences the pointer.
void FakeDownloadHost::setBehaviour(const std::string& path, Behaviour b) {
  std::lock_guard lk(impl_->mu);
  auto& f = impl_->files[path];
  f.b = b;
  f.served = 0;
  if (!f.body) f.body = std::make_shared<const std::string>();
}

std::string FakeDownloadHost::base() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeDownloadHost::url(const std::string& path) const { return base() + path; }
std::string FakeDownloadHost::caFile() const { return impl_->caPath; }

std::vector<FakeDownloadHost::Seen> FakeDownloadHost::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}
void FakeDownloadHost::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->seen.clear();
}

}  // namespace q::test
