/*
 * Works below the HTTP layer, on plain sockets and TLS, with helpers that dial, send and read
 * within limits. ScriptedServer has one thread that accepts a connection, reads the request head
 * and sends its scripted pieces, using peerHasRead() between them so that the client consumes one
 * before the next leaves. ForeignClient forks a child that changes user, sends a request and
 * relays the answer through a pipe, where a status byte comes before the answer itself.
 */
#include "fakes/raw_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/util.h"

namespace q {

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A signal (the fuzzer's timer) can interrupt the connect, which then goes on by itself:
    // wait for its outcome instead of calling it a failure.
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
    }
    // Being writable does not mean connected: an interrupted connect that was refused also wakes
    // the poll, and SO_ERROR holds the real outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (n != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// send() may take only part of the data, so the rest is retried. MSG_NOSIGNAL turns a closed peer
// into a false return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// Returns what it has gathered when time runs out, when `until` appears or when the stream ends.
// The search covers all the text so far, so a marker split over two reads is still found. An empty
// `until` reads on to the limit or the end, and a receive error also sets *closed.
std::string readFor(int fd, Duration limit, std::string_view until, bool* closed) {
  std::string out;
  auto end = Clock::now() + limit;
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(end - Clock::now()).count();
    if (left <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time decides.
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, size_t(n));
    if (!until.empty() && out.find(until) != std::string::npos) return out;
  }
}

namespace {

bool sameAddr(const sockaddr_storage& a, socklen_t al, const sockaddr_storage& b, socklen_t bl) {
  // Callers zero both structures before the kernel fills them, so a raw byte comparison meets no
  // leftover stack data.
  return al == bl && std::memcmp(&a, &b, al) == 0;
}

// The descriptor of this process that is the other end of fd, or -1.
int peerOf(int fd) {
  // Two ends of one connection mirror each other: if fd is port 5000 talking to port 40000, the
  // match is the descriptor at port 40000 talking to port 5000.
  sockaddr_storage self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
    return -1;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int other = std::atoi(e.path().filename().c_str());
    if (other == fd) continue;
    sockaddr_storage os{}, op{};
    socklen_t osl = sizeof os, opl = sizeof op;
    if (::getsockname(other, reinterpret_cast<sockaddr*>(&os), &osl) == 0 &&
        ::getpeername(other, reinterpret_cast<sockaddr*>(&op), &opl) == 0 && sameAddr(os, osl, peer, pl) &&
        sameAddr(op, opl, self, sl))
      return other;
  }
  return -1;
}

}  // namespace

// Works only when both ends live in this process, because peerOf() searches its own descriptors.
// The check runs at least once, even with a limit of zero, and then repeats every 2 ms.
bool peerHasRead(int fd, Duration limit) {
  auto end = Clock::now() + limit;
  do {
    tcp_info ti{};
    socklen_t tl = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) != 0 || ti.tcpi_state != TCP_ESTABLISHED)
      return false;  // the peer has closed: it reads no more
    int unacked = 0, unread = 0;
    int peer = -1;
    // Sent and taken by the peer's kernel, then read from its socket by the peer.
    if (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0 && (peer = peerOf(fd)) >= 0 &&
        ::ioctl(peer, FIONREAD, &unread) == 0 && unread == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (Clock::now() < end);
  return false;
}

// On success the caller owns the SSL object and must free it. The descriptor stays the caller's in
// either case, as SSL_set_fd does not take it over.
SSL* tlsAccept(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) return ssl;
  SSL_free(ssl);
  return nullptr;
}

ScriptedServer::ScriptedServer(std::vector<std::string> pieces, const std::string& certFile, const std::string& keyFile)
    : pieces_(std::move(pieces)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at 0, so the kernel picks one and getsockname reports it. On failure no
  // thread starts, which is why the destructor tests joinable().
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  if (!certFile.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(tls_, certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  th_ = std::thread([this] { loop(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  if (th_.joinable()) th_.join();
  ::close(listener_);
  if (tls_) SSL_CTX_free(tls_);
}

// Takes effect from the next connection on, since serve() copies the pieces when it begins.
void ScriptedServer::script(std::vector<std::string> pieces) {
  std::lock_guard lk(mu_);
  pieces_ = std::move(pieces);
}

void ScriptedServer::loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The short timeout lets the loop notice stop_ within about 50 ms when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without this, small pieces could be held back by the kernel to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(fd);
    ::close(fd);
  }
}

void ScriptedServer::serve(int fd) {
  std::vector<std::string> pieces;
  {
    std::lock_guard lk(mu_);
    pieces = pieces_;
  }
  SSL* ssl = tls_ ? tlsAccept(tls_, fd) : nullptr;
  if (tls_ && !ssl) return;
  auto recvSome = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : int(::recv(fd, buf, size_t(n), 0)); };
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (64u << 10)) {
    pollfd p{fd, POLLIN, 0};
    // TLS may already hold decrypted bytes that the socket no longer shows, so polling then could
    // wait for data that has already arrived.
    if ((!ssl || SSL_pending(ssl) == 0) && ::poll(&p, 1, 5000) <= 0) break;
    int n = recvSome(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  std::string key;
  for (auto& line : split(head, '\n')) {
    auto colon = line.find(':');
    if (colon != std::string::npos && iequals(trim(line.substr(0, colon)), "sec-websocket-key"))
      key = trim(line.substr(colon + 1));
  }
  // The WebSocket handshake answer is the base64 of the SHA-1 of the client's key and this fixed
  // GUID; 20 digest bytes become 28 characters. A request without the key still gets a value,
  // which matters only if a piece contains {accept}.
  std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &dlen, EVP_sha1(), nullptr);
  std::string accept = base64Encode(std::string_view(reinterpret_cast<char*>(digest), dlen));
  bool whole = true;
  for (size_t i = 0; i < pieces.size() && whole; i++) {
    std::string out = pieces[i];
    // Base64 text has no braces, so a replacement cannot create a new match and the loop ends.
    for (size_t at; (at = out.find("{accept}")) != std::string::npos;) out.replace(at, 8, accept);
    // Empty pieces skip SSL_write, whose behaviour for zero bytes is undefined.
    whole = ssl ? out.empty() || SSL_write(ssl, out.data(), int(out.size())) > 0 : sendAll(fd, out);
    // No wait follows the last piece: three pieces mean two waits. A client that does not read
    // within 5 seconds ends the script.
    if (whole && i + 1 < pieces.size()) whole = peerHasRead(fd, std::chrono::seconds(5));
  }
  if (ssl) SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  // What the client still sends is read until it closes, so closing sends no reset.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  if (ssl) SSL_free(ssl);
  // Counted only after the client has closed or stayed silent for 5 seconds, and only if the whole
  // script went out.
  if (whole) answered_++;
}

ForeignClient::ForeignClient(uid_t uid, int port, std::string_view request) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  // Built before the fork: the child of a threaded process keeps to system calls.
  std::string req(request);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(p[0]);
    gid_t g = gid_t(uid);
    // Groups go first, because after setuid() the process no longer has the right to change them.
    // The group id is the same number as the user id.
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(g) == 0 && ::setuid(uid) == 0 && ::getuid() == uid;
    int fd = ok ? dialLoopback(port) : -1;
    ok = fd >= 0;
    for (size_t off = 0; ok && off < req.size();) {
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // refused early: what came back is still worth reading
      off += size_t(n);
    }
    // The first byte in the pipe is the verdict on user change and connect; everything after it is
    // the server's answer.
    char c = ok ? '1' : '0';
    (void)!::write(p[1], &c, 1);
    char buf[4096];
    for (;;) {
      pollfd pf{fd, POLLIN, 0};
      // If the connection failed, the child leaves right after the status byte.
      if (!ok || ::poll(&pf, 1, 30000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::write(p[1], buf, size_t(n)) != n) break;
    }
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent's write end is closed above, so the child's exit shows up as end of file on out_.
  if (pid_ < 0) ::close(p[0]);
  else out_ = p[0];
}

ForeignClient::~ForeignClient() {
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The status byte can be read only once, so its value is remembered for later calls. A timeout
// leaves it unread, and a later call can still pick it up.
bool ForeignClient::connected(Duration limit) {
  if (!status_ && out_ >= 0) {
    pollfd pf{out_, POLLIN, 0};
    char c = 0;
    if (::poll(&pf, 1, int(limit.count())) == 1 && ::read(out_, &c, 1) == 1) {
      status_ = true;
      statusOK_ = c == '1';
    }
  }
  return statusOK_;
}

std::string ForeignClient::answer(Duration limit) {
  // This also takes the status byte off the pipe, so it never mixes with the answer. The limit
  // applies to each stage: with 2 seconds, the call may last nearly 4.
  if (!connected(limit)) return {};
  std::string got;
  auto end = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(end - Clock::now()).count();
    if (left <= 0) return got;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return got;
    char buf[16384];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

}  // namespace q
