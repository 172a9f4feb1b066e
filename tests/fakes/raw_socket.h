#pragma once
// A raw loopback client for tests that must send what no HTTP library would (forged Host
// headers, slow or broken requests).
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace q {

// A connected socket to 127.0.0.1:port, or -1.
int dialLoopback(int port);
bool sendAll(int fd, std::string_view s);
// Reads until the peer closes, `until` arrived, or the time is up.
std::string readFor(int fd, Duration limit, std::string_view until = {}, bool* closed = nullptr);
// Waits until the other end of fd, a socket of this same process (an in-process server's),
// has read everything sent on fd: so that what is sent next reaches it in a read of its own.
// False when that did not happen within limit.
bool peerHasRead(int fd, Duration limit);

// The server's side of a TLS handshake on a connected socket; nullptr when it failed.
SSL* tlsAccept(SSL_CTX* ctx, int fd);

// A loopback server that answers each connection's request head with scripted bytes, as a hub
// or proxy might: the pieces go one after another, each once the client (in this same process)
// has read the one before, so that each reaches it in a read of its own. "{accept}" in a piece
// stands for the WebSocket accept value of the request's key. After the last piece the server
// ends its side and closes once the client has. Over TLS when given a certificate and key.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> pieces, const std::string& certFile = {},
                          const std::string& keyFile = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  int port() const { return port_; }
  // The pieces for the connections that come from now on.
  void script(std::vector<std::string> pieces);
  // Connections answered whole so far.
  int answered() const { return answered_.load(); }

 private:
  void loop();
  void serve(int fd);
  int listener_ = -1, port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> pieces_;
  std::atomic<int> answered_{0};
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A loopback client in a child process that runs as another user (it needs root to become
// one): it connects to 127.0.0.1:port, sends the request, and reads until the server closes,
// holding its socket open meanwhile. The child is ended and reaped when this goes away.
class ForeignClient {
 public:
  ForeignClient(uid_t uid, int port, std::string_view request);
  ~ForeignClient();
  ForeignClient(const ForeignClient&) = delete;
  ForeignClient& operator=(const ForeignClient&) = delete;
  bool started() const { return pid_ > 0; }
  // Waits until the child has connected (and sent); false when it could not.
  bool connected(Duration limit);
  // What the child read until the server closed or the time was up.
  std::string answer(Duration limit);

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // the child's report: one status byte, then what it read
  bool status_ = false, statusOK_ = false;
};

}  // namespace q
