#pragma once
// A raw loopback client for tests that must send what no HTTP library would (forged Host
// headers, slow or broken requests).
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/ctx.h"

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
