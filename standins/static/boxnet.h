#pragma once
// Plain sockets for the programs that run inside test images: no resolver library exists
// there, so names come from /etc/hosts or are addresses already.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace box {

// A server that is its container's first process: the kernel ignores SIGTERM sent to it
// unless it asks for it, and every stop would then wait out the runtime's grace period.
inline void endOnTerm() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { _exit(0); };
  sigaction(SIGTERM, &sa, nullptr);
}

inline std::string hostsLookup(const std::string& name) {
  in_addr a{};
  if (inet_pton(AF_INET, name.c_str(), &a) == 1) return name;
  std::ifstream f("/etc/hosts");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string ip, n;
    ss >> ip;
    while (ss >> n)
      if (n == name) return ip;
  }
  return "";
}

inline int dial(const std::string& host, int port) {
  std::string ip = hostsLookup(host);
  if (ip.empty()) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) return -1;
  return fd;
}

inline bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Reads up to the end of the request or answer head; the bytes past it stay in rest.
inline bool readHead(int fd, std::string& head, std::string& rest) {
  std::string buf;
  char b[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    if (buf.size() > 65536) return false;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, size_t(n));
  }
  auto end = buf.find("\r\n\r\n") + 4;
  head = buf.substr(0, end);
  rest = buf.substr(end);
  return true;
}

// Copies both ways until either side closes.
inline void relay(int a, int b) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(p, 2, 120000) <= 0) return;
    for (int i = 0; i < 2; i++) {
      if (!p[i].revents) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!sendAll(p[1 - i].fd, std::string(buf, size_t(n)))) return;
    }
  }
}

template <class F>
void serve(int port, F handle) {
  int l = listenOn(port);
  if (l < 0) return;
  for (;;) {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c, handle] {
      handle(c);
      ::close(c);
    }).detach();
  }
}

inline std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace box
