#pragma once
// A STUN server (binding requests over UDP, IPv4) for link tests: it answers each request
// with the address it came from, as a server outside every NAT would.
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace q::fake {

class FakeStun {
 public:
  // Binds ip:port (port 0: a free one) in the calling thread's network namespace; ok() says
  // whether it did.
  FakeStun(const std::string& ip, int port);
  ~FakeStun();
  FakeStun(const FakeStun&) = delete;
  FakeStun& operator=(const FakeStun&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Answered requests by the address ("ip:port") they came from.
  std::map<std::string, int> answered() const;

 private:
  void serve();

  int fd_ = -1, stopFd_ = -1, port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, int> answered_;
  std::thread th_;
};

}  // namespace q::fake
