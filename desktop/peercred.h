#pragma once
// Which local user holds the far end of a loopback TCP connection, so the local UI can keep
// other users of the machine out.
#include <sys/types.h>

#include <memory>
#include <mutex>

#include "base/error.h"

namespace q {

class PeerUsers {
 public:
  // nullptr when the kernel offers no socket diagnostics at all.
  static std::unique_ptr<PeerUsers> open();
  ~PeerUsers();
  PeerUsers(const PeerUsers&) = delete;
  PeerUsers& operator=(const PeerUsers&) = delete;

  // The user of the process that holds the other end of the accepted TCP socket fd, looked up
  // by the connection's address pair. An error when it cannot be read: not a TCP socket, the
  // peer is not on this machine or has already let go of its socket.
  Result<uid_t> uidOf(int fd);

 private:
  explicit PeerUsers(int nl) : nl_(nl) {}
  std::mutex mu_;  // one query at a time on the one netlink socket
  int nl_ = -1;
  unsigned seq_ = 0;
};

}  // namespace q
